"""The stand-in's HTTP side: the REST interface under /api/v1 as the client
speaks it, and the control API under /__test/ through which tests seed state,
inject faults and inspect what happened.

Every request's body is read by its Content-Length (or chunked encoding),
whatever the method: the bulk fetch is a GET with a JSON body. Bodies are
bounded; a body over its bound is answered 413 and the connection closed.
"""

import base64
import binascii
import contextlib
import gzip
import hashlib
import http.server
import json
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse

import faults
import multipart
import store as storage
from store import compact, valid_bucket, valid_hash, valid_uuid

API = "/api/v1/"
CONTROL = "/__test/"
MAX_JSON_BYTES = 16 * 1024 * 1024
MAX_CONTROL_BYTES = 512 * 1024 * 1024
MAX_REPORT_BYTES = 16 * 1024 * 1024
MAX_LOGGED_REQUESTS = 100000
# The JSON bodies of library requests are kept in the request log up to this
# size, so that tests can see which records a request carried.
MAX_LOGGED_BODY_BYTES = 64 * 1024
LOGGED_BODY_PATHS = (API + "sync/", API + "library_item/search")

ITEM_TYPES = ("Root", "Folder", "Preset", "Capture", "CabIR", "ReverbIR", "AmpModel", "FXBlock", "NAMModel")
JOB_STATES = ("QUEUED", "PROCESSING", "COMPLETE", "ERROR", "CANCELLED", "PREEMPTED", "RETRIES_EXCEEDED")
SORT_ORDERS = ("MostRelevant", "Latest", "Popular", "Trending")
TRANSFER_KINDS = ("upload", "download", "report")
_TIME = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?Z$")


class HTTPError(Exception):
    def __init__(self, status, detail, close=False):
        super().__init__(detail)
        self.status = status
        self.detail = detail
        self.close = close


# ---- validation of what the client sends ----------------------------------------------------

def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


_CHECKS = {
    "uuid": valid_uuid,
    "time": lambda v: isinstance(v, str) and _TIME.match(v) is not None,
    "text": lambda v: isinstance(v, str),
    "bool": lambda v: isinstance(v, bool),
    "int": _is_int,
    "counter": lambda v: _is_int(v) and 0 <= v <= 0xFFFFFFFF,
    "uuids": lambda v: isinstance(v, list) and all(valid_uuid(x) for x in v),
    "texts": lambda v: isinstance(v, list) and all(isinstance(x, str) for x in v),
    "itemType": lambda v: v in ITEM_TYPES,
    "jobState": lambda v: v in JOB_STATES,
    "order": lambda v: v in SORT_ORDERS,
    "array": lambda v: isinstance(v, list),
}

_ITEM = [("id", "uuid"), ("versionCounter", "counter"), ("createdBy", "uuid"), ("updatedBy", "uuid"),
         ("createdAt", "time"), ("updatedAt", "time"), ("type", "itemType"), ("hidden", "bool")]
_REVISION = [("id", "uuid"), ("versionCounter", "counter"), ("createdBy", "uuid"), ("updatedBy", "uuid"),
             ("createdAt", "time"), ("updatedAt", "time"), ("item", "uuid"), ("name", "text"),
             ("dataSchemaVersion", "int"), ("dataHash", "text"), ("published", "bool"), ("references", "uuids")]
_ROOT = [("id", "uuid"), ("versionCounter", "counter")]
_JOB_IN = [("id", "uuid"), ("versionCounter", "int"), ("createdBy", "uuid"), ("updatedBy", "uuid"),
           ("createdAt", "time"), ("updatedAt", "time"), ("parameters", "text"), ("inputBlobHash", "text"),
           ("state", "jobState"), ("hidden", "bool"), ("cancelled", "bool")]
_FETCH = [("onlyVersionCounter", "bool"), ("blob", "texts"), ("libraryItem", "uuids"),
          ("libraryItemRevision", "uuids"), ("userLibraryRoot", "uuids"), ("userPublicInfo", "uuids")]
_UPDATE = [("libraryItem", "array"), ("libraryItemRevision", "array"), ("userLibraryRoot", "array")]
_SEARCH = [("includeAllRevisions", "bool"), ("order", "order"), ("query", "text"), ("limit", "int")]


def check_fields(value, fields, what):
    if not isinstance(value, dict):
        raise HTTPError(400, what + " must be an object")
    for key, kind in fields:
        if key not in value:
            raise HTTPError(400, "%s lacks %s" % (what, key))
        if not _CHECKS[kind](value[key]):
            raise HTTPError(400, "%s has an invalid %s" % (what, key))
    return value


