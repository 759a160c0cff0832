"""Streaming reader of a multipart/form-data request body.

The body is never held whole: part bodies come out in chunks as they arrive,
so an upload of any size is hashed and written while it streams in. Headers
are bounded; a body that ends early, or that breaks the format, raises
MultipartError.
"""


MAX_HEADER_BYTES = 16 * 1024
_CHUNK = 64 * 1024


class MultipartError(Exception):
    pass


def _message():
    import email.message  # on first use: it is slow to import, and most requests are not multipart

    return email.message.Message()


def boundary_of(content_type):
    """The boundary of a "multipart/form-data; boundary=..." header, or None."""
    if not content_type:
        return None
    message = _message()
    message["Content-Type"] = content_type
    if message.get_content_type() != "multipart/form-data":
        return None
    boundary = message.get_param("boundary")
    if not isinstance(boundary, str) or not 1 <= len(boundary) <= 70:
        return None
    return boundary


class Part:
    """One part: its form name, its file name (or None) and its content type."""

    def __init__(self, headers):
        message = _message()
        for name, value in headers:
            message[name] = value
        disposition = message.get("Content-Disposition", "")
        if not disposition.lower().startswith("form-data"):
            raise MultipartError("part without form-data disposition")
        self.name = message.get_param("name", header="Content-Disposition")
        self.filename = message.get_param("filename", header="Content-Disposition")
        self.content_type = message.get("Content-Type", "application/octet-stream")


class MultipartReader:
    """Reads parts from `read(n)`, a function returning at most n bytes (b"" at the end)."""

    def __init__(self, read, boundary):
        self._read = read
        self._delimiter = b"\r\n--" + boundary.encode("latin-1")
        self._ended = False
        self._in_body = False
        # The body starts with "--boundary" (no CRLF before the first one); a
        # preamble before it is allowed and skipped.
        self._buffer = b"\r\n"
        self._skip_to_delimiter()

    def _fill(self):
        data = self._read(_CHUNK)
        if not data:
            raise MultipartError("body ended before the closing boundary")
        self._buffer += data

    def _skip_to_delimiter(self):
        while True:
            at = self._buffer.find(self._delimiter)
            if at >= 0:
                self._buffer = self._buffer[at + len(self._delimiter):]
                return
            self._buffer = self._buffer[-(len(self._delimiter) - 1):]
            self._fill()

    def next_part(self):
        """The next part's headers, or None after the closing boundary."""
        if self._in_body:
            for _ in self.body_chunks():
                pass
        if self._ended:
            return None
        while len(self._buffer) < 2:
            self._fill()
        if self._buffer.startswith(b"--"):
            self._ended = True
            return None
        if not self._buffer.startswith(b"\r\n"):
            raise MultipartError("malformed boundary line")
        self._buffer = self._buffer[2:]
        while b"\r\n\r\n" not in self._buffer:
            if len(self._buffer) > MAX_HEADER_BYTES:
                raise MultipartError("part headers too long")
            self._fill()
        head, self._buffer = self._buffer.split(b"\r\n\r\n", 1)
        headers = []
        for line in head.decode("utf-8", "replace").split("\r\n"):
            if not line:
                continue
            if ":" not in line:
                raise MultipartError("malformed part header")
            name, value = line.split(":", 1)
            headers.append((name.strip(), value.strip()))
        self._in_body = True
        return Part(headers)

    def body_chunks(self):
        """The current part's body, chunk by chunk, up to the next boundary."""
        keep = len(self._delimiter) - 1
        while self._in_body:
            at = self._buffer.find(self._delimiter)
            if at >= 0:
                chunk, self._buffer = self._buffer[:at], self._buffer[at + len(self._delimiter):]
                self._in_body = False
                if chunk:
                    yield chunk
                return
            if len(self._buffer) > keep:
                chunk, self._buffer = self._buffer[:-keep], self._buffer[-keep:]
                yield chunk
            self._fill()

    def finish(self):
        """Reads to the end of the body: the epilogue after the closing boundary is ignored."""
        while self.next_part() is not None:
            pass
        while self._read(_CHUNK):
            pass

