#!/usr/bin/python3
"""A stand-in for the Gravelume backend, for tests and development.

It speaks the REST interface under /api/v1 as the program's backend client
expects it, keeps its state in a SQLite file and a blob folder inside --data,
and adds a control API under /__test/ (see README, "Stand-in backend").

    /usr/bin/python3 tools/backend-standin/standin.py --port 0 --data DIR

Once it listens it prints one line, the port it chose. It exits when its
standard input closes, so a test process killed outright takes its stand-in
with it. It listens on the loopback interface only.
"""

import argparse
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Every test starts a stand-in: keep the compiled modules between starts, in a
# temporary folder rather than the source tree, whatever the environment says.
sys.pycache_prefix = os.path.join(os.environ.get("TMPDIR", "/tmp"), "gravelume-standin-pycache-%d" % os.getuid())
sys.dont_write_bytecode = False

import server  # noqa: E402
import signing  # noqa: E402
import store  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, required=True, help="0 picks a free port")
    parser.add_argument("--data", required=True, help="folder for the database and the blobs")
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to listen on (default 127.0.0.1)")
    parser.add_argument("--tls-cert", help="PEM certificate: serve HTTPS")
    parser.add_argument("--tls-key", help="PEM private key of --tls-cert")
    parser.add_argument("--signing-key", help="PEM RSA-2048 key that signs blobs (default: made with openssl "
                                              "on first use, in the data folder)")
    parser.add_argument("--max-blob-bytes", type=int, default=1 << 30, help="largest blob accepted")
    parser.add_argument("--verbose", action="store_true", help="log every request to standard error")
    args = parser.parse_args()

    if args.host not in ("127.0.0.1", "::1", "localhost"):
        parser.error("the stand-in listens on loopback only")
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")

    os.makedirs(args.data, exist_ok=True)
    tls = None
    if args.tls_cert:
        import ssl  # only for HTTPS: it is slow to import

        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
    state = server.State(store.Store(args.data), signing.SigningKey(args.data, args.signing_key),
                         args.max_blob_bytes)
    httpd = server.make_server(args.host, args.port, state, tls, args.verbose)

    def stop():
        state.stopping.set()
        httpd.shutdown()

    def watch_stdin():
        # EOF: the parent is gone or asks us to stop. A raw read: a thread
        # blocked in Python's buffered stdin would abort the interpreter's exit.
        try:
            while os.read(sys.stdin.fileno(), 4096):
                pass
        except OSError:
            pass
        stop()

    threading.Thread(target=watch_stdin, name="stdin", daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=stop, daemon=True).start())

    print(httpd.server_address[1], flush=True)
    try:
        httpd.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        state.stopping.set()
    httpd.server_close()
    # Connection threads may still be blocked on their sockets; every write is
    # committed, so leave without waiting for them.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