def check_revision(revision):
    check_fields(revision, _REVISION, "libraryItemRevision")
    metadata = revision.get("metadata")
    if metadata is not None:
        if not isinstance(metadata, dict):
            raise HTTPError(400, "libraryItemRevision has an invalid metadata")
        if metadata.get("description") is not None and not isinstance(metadata["description"], str):
            raise HTTPError(400, "metadata has an invalid description")
        if metadata.get("tags") is not None and not _CHECKS["texts"](metadata["tags"]):
            raise HTTPError(400, "metadata has invalid tags")
        params = metadata.get("defaultParams")
        if params is not None and not (isinstance(params, dict) and all(
                isinstance(v, (int, float)) and not isinstance(v, bool) for v in params.values())):
            raise HTTPError(400, "metadata has invalid defaultParams")
    return revision


def check_root(root):
    check_fields(root, _ROOT, "userLibraryRoot")
    if root.get("rootItemRevision") is not None and not valid_uuid(root["rootItemRevision"]):
        raise HTTPError(400, "userLibraryRoot has an invalid rootItemRevision")
    return root


# ---- search ------------------------------------------------------------------------------------

def query_terms(query):
    """Splits a query at blanks outside double quotes; the quotes themselves go."""
    terms, current, quoted = [], [], False
    for c in query:
        if c == '"':
            quoted = not quoted
        elif c.isspace() and not quoted:
            if current:
                terms.append("".join(current))
                current = []
        else:
            current.append(c)
    if current:
        terms.append("".join(current))
    return terms


def search(store, request):
    """Published revisions matching every term of the query, in the asked order, one page.

    A plain term is a case-insensitive substring of the name, the description
    or a tag; "tag:x" asks for a tag equal to x, "user:x" for an author whose
    user or profile name contains x, "type:x" for an item of type x (several
    type terms: any of them)."""
    words, tags, users, types = [], [], [], []
    for term in query_terms(request["query"]):
        lowered = term.lower()
        for prefix, target in (("tag:", tags), ("user:", users), ("type:", types)):
            if lowered.startswith(prefix):
                target.append(term[len(prefix):])
                break
        else:
            words.append(lowered)
    names = store.usernames()

    hits = []
    for revision, item, rating, popularity, trending in store.published_revisions():
        metadata = revision.get("metadata") or {}
        name = revision["name"].lower()
        description = (metadata.get("description") or "").lower()
        revision_tags = [t.lower() for t in (metadata.get("tags") or [])]
        score = 0
        matched = True
        for word in words:
            in_name, in_tags, in_description = word in name, any(word in t for t in revision_tags), word in description
            if not (in_name or in_tags or in_description):
                matched = False
                break
            score += 3 * in_name + 2 * in_tags + in_description
        matched = matched and all(tag.lower() in revision_tags for tag in tags)
        if matched and types:
            matched = item is not None and item.get("type") in types
        if matched and users:
            username, profile_name = names.get(revision["createdBy"], ("", None))
            author = (username + " " + (profile_name or "")).lower()
            matched = all(user.lower() in author for user in users)
        if matched:
            hits.append({"revision": revision, "rating": rating, "popularity": popularity,
                         "trending": trending, "score": score})

    if not request["includeAllRevisions"]:
        latest = {}
        for hit in hits:
            key = hit["revision"]["item"]
            if key not in latest or (hit["revision"]["createdAt"], hit["revision"]["id"]) > (
                    latest[key]["revision"]["createdAt"], latest[key]["revision"]["id"]):
                latest[key] = hit
        hits = list(latest.values())

    # Every order ends in the revision id, so paging sees one fixed sequence.
    hits.sort(key=lambda h: h["revision"]["id"])
    hits.sort(key=lambda h: h["revision"]["createdAt"], reverse=True)
    order = request["order"]
    if order == "MostRelevant":
        hits.sort(key=lambda h: h["score"], reverse=True)
    elif order == "Popular":
        hits.sort(key=lambda h: h["popularity"], reverse=True)
    elif order == "Trending":
        hits.sort(key=lambda h: h["trending"], reverse=True)

    offset = 0
    cursor = request.get("cursor")
    if cursor is not None:
        match = re.fullmatch(r"offset-(\d{1,9})", cursor) if isinstance(cursor, str) else None
        if match is None:
            raise HTTPError(400, "invalid cursor")
        offset = int(match.group(1))
    limit = request["limit"]
    if limit < 1:
        raise HTTPError(400, "limit must be at least 1")
    page = hits[offset:offset + min(limit, 100)]
    remaining = max(0, len(hits) - offset - len(page))
    reply = {"results": [], "remainingCount": remaining}
    for hit in page:
        result = {"revision": hit["revision"]}
        if hit["rating"] is not None:
            result["rating"] = hit["rating"]
        reply["results"].append(result)
    if remaining > 0:
        reply["nextPage"] = "offset-%d" % (offset + len(page))
    return reply


# ---- the server ----------------------------------------------------------------------------------

