"""Fault rules: how tests make the stand-in misbehave on purpose.

A rule matches a method ("*" for any) and a path pattern (fnmatch syntax,
"*" also crosses "/", matched against the request path as sent, without the
query) and fires `count` times (default 1) or "always". The first live rule
that matches a request fires for it. What a rule does:

  status, body       answer this status (and body) instead of the endpoint;
                     nothing is written
  delayMs            wait before answering
  stallAfterBytes    send the headers and this many body bytes, then go
                     silent (for stallMs, default 60000, or until the stand-in
                     stops) and close
  cutAfterBytes      announce the full Content-Length, send this many body
                     bytes and close the connection
  corrupt            "flip": one byte (at flipAt, default the middle) inverted,
                     same length; "extra": extraBytes (default 1) bytes
                     appended, Content-Length counting them
  dropSignature      fetch replies carry no signatureData

A rule may also carry `bodyHas`: the name of a list. It then fires only for a
request whose JSON body holds a non-empty list under that name (so
"userLibraryRoot" picks the root writes out of all bulk updates). The body is
read before the rule is matched; a body that is not JSON (a blob upload) never
matches such a rule.
"""

import fnmatch
import itertools
import threading
import time

_RULE_KEYS = {"method", "path", "count", "status", "body", "delayMs", "stallAfterBytes", "stallMs",
              "cutAfterBytes", "corrupt", "flipAt", "extraBytes", "dropSignature", "bodyHas"}


def _check_rule(spec):
    if not isinstance(spec, dict):
        raise ValueError("a rule is an object")
    unknown = set(spec) - _RULE_KEYS
    if unknown:
        raise ValueError("unknown rule keys: " + ", ".join(sorted(unknown)))
    if not isinstance(spec.get("path"), str):
        raise ValueError("a rule needs a path pattern")
    count = spec.get("count", 1)
    if count != "always" and (not isinstance(count, int) or isinstance(count, bool) or count < 1):
        raise ValueError('count is a positive number or "always"')
    for key in ("status", "delayMs", "stallAfterBytes", "stallMs", "cutAfterBytes", "flipAt", "extraBytes"):
        value = spec.get(key)
        if value is not None and (not isinstance(value, int) or isinstance(value, bool) or value < 0):
            raise ValueError(key + " is a number of at least 0")
    if spec.get("status") is not None and not 100 <= spec["status"] <= 599:
        raise ValueError("status must be an HTTP status")
    if spec.get("corrupt") not in (None, "flip", "extra"):
        raise ValueError('corrupt is "flip" or "extra"')
    if "bodyHas" in spec and (not isinstance(spec["bodyHas"], str) or not spec["bodyHas"]):
        raise ValueError("bodyHas names a list of the request body")


class Rules:
    def __init__(self):
        self._lock = threading.Lock()
        self._rules = []
        self._ids = itertools.count(1)

    def add(self, spec):
        _check_rule(spec)
        rule = dict(spec, id=next(self._ids), fired=0)
        rule.setdefault("method", "*")
        rule.setdefault("count", 1)
        with self._lock:
            self._rules.append(rule)
        return rule["id"]

    def clear(self):
        with self._lock:
            self._rules.clear()

    def list(self):
        with self._lock:
            return [dict(rule) for rule in self._rules]

    def wants_body(self, method, path):
        """Whether a live rule for this request looks into its body."""
        with self._lock:
            return any("bodyHas" in rule and self._live(rule, method, path) for rule in self._rules)

    def take(self, method, path, body=None):
        """The rule that fires for this request (its count used up by one), or
        None. `body` is the request's parsed JSON body (None when it has none
        or it is not JSON); only rules with bodyHas look at it."""
        with self._lock:
            for rule in self._rules:
                if not self._live(rule, method, path):
                    continue
                if "bodyHas" in rule:
                    listed = body.get(rule["bodyHas"]) if isinstance(body, dict) else None
                    if not isinstance(listed, list) or not listed:
                        continue
                rule["fired"] += 1
                return dict(rule)
        return None

    @staticmethod
    def _live(rule, method, path):
        if rule["method"] not in ("*", method) or not fnmatch.fnmatchcase(path, rule["path"]):
            return False
        return rule["count"] == "always" or rule["fired"] < rule["count"]


def write_body(handler, rule, chunks, length, stopping):
    """Sends headers already begun by the handler (all but Content-Length and the
    blank line) and then the body, damaged as the rule asks. `chunks` yields
    exactly `length` bytes."""
    rule = rule or {}
    corrupt = rule.get("corrupt")
    extra = b"X" * rule.get("extraBytes", 1) if corrupt == "extra" else b""
    flip_at = rule.get("flipAt", length // 2) if corrupt == "flip" else None
    limit = rule.get("cutAfterBytes", rule.get("stallAfterBytes"))

    handler.send_header("Content-Length", str(length + len(extra)))
    handler.end_headers()

    def damaged():
        offset = 0
        for chunk in chunks:
            if flip_at is not None and offset <= flip_at < offset + len(chunk):
                chunk = bytearray(chunk)
                chunk[flip_at - offset] ^= 0xFF
                chunk = bytes(chunk)
            offset += len(chunk)
            yield chunk
        if extra:
            yield extra

    sent = 0
    for chunk in damaged():
        if limit is not None and sent + len(chunk) >= limit:
            handler.wfile.write(chunk[:limit - sent])
            sent = limit
            break
        handler.wfile.write(chunk)
        sent += len(chunk)
    if limit is None:
        return
    handler.wfile.flush()
    handler.close_connection = True
    if "stallAfterBytes" in rule:
        deadline = time.monotonic() + rule.get("stallMs", 60000) / 1000.0
        while not stopping.is_set() and time.monotonic() < deadline:
            stopping.wait(0.05)