class State:
    """Everything that is not in the database: fault rules, request log,
    transfer counts, options."""

    def __init__(self, store, key, max_blob_bytes):
        self.store = store
        self.key = key
        self.max_blob_bytes = max_blob_bytes
        self.rules = faults.Rules()
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.requests = []
        # Requests whose reply has begun but which are not logged yet: a client
        # may hold the reply already, so a read of the log waits for them.
        self.replying = 0
        self.logged = threading.Condition(self.lock)
        self.active = {kind: 0 for kind in TRANSFER_KINDS}
        self.peak = {kind: 0 for kind in TRANSFER_KINDS}
        self.connection_status = {"status": "ok"}
        self.gzip_downloads = False
        self.strict_library = False

    def reset(self):
        self.store.reset()
        self.rules.clear()
        with self.lock:
            self.requests.clear()
            self.peak = dict(self.active)
            self.connection_status = {"status": "ok"}
            self.gzip_downloads = False
            self.strict_library = False

    @contextlib.contextmanager
    def transfer(self, kind):
        if kind is None:
            yield
            return
        with self.lock:
            self.active[kind] += 1
            self.peak[kind] = max(self.peak[kind], self.active[kind])
        try:
            yield
        finally:
            with self.lock:
                self.active[kind] -= 1

    def log(self, entry, replied):
        with self.lock:
            if len(self.requests) >= MAX_LOGGED_REQUESTS:
                del self.requests[:len(self.requests) // 2]
            self.requests.append(entry)
            if replied:
                self.replying -= 1
                self.logged.notify_all()

    def begin_reply(self):
        with self.lock:
            self.replying += 1

    def logged_requests(self, clear):
        """The log in order of arrival (requests are logged when they end, and
        a loaded machine can end them out of order), once every request a
        client may have seen the reply of is in it."""
        with self.lock:
            self.logged.wait_for(lambda: self.replying == 0, timeout=10.0)
            entries = sorted(self.requests, key=lambda entry: entry["time"])
            if clear:
                self.requests.clear()
        return entries


class BodyReader:
    """The request body as a stream: Content-Length or chunked, at most `limit` bytes."""

    def __init__(self, handler, limit, keep=0):
        self._rfile = handler.rfile
        self.read_bytes = 0
        # The first `keep` bytes (and one more, to tell a longer body) are kept.
        self._keep = keep
        self.kept = bytearray()
        encoding = (handler.headers.get("Transfer-Encoding") or "").lower()
        self._chunked = encoding == "chunked"
        self._chunk_left = 0
        self._done = False
        self._limit = limit
        if self._chunked:
            self._left = None
            return
        length_text = handler.headers.get("Content-Length")
        try:
            length = int(length_text) if length_text is not None else 0
        except ValueError:
            raise HTTPError(400, "invalid Content-Length", close=True)
        if length < 0:
            raise HTTPError(400, "invalid Content-Length", close=True)
        if length > limit:
            raise HTTPError(413, "body larger than %d bytes" % limit, close=True)
        self._left = length

    def read(self, n):
        if self._chunked:
            return self._read_chunked(n)
        n = min(n, self._left)
        if n == 0:
            return b""
        data = self._rfile.read(n)
        if not data:
            raise HTTPError(400, "body ended early", close=True)
        self._left -= len(data)
        self.read_bytes += len(data)
        self._remember(data)
        return data

    def _remember(self, data):
        room = self._keep + 1 - len(self.kept)
        if room > 0:
            self.kept += data[:room]

    @property
    def complete(self):
        return self._done if self._chunked else self._left == 0

    def _read_chunked(self, n):
        if self._done:
            return b""
        if self._chunk_left == 0:
            line = self._rfile.readline(1024)
            try:
                self._chunk_left = int(line.split(b";")[0].strip(), 16)
            except ValueError:
                raise HTTPError(400, "malformed chunked body", close=True)
            if self._chunk_left == 0:
                while self._rfile.readline(8192) not in (b"\r\n", b"\n", b""):
                    pass
                self._done = True
                return b""
        data = self._rfile.read(min(n, self._chunk_left))
        if not data:
            raise HTTPError(400, "body ended early", close=True)
        self._chunk_left -= len(data)
        self.read_bytes += len(data)
        self._remember(data)
        if self.read_bytes > self._limit:
            raise HTTPError(413, "body larger than %d bytes" % self._limit, close=True)
        if self._chunk_left == 0:
            self._rfile.readline(16)
        return data

    def read_all(self):
        parts = []
        while True:
            data = self.read(1 << 20)
            if not data:
                return b"".join(parts)
            parts.append(data)

    def drain(self):
        while self.read(1 << 20):
            pass


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, and "Expect: 100-continue" is answered
    server_version = "GravelumeStandin/1"
    state = None  # set by make_server
    verbose = False
    tls = False

    # ---- plumbing ---------------------------------------------------------------------------

    def setup(self):
        super().setup()
        if self.tls:
            self.connection.do_handshake()  # here, on this connection's thread, not in the accept loop

    def log_message(self, format, *args):
        if self.verbose:
            sys.stderr.write("standin: " + (format % args) + "\n")

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_GET

    def dispatch(self):
        split = urllib.parse.urlsplit(self.path)
        self.raw_path = split.path
        self.query_text = split.query
        self.rule = None
        self.status_sent = None
        self.body = None
        self.counted_reply = False
        self.body_ahead = None
        self.keep_body = self.raw_path.startswith(LOGGED_BODY_PATHS)
        entry = {"method": self.command, "path": self.raw_path, "query": self.query_text,
                 "authorization": "Authorization" in self.headers,
                 "userAgent": self.headers.get("User-Agent"), "time": time.time(), "bodySize": 0}
        try:
            if self.raw_path.startswith(CONTROL):
                entry = None  # the control API's own traffic is not part of what tests inspect
                self.control()
            elif self.raw_path.startswith(API):
                self.counted_reply = True
                with self.state.transfer(self.transfer_kind()):
                    body = None
                    if self.state.rules.wants_body(self.command, self.raw_path):
                        body = self.read_json_ahead()
                    self.rule = self.state.rules.take(self.command, self.raw_path, body)
                    if self.rule is not None:
                        entry["fault"] = self.rule["id"]
                        if self.rule.get("delayMs"):
                            self.state.stopping.wait(self.rule["delayMs"] / 1000.0)
                    if self.rule is not None and self.rule.get("status") is not None:
                        self.reader(MAX_CONTROL_BYTES).drain()
                        body = self.rule.get("body", {"detail": "injected fault"})
                        self.send_bytes(self.rule["status"],
                                        body.encode() if isinstance(body, str) else compact(body).encode(),
                                        "text/plain" if isinstance(body, str) else "application/json")
                    else:
                        self.api(self.raw_path[len(API):])
            else:
                raise HTTPError(404, "not found")
        except HTTPError as e:
            if e.close:
                self.close_connection = True
            self.send_error_reply(e.status, e.detail)
        except Exception as e:
            self.close_connection = True
            if isinstance(e, (ConnectionError, TimeoutError)) or type(e).__module__ == "ssl":
                pass  # the peer went away, or its TLS broke: nothing to answer
            else:  # a fault of the stand-in itself: show it, answer 500
                traceback.print_exc(file=sys.stderr)
                self.send_error_reply(500, "stand-in error: %s" % e)
        finally:
            self.finish_body()
            if entry is not None:
                entry["bodySize"] = self.body.read_bytes if self.body is not None else 0
                entry["status"] = self.status_sent
                if self.keep_body:
                    entry.update(self.logged_body())
                self.state.log(entry, self.counted_reply and self.status_sent is not None)

    def transfer_kind(self):
        """Which kind of transfer this request is, counted from its arrival
        (fault delays included) to the end of its reply; None for the others."""
        path = self.raw_path[len(API):]
        if path.startswith("blobs/data/"):
            return {"GET": "download", "POST": "upload"}.get(self.command)
        if path.startswith("analytics/report/") and self.command == "POST":
            return "report"
        return None

    def reader(self, limit):
        if self.body is None:
            self.body = BodyReader(self, limit, MAX_LOGGED_BODY_BYTES if self.keep_body else 0)
        return self.body

    def logged_body(self):
        """For the request log: {"body": the parsed JSON body}, nothing for a
        request without a body, or {"bodyOmitted": why} when it is not kept."""
        body = self.body
        if body is None:
            announced = (self.headers.get("Content-Length") or "0") != "0" or \
                (self.headers.get("Transfer-Encoding") or "").lower() == "chunked"
            return {"bodyOmitted": "not read whole"} if announced else {}
        if len(body.kept) > MAX_LOGGED_BODY_BYTES:
            return {"bodyOmitted": "larger than %d bytes" % MAX_LOGGED_BODY_BYTES}
        if not body.complete:
            return {"bodyOmitted": "not read whole"}
        if not body.kept:
            return {}
        try:
            return {"body": json.loads(bytes(body.kept))}
        except (ValueError, UnicodeDecodeError):
            return {"bodyOmitted": "not JSON"}

    def read_json_ahead(self):
        """The body read before the fault rules are matched, parsed; None when
        it is not JSON. A multipart body (a blob upload) is left unread."""
        if (self.headers.get("Content-Type") or "").lower().startswith("multipart/"):
            return None
        self.body_ahead = self.reader(MAX_JSON_BYTES).read_all()
        try:
            return json.loads(self.body_ahead) if self.body_ahead else None
        except (ValueError, UnicodeDecodeError):
            return None

    def read_json(self, limit=MAX_JSON_BYTES, required=True):
        data = self.reader(limit).read_all()
        if self.body_ahead is not None:
            data, self.body_ahead = self.body_ahead, None
        if not data:
            if required:
                raise HTTPError(400, "a JSON body is required")
            return None
        try:
            return json.loads(data)
        except (ValueError, UnicodeDecodeError):
            raise HTTPError(400, "the body is not JSON")

    def finish_body(self):
        """Reads what the endpoint left of the request body, so that the next
        request on the connection starts where it should; a body too large to
        skip closes the connection instead."""
        if self.close_connection:
            return
        try:
            self.reader(MAX_JSON_BYTES).drain()
        except (HTTPError, OSError):
            self.close_connection = True

    def send_error_reply(self, status, detail):
        if self.status_sent is not None:
            self.close_connection = True  # the reply had begun: nothing more can be said on this connection
            return
        self.send_bytes(status, compact({"detail": detail}).encode(), "application/json")

    def begin(self, status, content_type, headers=()):
        if self.counted_reply and self.status_sent is None:
            self.state.begin_reply()
        self.status_sent = status
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)

    def send_bytes(self, status, data, content_type, headers=()):
        # A HEAD reply gets the headers of the GET reply and no body.
        self.begin(status, content_type, headers)
        if self.command == "HEAD":
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            return
        faults.write_body(self, self.rule, [data], len(data), self.state.stopping)

    def send_json(self, value, status=200):
        self.send_bytes(status, compact(value).encode(), "application/json")

    def route(self, allowed):
        if self.command not in allowed:
            raise HTTPError(405, "method not allowed")

    # ---- authentication -------------------------------------------------------------------

    def bearer_user(self, required=True):
        """The caller's user id; 401 when the token is missing (if required) or unknown."""
        header = self.headers.get("Authorization")
        if header is None:
            if required:
                raise HTTPError(401, "not authenticated")
            return None
        if not header.startswith("Bearer "):
            raise HTTPError(401, "not a bearer token")
        user = self.state.store.user_for_token(header[len("Bearer "):])
        if user is None:
            raise HTTPError(401, "unknown token")
        return user

    # ---- the REST interface ---------------------------------------------------------------

    def api(self, path):
        store = self.state.store
        if path == "login":
            self.route({"POST"})
            credentials = self.read_json()
            if not (isinstance(credentials, dict) and isinstance(credentials.get("username"), str)
                    and isinstance(credentials.get("password"), str)):
                raise HTTPError(400, "login needs a username and a password")
            user = store.check_password(credentials["username"], credentials["password"])
            if user is None:
                raise HTTPError(401, "wrong username or password")
            self.send_json({"access_token": store.issue_token(user), "token_type": "bearer"})
            return
        if path == "connection_check":
            self.route({"GET"})
            self.bearer_user(required=False)
            with self.state.lock:
                reply = dict(self.state.connection_status)
            self.send_json(reply)
            return

        user = self.bearer_user()
        segments = path.split("/")
        if path == "user":
            self.route({"GET"})
            self.send_json(store.current_user(user))
        elif path == "sync/bulk_fetch":
            self.route({"GET"})
            self.bulk_fetch(check_fields(self.read_json(), _FETCH, "fetch request"))
        elif path == "sync/bulk_update":
            self.route({"POST"})
            self.bulk_update(user, check_fields(self.read_json(), _UPDATE, "update request"))
        elif path == "library_item/search":
            self.route({"POST"})
            request = check_fields(self.read_json(), _SEARCH, "search request")
            self.send_json(search(store, request))
        elif segments[0] == "jobs" and len(segments) <= 2:
            self.jobs(user, segments[1] if len(segments) == 2 else None)
        elif segments[:2] == ["blobs", "data"] and len(segments) == 4:
            # The client percent-encodes every byte but letters and "-._~"
            # (digits included); names are checked after decoding.
            bucket, content_hash = (urllib.parse.unquote(s, errors="strict") for s in segments[2:])
            if not valid_bucket(bucket) or not valid_hash(content_hash):
                raise HTTPError(400, "invalid bucket or hash")
            self.blob(user, bucket, content_hash)
        elif segments[:2] == ["analytics", "report"] and len(segments) == 3:
            self.route({"POST"})
            self.report(user, segments[2])
        else:
            raise HTTPError(404, "not found")

    def bulk_fetch(self, request):
        store = self.state.store
        blobs = []
        for content_hash in request["blob"]:
            record = store.blob_record(content_hash) if valid_hash(content_hash) else None
            if record is None:
                continue
            reply = {key: record[key] for key in ("contentHash", "bucketId", "contentType", "sizeBytes")}
            signature = record["signature"]
            if record["signed"] and signature is None:
                signature = self.state.key.sign(content_hash, content_hash)
                store.set_blob_signature(content_hash, signature)
            if signature is not None and not (self.rule or {}).get("dropSignature"):
                reply["signatureData"] = base64.b64encode(signature).decode()
            blobs.append(reply)

        def found(table, ids):
            return [r for r in (store.record(table, i.lower()) for i in ids) if r is not None]

        self.send_json({
            "blob": blobs,
            "libraryItem": found("library_item", request["libraryItem"]),
            "libraryItemRevision": found("library_item_revision", request["libraryItemRevision"]),
            "userLibraryRoot": [r for r in (store.root(i.lower()) for i in request["userLibraryRoot"]) if r],
            "userPublicInfo": [r for r in (store.public_info(i.lower()) for i in request["userPublicInfo"]) if r],
        })

    def bulk_update(self, user, request):
        items = [check_fields(i, _ITEM, "libraryItem") for i in request["libraryItem"]]
        revisions = [check_revision(r) for r in request["libraryItemRevision"]]
        roots = [check_root(r) for r in request["userLibraryRoot"]]
        for record in items + revisions + roots:
            record["id"] = record["id"].lower()
        with self.state.lock:
            strict = self.state.strict_library
        try:
            self.state.store.bulk_update(user, items, revisions, roots, strict)
        except storage.Conflict as e:
            raise HTTPError(409, str(e))
        except storage.Forbidden as e:
            raise HTTPError(403, str(e))
        except storage.Missing as e:
            raise HTTPError(422, str(e))
        self.send_json({})

    def jobs(self, user, job_id):
        store = self.state.store
        if job_id is None:
            self.route({"GET", "POST"})
            if self.command == "GET":
                self.send_json({"jobs": store.jobs_of(user)})
                return
            job = check_fields(self.read_json(), _JOB_IN, "job")
            job["id"] = job["id"].lower()
            with store.lock:
                if job["versionCounter"] != 0:
                    raise HTTPError(409, "a new job has versionCounter 0")
                if store.job(job["id"])[1] is not None:
                    raise HTTPError(409, "job exists: " + job["id"])
                stored = {key: job[key] for key, _ in _JOB_IN}
                stored.update(versionCounter=1, state="QUEUED")
                store.put_job(user, stored)
            self.send_json(stored)
            return
        self.route({"GET", "POST"})
        owner, stored = store.job(job_id.lower()) if valid_uuid(job_id) else (None, None)
        if self.command == "GET":
            if stored is None or owner != user:
                raise HTTPError(404, "no such job")
            self.send_json(stored)
            return
        job = check_fields(self.read_json(), _JOB_IN, "job")
        if job["id"].lower() != job_id.lower():
            raise HTTPError(400, "the job's id is not the one in the path")
        with store.lock:
            owner, stored = store.job(job_id.lower())
            if stored is None or owner != user:
                raise HTTPError(404, "no such job")
            if job["versionCounter"] != stored["versionCounter"]:
                raise HTTPError(409, "versionCounter %d is not the stored %d"
                                % (job["versionCounter"], stored["versionCounter"]))
            for key in ("updatedBy", "updatedAt", "parameters", "inputBlobHash", "state", "hidden", "cancelled"):
                stored[key] = job[key]
            stored["versionCounter"] += 1
            store.put_job(owner, stored)
        self.send_json(stored)

    def blob(self, user, bucket, content_hash):
        store = self.state.store
        self.route({"HEAD", "GET", "POST"})
        if self.command == "POST":
            self.upload_blob(bucket, content_hash)
            return
        record = store.held_blob(bucket, content_hash)
        if record is None:
            raise HTTPError(404, "no such blob")
        path = store.blob_path(bucket, content_hash)
        if self.command == "HEAD":
            self.begin(200, record["contentType"])
            self.send_header("Content-Length", str(record["sizeBytes"]))
            self.end_headers()
            return
        with open(path, "rb") as file:
            accepted = (self.headers.get("Accept-Encoding") or "").lower()
            if self.state.gzip_downloads and "gzip" in [e.split(";")[0].strip() for e in accepted.split(",")]:
                packed = tempfile.TemporaryFile()
                with gzip.GzipFile(fileobj=packed, mode="wb") as writer:
                    shutil.copyfileobj(file, writer)
                packed.seek(0, os.SEEK_END)
                length = packed.tell()
                packed.seek(0)
                source = packed
                self.begin(200, record["contentType"], [("Content-Encoding", "gzip")])
            else:
                source, length = file, os.fstat(file.fileno()).st_size
                self.begin(200, record["contentType"])
            with source:
                faults.write_body(self, self.rule, iter(lambda: source.read(1 << 16), b""), length,
                                  self.state.stopping)

    def upload_blob(self, bucket, content_hash):
        """A multipart upload of one part "file" named "<hash>.blob": hashed as it
        streams into a temporary file, moved into place only when it is whole and
        its hash is the one in the path."""
        store = self.state.store
        boundary = multipart.boundary_of(self.headers.get("Content-Type"))
        if boundary is None:
            raise HTTPError(400, "a multipart/form-data body is required")
        too_large = HTTPError(400, "blob larger than %d bytes" % self.state.max_blob_bytes)
        try:
            # A body too large is still read and skipped when that is reasonable:
            # closing on unread data resets the connection, and the client could
            # lose the answer.
            body = self.reader(MAX_CONTROL_BYTES)
        except HTTPError:
            too_large.close = True
            raise too_large
        declared = self.headers.get("Content-Length")
        if declared is not None and int(declared) > self.state.max_blob_bytes + 64 * 1024:  # room for the framing
            raise too_large
        if store.held_blob(bucket, content_hash) is not None:
            raise HTTPError(400, "blob already held")  # the client takes this as done
        temp = store.temp_blob_file(bucket)
        try:
            with temp:
                reader = multipart.MultipartReader(body.read, boundary)
                part = reader.next_part()
                if part is None or part.name != "file":
                    raise HTTPError(400, 'the part must be named "file"')
                if part.filename != content_hash + ".blob":
                    raise HTTPError(400, 'the file name must be "<hash>.blob"')
                digest, size = hashlib.sha256(), 0
                for chunk in reader.body_chunks():
                    size += len(chunk)
                    if size > self.state.max_blob_bytes:
                        raise too_large
                    digest.update(chunk)
                    temp.write(chunk)
                if reader.next_part() is not None:
                    raise HTTPError(400, "exactly one part is expected")
                reader.finish()
            if digest.hexdigest() != content_hash:
                raise HTTPError(400, "the content's hash is not the one in the path")
            with store.lock:
                if store.held_blob(bucket, content_hash) is not None:
                    raise HTTPError(400, "blob already held")
                store.add_blob(temp.name, bucket, content_hash, part.content_type, size, signed=True)
        except multipart.MultipartError as e:
            raise HTTPError(400, "malformed multipart body: %s" % e, close=True)
        finally:
            if os.path.exists(temp.name):
                os.unlink(temp.name)
        self.send_json({})

    def report(self, user, report_id):
        if not valid_uuid(report_id):
            raise HTTPError(400, "the report id must be an identifier")
        boundary = multipart.boundary_of(self.headers.get("Content-Type"))
        if boundary is None:
            raise HTTPError(400, "a multipart/form-data body is required")
        reader = multipart.MultipartReader(self.reader(MAX_REPORT_BYTES).read, boundary)
        try:
            part = reader.next_part()
            if part is None or part.name != "file" or part.filename != "analytics_report":
                raise HTTPError(400, 'the part must be "file" named "analytics_report"')
            data = b"".join(reader.body_chunks())
            if reader.next_part() is not None:
                raise HTTPError(400, "exactly one part is expected")
            reader.finish()
        except multipart.MultipartError as e:
            raise HTTPError(400, "malformed multipart body: %s" % e, close=True)
        try:
            report = json.loads(data)
        except (ValueError, UnicodeDecodeError):
            raise HTTPError(400, "the report is not JSON")
        if not isinstance(report, dict) or report.get("schemaVersion") != 1 or isinstance(
                report.get("schemaVersion"), bool):
            raise HTTPError(400, "the report must be an object with schemaVersion 1")
        self.state.store.put_report(report_id.lower(), user, compact(report))
        self.send_json({})

    # ---- the control API ------------------------------------------------------------------

    def control(self):
        state, store = self.state, self.state.store
        path = self.raw_path[len(CONTROL):]
        method = self.command
        if (method, path) == ("POST", "reset"):
            state.reset()
            self.send_json({})
        elif (method, path) == ("POST", "accounts"):
            spec = self.read_json()
            try:
                user_id = store.create_account(spec if isinstance(spec, dict) else {})
            except ValueError as e:
                raise HTTPError(400, str(e))
            except storage.Conflict as e:
                raise HTTPError(409, str(e))
            self.send_json({"id": user_id, "access_token": store.issue_token(user_id)})
        elif (method, path) == ("POST", "seed"):
            self.seed(self.read_json(MAX_CONTROL_BYTES))
        elif (method, path) == ("POST", "connection-status"):
            status = self.read_json()
            if not isinstance(status, dict):
                raise HTTPError(400, 'expected {"status": ...}')
            with state.lock:
                state.connection_status = status
            self.send_json({})
        elif method == "POST" and path.startswith("jobs/"):
            self.set_job(path[len("jobs/"):], self.read_json())
        elif (method, path) == ("POST", "options"):
            options = self.read_json()
            known = {"gzipDownloads", "strictLibrary"}
            if not isinstance(options, dict) or set(options) - known:
                raise HTTPError(400, "known options: " + ", ".join(sorted(known)))
            with state.lock:
                state.gzip_downloads = bool(options.get("gzipDownloads", state.gzip_downloads))
                state.strict_library = bool(options.get("strictLibrary", state.strict_library))
            self.send_json({})
        elif path == "faults":
            if method == "POST":
                try:
                    self.send_json({"id": state.rules.add(self.read_json())})
                except ValueError as e:
                    raise HTTPError(400, str(e))
            elif method == "GET":
                self.send_json({"rules": state.rules.list()})
            elif method == "DELETE":
                state.rules.clear()
                self.send_json({})
            else:
                raise HTTPError(405, "method not allowed")
        elif path == "requests" and method in ("GET", "DELETE"):
            entries = state.logged_requests(clear=method == "DELETE")
            self.send_json({"requests": entries} if method == "GET" else {})
        elif path == "transfers" and method in ("GET", "DELETE"):
            with state.lock:
                reply = {kind: {"active": state.active[kind], "peak": state.peak[kind]} for kind in TRANSFER_KINDS}
                if method == "DELETE":
                    state.peak = dict(state.active)
            self.send_json(reply if method == "GET" else {})
        elif (method, path) == ("GET", "reports"):
            self.send_json(store.reports())
        elif (method, path) == ("GET", "records"):
            blobs = []
            for record in store.blob_records():
                signature = record.pop("signature")
                if signature is not None:
                    record["signatureData"] = base64.b64encode(signature).decode()
                blobs.append(record)
            accounts = [store.current_user(i) for i, in store.query("SELECT id FROM account ORDER BY id")]
            self.send_json({"libraryItem": store.records("library_item"),
                            "libraryItemRevision": store.records("library_item_revision"),
                            "userLibraryRoot": store.roots(), "blob": blobs, "jobs": store.all_jobs(),
                            "accounts": accounts})
        elif (method, path) == ("GET", "signing-key"):
            self.send_json(state.key.public())
        else:
            raise HTTPError(404, "no such control request")

    def seed(self, spec):
        if not isinstance(spec, dict):
            raise HTTPError(400, "seed takes an object")
        unknown = set(spec) - {"libraryItem", "libraryItemRevision", "userLibraryRoot", "blob", "itemStats"}
        if unknown:
            raise HTTPError(400, "unknown seed keys: " + ", ".join(sorted(unknown)))
        items = [check_fields(i, _ITEM, "libraryItem") for i in spec.get("libraryItem", [])]
        revisions = [check_revision(r) for r in spec.get("libraryItemRevision", [])]
        roots = [check_root(r) for r in spec.get("userLibraryRoot", [])]
        stats = spec.get("itemStats", [])
        if not all(isinstance(s, dict) and valid_uuid(s.get("item")) for s in stats):
            raise HTTPError(400, "itemStats entries need an item id")
        store = self.state.store
        store.seed(items, revisions, roots, stats)
        seeded = [self.seed_blob(b) for b in spec.get("blob", [])]
        self.send_json({"blob": seeded})

    def seed_blob(self, spec):
        """A blob with its bytes. "contentHash" may name another hash than the
        bytes' own (a record that does not match its file); "signed": false
        leaves it unsigned; "signatureData" (Base64) sets the signature as given."""
        if not isinstance(spec, dict) or not valid_bucket(spec.get("bucketId")):
            raise HTTPError(400, "a blob needs a valid bucketId")
        try:
            data = (base64.b64decode(spec["dataBase64"], validate=True) if "dataBase64" in spec
                    else str(spec.get("data", "")).encode())
        except (binascii.Error, ValueError):
            raise HTTPError(400, "dataBase64 is not Base64")
        file_hash = hashlib.sha256(data).hexdigest()
        content_hash = spec.get("contentHash", file_hash)
        if not valid_hash(content_hash):
            raise HTTPError(400, "contentHash must be 64 lower-case hexadecimal characters")
        signature = None
        if "signatureData" in spec:
            signature = base64.b64decode(spec["signatureData"])
        elif spec.get("signed", True):
            signature = self.state.key.sign(content_hash, file_hash)
        store = self.state.store
        with store.temp_blob_file(spec["bucketId"]) as temp:
            temp.write(data)
        store.add_blob(temp.name, spec["bucketId"], content_hash, spec.get("contentType", "application/octet-stream"),
                       len(data), signed=signature is not None, signature=signature)
        return {"contentHash": content_hash, "sizeBytes": len(data)}

    def set_job(self, job_id, changes):
        """The backend's side of a job: state, progress, output, estimates. A
        change is a change of the stored job: its counter goes up."""
        store = self.state.store
        allowed = {"state", "progress", "outputBlobHash", "errorMessage", "estimatedStartSeconds",
                   "estimatedCompletionSeconds", "updatedAt"}
        if not isinstance(changes, dict) or set(changes) - allowed:
            raise HTTPError(400, "known job changes: " + ", ".join(sorted(allowed)))
        if "state" in changes and changes["state"] not in JOB_STATES:
            raise HTTPError(400, "unknown state")
        with store.lock:
            owner, job = store.job(job_id.lower()) if valid_uuid(job_id) else (None, None)
            if job is None:
                raise HTTPError(404, "no such job")
            for key, value in changes.items():
                if value is None and key not in ("state", "updatedAt"):
                    job.pop(key, None)
                else:
                    job[key] = value
            job.setdefault("updatedAt", storage.now_text())
            if "updatedAt" not in changes:
                job["updatedAt"] = storage.now_text()
            job["versionCounter"] += 1
            store.put_job(owner, job)
        self.send_json(job)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128


def make_server(host, port, state, tls_context=None, verbose=False):
    handler = type("BoundHandler", (Handler,), {"state": state, "verbose": verbose, "tls": tls_context is not None})
    server = Server((host, port), handler)
    if tls_context is not None:
        server.socket = tls_context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    return server
