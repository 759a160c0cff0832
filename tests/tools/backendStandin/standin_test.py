#!/usr/bin/python3
"""Self-tests of the stand-in backend (tools/backend-standin), with Python's
own HTTP client only. Run by ctest, one test class per entry:

    /usr/bin/python3 tests/tools/backendStandin/standin_test.py [TestClass ...]

Each test starts its own stand-in on a free loopback port. Tests that need
openssl fail when it is missing and the environment variable CI is set,
and are skipped otherwise.
"""

import base64
import gzip
import hashlib
import http.client
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
STANDIN = os.path.join(ROOT, "tools", "backend-standin", "standin.py")
PYTHON = "/usr/bin/python3"


def need_openssl(test):
    if shutil.which("openssl") is None:
        if os.environ.get("CI"):
            test.fail("openssl is missing")
        test.skipTest("openssl is missing")


class Standin:
    """One stand-in process with its own data folder; stop() or the test's cleanup ends it."""

    def __init__(self, *extra_args, timeout=20):
        self.folder = tempfile.mkdtemp(prefix="standin-test-")
        self.data = os.path.join(self.folder, "data")
        self.stderr = open(os.path.join(self.folder, "stderr.txt"), "w+")
        self.process = subprocess.Popen([PYTHON, STANDIN, "--port", "0", "--data", self.data, *extra_args],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr)
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        line = self.process.stdout.readline() if ready else b""
        if not line.strip().isdigit():
            self.stop()
            raise RuntimeError("the stand-in did not start:\n" + self.stderr_text)
        self.port = int(line)

    def stop(self):
        """Closes its standard input and waits; kills it after 5 s."""
        if self.stderr.closed:
            return
        self.process.stdin.close()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.stderr.seek(0)
        self.stderr_text = self.stderr.read()
        self.stderr.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def connection(self, timeout=10):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, token=None, headers=None, connection=None):
        """(status, parsed JSON or raw bytes, response headers)."""
        own = connection is None
        connection = connection or self.connection()
        all_headers = dict(headers or {})
        if token is not None:
            all_headers["Authorization"] = "Bearer " + token
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
            all_headers.setdefault("Content-Type", "application/json")
        connection.request(method, path, body=body, headers=all_headers)
        response = connection.getresponse()
        data = response.read()
        if own:
            connection.close()
        try:
            parsed = json.loads(data) if data else None
        except ValueError:
            parsed = data
        return response.status, parsed, response.headers

    def control(self, method, path, body=None):
        status, reply, _ = self.request(method, "/__test/" + path, body)
        if status != 200:
            raise AssertionError("control %s %s answered %d: %s" % (method, path, status, reply))
        return reply

    def account(self, username="ann", password="secret"):
        return self.control("POST", "accounts", {"username": username, "password": password})


class StandinTest(unittest.TestCase):
    def start(self, *args):
        standin = Standin(*args)
        self.addCleanup(standin.stop)
        return standin

    def setUp(self):
        self.standin = self.start()
        self.user = self.standin.account()
        self.token = self.user["access_token"]

    def api(self, method, path, body=None, token="default", **kwargs):
        return self.standin.request(method, "/api/v1/" + path, body,
                                    self.token if token == "default" else token, **kwargs)


# ---- records for the tests ----------------------------------------------------------------------

TIME = "2024-02-29T23:59:58.123Z"


def new_id():
    return str(uuid.uuid4())


def item(user, type_="Preset", counter=0, id_=None):
    return {"id": id_ or new_id(), "versionCounter": counter, "createdBy": user, "updatedBy": user,
            "createdAt": TIME, "updatedAt": TIME, "type": type_, "hidden": False}


def revision(user, item_id, name, counter=0, published=True, created=TIME, description=None, tags=None):
    record = {"id": new_id(), "versionCounter": counter, "createdBy": user, "updatedBy": user,
              "createdAt": created, "updatedAt": created, "item": item_id, "name": name, "dataSchemaVersion": 4,
              "dataHash": "0" * 64, "published": published, "references": []}
    if description is not None or tags is not None:
        record["metadata"] = {k: v for k, v in (("description", description), ("tags", tags)) if v is not None}
    return record


def fetch_request(**lists):
    request = {"onlyVersionCounter": False, "blob": [], "libraryItem": [], "libraryItemRevision": [],
               "userLibraryRoot": [], "userPublicInfo": []}
    request.update(lists)
    return request


def multipart_body(data, filename, name="file", content_type="application/octet-stream", boundary="XyZzY42"):
    head = ('--%s\r\nContent-Disposition: form-data; name="%s"; filename="%s"\r\nContent-Type: %s\r\n\r\n'
            % (boundary, name, filename, content_type)).encode()
    return head + data + ("\r\n--%s--\r\n" % boundary).encode(), "multipart/form-data; boundary=" + boundary


def encode_every_byte(text):
    """As the client encodes a path segment: letters and "-._~" stay, every other byte is escaped."""
    keep = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-._~")
    return "".join(c if c in keep else "%%%02X" % b for c in text for b in c.encode())


# ---- the tests -------------------------------------------------------------------------------------

class GetWithBody(StandinTest):
    def test_a_bulk_fetch_reads_its_body_on_a_fresh_and_on_a_kept_alive_connection(self):
        root_request = fetch_request(userLibraryRoot=[self.user["id"]], userPublicInfo=[self.user["id"]])
        status, reply, _ = self.api("GET", "sync/bulk_fetch", root_request)
        self.assertEqual(status, 200)
        self.assertEqual(reply["userLibraryRoot"], [{"id": self.user["id"], "versionCounter": 1}])
        self.assertEqual(reply["userPublicInfo"][0]["username"], "ann")

        connection = self.standin.connection()
        self.addCleanup(connection.close)
        for request in (root_request, fetch_request(), root_request):
            status, reply, _ = self.api("GET", "sync/bulk_fetch", request, connection=connection)
            self.assertEqual(status, 200)
            self.assertEqual(sorted(reply), ["blob", "libraryItem", "libraryItemRevision", "userLibraryRoot",
                                             "userPublicInfo"])
            self.assertEqual(len(reply["userLibraryRoot"]), len(request["userLibraryRoot"]))
        # The connection still frames requests correctly after bodies on GETs.
        status, reply, _ = self.api("GET", "connection_check", connection=connection)
        self.assertEqual((status, reply), (200, {"status": "ok"}))
        ports = {entry["path"]: entry["bodySize"] for entry in self.standin.control("GET", "requests")["requests"]}
        self.assertGreater(ports["/api/v1/sync/bulk_fetch"], 0)

    def test_unknown_records_are_left_out_and_a_malformed_request_is_refused(self):
        status, reply, _ = self.api("GET", "sync/bulk_fetch", fetch_request(libraryItem=[new_id()], blob=["abc"]))
        self.assertEqual((status, reply["libraryItem"], reply["blob"]), (200, [], []))
        status, _, _ = self.api("GET", "sync/bulk_fetch", {"blob": []})
        self.assertEqual(status, 400)
        status, _, _ = self.api("GET", "sync/bulk_fetch")
        self.assertEqual(status, 400)


class Authentication(StandinTest):
    def test_tokens_come_from_login_and_are_checked_everywhere_but_login_and_connection_check(self):
        status, reply, _ = self.api("POST", "login", {"username": "ann", "password": "secret"}, token=None)
        self.assertEqual((status, reply["token_type"]), (200, "bearer"))
        status, user, _ = self.api("GET", "user", token=reply["access_token"])
        self.assertEqual((status, user["username"], user["id"]), (200, "ann", self.user["id"]))

        self.assertEqual(self.api("POST", "login", {"username": "ann", "password": "wrong"}, token=None)[0], 401)
        self.assertEqual(self.api("POST", "login", {"username": "bob", "password": "secret"}, token=None)[0], 401)
        for path in ("user", "jobs", "sync/bulk_fetch"):
            self.assertEqual(self.api("GET", path, token=None)[0], 401, path)
            self.assertEqual(self.api("GET", path, token="forged")[0], 401, path)
        self.assertEqual(self.api("GET", "connection_check", token=None)[0], 200)
        self.assertEqual(self.api("GET", "connection_check", token="forged")[0], 401)
        self.assertEqual(self.api("GET", "connection_check", headers={"Authorization": "Basic eDp5"},
                                  token=None)[0], 401)

    def test_a_request_refused_before_its_body_was_read_leaves_the_connection_usable(self):
        connection = self.standin.connection()
        self.addCleanup(connection.close)
        update = {"libraryItem": [], "libraryItemRevision": [], "userLibraryRoot": [], "padding": "x" * 100000}
        self.assertEqual(self.api("POST", "sync/bulk_update", update, token=None, connection=connection)[0], 401)
        self.assertEqual(self.api("POST", "no/such/path", update, connection=connection)[0], 404)
        self.assertEqual(self.api("GET", "connection_check", connection=connection)[:2], (200, {"status": "ok"}))

    def test_the_connection_status_is_set_through_the_control_api(self):
        self.standin.control("POST", "connection-status", {"status": "updateRequired"})
        self.assertEqual(self.api("GET", "connection_check")[1], {"status": "updateRequired"})
        self.standin.control("POST", "reset")
        self.assertEqual(self.api("GET", "connection_check", token=None)[1], {"status": "ok"})
        self.assertEqual(self.api("GET", "user")[0], 401)  # reset forgets accounts and tokens


class BulkUpdate(StandinTest):
    def test_a_conflict_answers_409_and_writes_nothing(self):
        user = self.user["id"]
        stored = item(user, counter=3)
        self.standin.control("POST", "seed", {"libraryItem": [stored]})
        fresh = item(user)
        fresh_revision = revision(user, fresh["id"], "New")
        cases = {
            "stale item counter": {"libraryItem": [fresh, dict(stored, versionCounter=2, hidden=True)]},
            "stale root counter": {"libraryItem": [fresh], "userLibraryRoot": [{"id": user, "versionCounter": 7}]},
            "changed record pushed with counter 0": {"libraryItem": [fresh, dict(stored, versionCounter=0,
                                                                                 hidden=True)]},
            "unknown record with a counter": {"libraryItemRevision": [fresh_revision,
                                                                      dict(fresh_revision, id=new_id(),
                                                                           versionCounter=4)]},
        }
        before = self.standin.control("GET", "records")
        for label, lists in cases.items():
            request = {"libraryItem": [], "libraryItemRevision": [], "userLibraryRoot": []}
            request.update(lists)
            status, reply, _ = self.api("POST", "sync/bulk_update", request)
            self.assertEqual(status, 409, label)
            self.assertEqual(self.standin.control("GET", "records"), before, label)

    def test_counters_advance_and_a_repeated_push_with_counter_0_passes(self):
        user = self.user["id"]
        new_item = item(user)
        new_revision = revision(user, new_item["id"], "Crunch", tags=["drive"])
        push = {"libraryItem": [new_item], "libraryItemRevision": [new_revision],
                "userLibraryRoot": [{"id": user, "versionCounter": 1, "rootItemRevision": new_revision["id"]}]}
        self.assertEqual(self.api("POST", "sync/bulk_update", push)[0], 200)
        # The same records again after a partial failure: the root has moved on, the rest is identical.
        again = dict(push, userLibraryRoot=[])
        self.assertEqual(self.api("POST", "sync/bulk_update", again)[0], 200)

        reply = self.api("GET", "sync/bulk_fetch", fetch_request(libraryItem=[new_item["id"]],
                                                                  libraryItemRevision=[new_revision["id"]],
                                                                  userLibraryRoot=[user]))[1]
        self.assertEqual(reply["libraryItem"], [dict(new_item, versionCounter=1)])
        self.assertEqual(reply["libraryItemRevision"], [dict(new_revision, versionCounter=1)])
        self.assertEqual(reply["userLibraryRoot"],
                         [{"id": user, "versionCounter": 2, "rootItemRevision": new_revision["id"]}])

        hidden = dict(new_item, versionCounter=1, hidden=True)
        self.assertEqual(self.api("POST", "sync/bulk_update", {"libraryItem": [hidden], "libraryItemRevision": [],
                                                               "userLibraryRoot": []})[0], 200)
        self.assertEqual(self.api("GET", "sync/bulk_fetch", fetch_request(libraryItem=[new_item["id"]]))[1]
                         ["libraryItem"], [dict(hidden, versionCounter=2)])

    def test_other_users_records_and_malformed_records_are_refused(self):
        other = self.standin.account("bob")
        foreign = item(other["id"], counter=1)
        self.standin.control("POST", "seed", {"libraryItem": [foreign]})
        empty = {"libraryItem": [], "libraryItemRevision": [], "userLibraryRoot": []}
        self.assertEqual(self.api("POST", "sync/bulk_update", dict(empty, libraryItem=[foreign]))[0], 403)
        self.assertEqual(self.api("POST", "sync/bulk_update",
                                  dict(empty, userLibraryRoot=[{"id": other["id"], "versionCounter": 1}]))[0], 403)
        for broken in (dict(item(self.user["id"]), type="preset"), dict(item(self.user["id"]), id="nope"),
                       dict(item(self.user["id"]), versionCounter=-1)):
            self.assertEqual(self.api("POST", "sync/bulk_update", dict(empty, libraryItem=[broken]))[0], 400)
        self.assertEqual(self.api("POST", "sync/bulk_update", {"libraryItem": []})[0], 400)
        self.assertEqual(self.api("POST", "sync/bulk_update", b"{not json")[0], 400)

    def test_an_account_made_without_a_root_has_none_until_it_writes_one(self):
        zoe = self.standin.control("POST", "accounts", {"username": "zoe", "password": "pw", "libraryRoot": False})
        token = zoe["access_token"]
        both = fetch_request(userLibraryRoot=[zoe["id"], self.user["id"]])
        self.assertEqual(self.api("GET", "sync/bulk_fetch", both, token=token)[1]["userLibraryRoot"],
                         [{"id": self.user["id"], "versionCounter": 1}])
        self.assertNotIn(zoe["id"], [root["id"] for root in self.standin.control("GET", "records")["userLibraryRoot"]])
        # Her first root is written as a new record: from counter 0, not 1.
        first = {"libraryItem": [], "libraryItemRevision": [], "userLibraryRoot": [{"id": zoe["id"],
                                                                                    "versionCounter": 1}]}
        self.assertEqual(self.api("POST", "sync/bulk_update", first, token=token)[0], 409)
        first["userLibraryRoot"][0]["versionCounter"] = 0
        self.assertEqual(self.api("POST", "sync/bulk_update", first, token=token)[0], 200)
        self.assertEqual(self.api("GET", "sync/bulk_fetch", fetch_request(userLibraryRoot=[zoe["id"]]),
                                  token=token)[1]["userLibraryRoot"], [{"id": zoe["id"], "versionCounter": 1}])

        status, _, _ = self.standin.request("POST", "/__test/accounts",
                                            {"username": "max", "password": "pw", "libraryRoot": "no"})
        self.assertEqual(status, 400)


class StrictLibrary(StandinTest):
    """Strict mode: an update that sends a record before what it needs is refused whole."""

    EMPTY = {"libraryItem": [], "libraryItemRevision": [], "userLibraryRoot": []}

    def setUp(self):
        super().setUp()
        user = self.user["id"]
        seeded = self.standin.control("POST", "seed", {"blob": [
            {"bucketId": "library", "contentType": "application/json", "data": "stored"},
            {"bucketId": "library", "contentType": "application/json", "data": "file lost"},
        ]})["blob"]
        self.blob, lost = seeded[0]["contentHash"], seeded[1]["contentHash"]
        os.unlink(os.path.join(self.standin.data, "blobs", "library", lost + ".blob"))
        self.lost_blob = lost
        self.stored_item = item(user, counter=1)
        self.stored_revision = dict(revision(user, self.stored_item["id"], "Stored", counter=1), dataHash=self.blob)
        self.standin.control("POST", "seed", {"libraryItem": [self.stored_item],
                                              "libraryItemRevision": [self.stored_revision]})

    def new_revision(self, item_id=None, references=(), data_hash=None):
        return dict(revision(self.user["id"], item_id or self.stored_item["id"], "New"),
                    references=list(references), dataHash=data_hash or self.blob)

    def update(self, **lists):
        return self.api("POST", "sync/bulk_update", dict(self.EMPTY, **lists))

    def test_an_update_that_needs_a_missing_record_answers_422_and_writes_nothing(self):
        user = self.user["id"]
        unknown = new_id()
        fresh = item(user)  # valid on its own: it must not be written either
        unhashed = hashlib.sha256(b"never seeded").hexdigest()
        cases = [
            ("a revision's item", [self.new_revision(item_id=unknown)], [], "libraryItem " + unknown),
            ("a referenced revision", [self.new_revision(references=[self.stored_revision["id"], unknown])], [],
             "libraryItemRevision " + unknown),
            ("a blob record", [self.new_revision(data_hash=unhashed)], [], "blob " + unhashed),
            ("a blob's file", [self.new_revision(data_hash=self.lost_blob)], [], "file of blob " + self.lost_blob),
            ("a root's revision", [], [{"id": user, "versionCounter": 1, "rootItemRevision": unknown}],
             "libraryItemRevision " + unknown),
        ]
        self.standin.control("POST", "options", {"strictLibrary": True})
        before = self.standin.control("GET", "records")
        for label, revisions, roots, named in cases:
            status, reply, _ = self.update(libraryItem=[fresh], libraryItemRevision=revisions, userLibraryRoot=roots)
            self.assertEqual(status, 422, label)
            self.assertIn(named, reply["detail"], label)
            self.assertEqual(self.standin.control("GET", "records"), before, label)

        # Without strict mode (the default, and again after a reset) the same
        # update goes through.
        self.standin.control("POST", "options", {"strictLibrary": False})
        self.assertEqual(self.update(libraryItemRevision=cases[0][1])[0], 200)
        self.standin.control("POST", "options", {"strictLibrary": True})
        self.standin.control("POST", "reset")
        user = self.standin.account()
        self.assertEqual(self.api("POST", "sync/bulk_update", dict(self.EMPTY, libraryItemRevision=[
            self.new_revision(item_id=new_id())]), token=user["access_token"])[0], 200)

    def test_what_is_stored_and_what_the_update_itself_carries_both_count(self):
        user = self.user["id"]
        self.standin.control("POST", "options", {"strictLibrary": True})
        # A tree sent in one update, each record before what it needs: the
        # order inside one update does not matter.
        folder_item, preset_item = item(user, "Folder"), item(user)
        preset = self.new_revision(item_id=preset_item["id"], references=[self.stored_revision["id"]])
        folder = self.new_revision(item_id=folder_item["id"], references=[preset["id"], preset["id"]])
        root = {"id": user, "versionCounter": 1, "rootItemRevision": folder["id"]}
        status, reply, _ = self.update(libraryItemRevision=[folder, preset], libraryItem=[folder_item, preset_item],
                                       userLibraryRoot=[root])
        self.assertEqual((status, reply), (200, {}))
        records = self.standin.control("GET", "records")
        self.assertEqual({r["id"] for r in records["libraryItemRevision"]},
                         {self.stored_revision["id"], preset["id"], folder["id"]})
        # Then records that need only what is stored by now.
        later = self.new_revision(item_id=folder_item["id"], references=[folder["id"]])
        self.assertEqual(self.update(libraryItemRevision=[later],
                                     userLibraryRoot=[dict(root, versionCounter=2, rootItemRevision=later["id"])])[0],
                         200)
        self.assertEqual(self.update(userLibraryRoot=[{"id": user, "versionCounter": 3}])[0], 200)

    def test_only_known_options_are_taken(self):
        for options in ({"strict": True}, ["strictLibrary"]):
            with self.assertRaises(AssertionError):
                self.standin.control("POST", "options", options)


class RequestBodies(StandinTest):
    """The request log keeps the JSON bodies of library requests, so tests can see which ids went out."""

    EMPTY = {"libraryItem": [], "libraryItemRevision": [], "userLibraryRoot": []}

    def logged(self):
        return {(e["method"], e["path"]): e for e in self.standin.control("GET", "requests")["requests"]}

    def test_sync_and_search_requests_keep_their_bodies_others_do_not(self):
        user = self.user["id"]
        fetch = fetch_request(libraryItemRevision=[new_id(), new_id()], userLibraryRoot=[user])
        update = dict(self.EMPTY, libraryItem=[item(user)])
        search_request = {"includeAllRevisions": False, "order": "Latest", "query": "amp", "limit": 5}
        # A faulted request keeps its body too: the reply is the rule's, the request is the client's.
        self.standin.control("POST", "faults", {"method": "GET", "path": "/api/v1/sync/bulk_fetch", "status": 200,
                                                "body": {"libraryItemRevision": []}})
        self.standin.control("DELETE", "requests")
        self.assertEqual(self.api("GET", "sync/bulk_fetch", fetch)[0], 200)
        self.assertEqual(self.api("POST", "sync/bulk_update", update)[0], 200)
        self.assertEqual(self.api("POST", "library_item/search", search_request)[0], 200)
        self.assertEqual(self.api("POST", "login", {"username": "ann", "password": "secret"}, token=None)[0], 200)
        self.assertEqual(self.api("GET", "user")[0], 200)

        entries = self.logged()
        self.assertEqual(entries[("GET", "/api/v1/sync/bulk_fetch")]["body"], fetch)
        self.assertIn("fault", entries[("GET", "/api/v1/sync/bulk_fetch")])
        self.assertEqual(entries[("POST", "/api/v1/sync/bulk_update")]["body"], update)
        self.assertEqual(entries[("POST", "/api/v1/library_item/search")]["body"], search_request)
        for key in (("POST", "/api/v1/login"), ("GET", "/api/v1/user")):
            self.assertNotIn("body", entries[key], key)  # the password stays out of the log
            self.assertNotIn("bodyOmitted", entries[key], key)

    def test_a_body_beyond_64_kib_or_not_json_is_marked_instead_of_kept(self):
        fitting = dict(self.EMPTY, padding="")
        fitting["padding"] = "x" * (64 * 1024 - len(json.dumps(fitting)))
        self.assertEqual(len(json.dumps(fitting)), 64 * 1024)
        cases = [
            ("exactly 64 KiB", fitting, {"body": fitting}),
            ("one byte more", dict(fitting, padding=fitting["padding"] + "x"),
             {"bodyOmitted": "larger than 65536 bytes"}),
            ("not JSON", b"{not json", {"bodyOmitted": "not JSON"}),
            ("no body", None, {}),
        ]
        for label, body, expected in cases:
            self.standin.control("DELETE", "requests")
            self.api("POST", "sync/bulk_update", body)
            entry = self.logged()[("POST", "/api/v1/sync/bulk_update")]
            self.assertEqual({k: v for k, v in entry.items() if k in ("body", "bodyOmitted")}, expected, label)

        # Kept also when the request is refused before the endpoint reads it.
        self.standin.control("DELETE", "requests")
        self.assertEqual(self.api("POST", "sync/bulk_update", self.EMPTY, token=None)[0], 401)
        self.assertEqual(self.logged()[("POST", "/api/v1/sync/bulk_update")]["body"], self.EMPTY)


class Search(StandinTest):
    def seed_library(self):
        author = self.standin.account("carla")["id"]
        items, revisions, stats, expected = [], [], [], set()
        for n in range(23):
            library_item = item(author, type_="NAMModel" if n % 3 == 0 else "Preset")
            items.append(library_item)
            stats.append({"item": library_item["id"], "rating": n / 10, "popularity": n % 5, "trending": n % 7})
            older = revision(author, library_item["id"], "Amp %d old" % n, created="2024-01-01T00:00:00.000Z")
            newer = revision(author, library_item["id"], "Amp %d" % n, created="2024-02-%02dT00:00:00.000Z" % (n % 28 + 1),
                             description="warm", tags=["british"])
            revisions += [older, newer]
            expected.add(newer["id"])
        hidden_item = item(author)
        items.append(hidden_item)
        revisions.append(revision(author, hidden_item["id"], "Amp draft", published=False))
        other_item = item(author)
        items.append(other_item)
        revisions.append(revision(author, other_item["id"], "Reverb hall"))
        self.standin.control("POST", "seed", {"libraryItem": items, "libraryItemRevision": revisions,
                                              "itemStats": stats})
        return expected, revisions

    def pages(self, order, query="amp", limit=5, include_all=False):
        hits, cursor, pages = [], None, 0
        while True:
            request = {"includeAllRevisions": include_all, "order": order, "query": query, "limit": limit}
            if cursor is not None:
                request["cursor"] = cursor
            status, reply, _ = self.api("POST", "library_item/search", request)
            self.assertEqual(status, 200)
            pages += 1
            hits += [r["revision"]["id"] for r in reply["results"]]
            cursor = reply.get("nextPage")
            self.assertEqual(cursor is None, reply["remainingCount"] == 0)
            if cursor is None:
                return hits, pages

    def test_paging_returns_every_hit_exactly_once_in_every_order(self):
        expected, _ = self.seed_library()
        for order in ("MostRelevant", "Latest", "Popular", "Trending"):
            hits, pages = self.pages(order)
            self.assertEqual(len(hits), len(set(hits)), order)
            self.assertEqual(set(hits), expected, order)
            self.assertEqual(pages, 5, order)
        all_hits, _ = self.pages("Latest", include_all=True, limit=7)
        self.assertEqual(len(all_hits), 46)
        self.assertEqual(len(set(all_hits)), 46)

    def test_terms_match_names_descriptions_and_tags_and_orders_sort(self):
        _, revisions = self.seed_library()
        by_id = {r["id"]: r for r in revisions}

        def ids(query, order="Latest", limit=100):
            request = {"includeAllRevisions": False, "order": order, "query": query, "limit": limit}
            return [r["revision"]["id"] for r in self.api("POST", "library_item/search", request)[1]["results"]]

        self.assertEqual(len(ids("WARM")), 23)  # description, any case
        self.assertEqual(len(ids("brit")), 23)  # a tag's substring
        self.assertEqual(len(ids("tag:british")), 23)
        self.assertEqual(ids("tag:brit"), [])  # a tag term names a whole tag
        self.assertEqual(len(ids("amp type:NAMModel")), 8)
        self.assertEqual(len(ids("amp type:NAMModel type:Preset")), 23)
        self.assertEqual(len(ids("user:carl")), 24)
        self.assertEqual([by_id[i]["name"] for i in ids('"reverb hall"')], ["Reverb hall"])
        self.assertEqual(ids("draft"), [])  # unpublished
        latest = [by_id[i]["createdAt"] for i in ids("amp")]
        self.assertEqual(latest, sorted(latest, reverse=True))
        # Every hit of the empty query; ratings travel with the hits.
        reply = self.api("POST", "library_item/search", {"includeAllRevisions": False, "order": "Popular",
                                                         "query": "", "limit": 3, "cursor": "offset-3"})[1]
        self.assertEqual(reply["remainingCount"], 24 - 6)
        self.assertTrue(all("rating" in r for r in reply["results"]))

    def test_bad_requests_are_refused(self):
        good = {"includeAllRevisions": False, "order": "Latest", "query": "", "limit": 5}
        for change in ({"order": "Newest"}, {"limit": 0}, {"cursor": "page-2"}, {"limit": "5"}, {"query": None}):
            self.assertEqual(self.api("POST", "library_item/search", dict(good, **change))[0], 400, change)
        self.assertEqual(self.api("POST", "library_item/search", dict(good, cursor="offset-99"))[1],
                         {"results": [], "remainingCount": 0})


class Signatures(StandinTest):
    def verify(self, signature_base64, record_hash, file_hash, public_pem):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        message = (b"\x04\x20" + bytes.fromhex(record_hash) + b"\x02\x01\x00" + b"\x04\x20" + bytes.fromhex(file_hash))
        self.assertEqual(len(message), 71)
        paths = {name: os.path.join(folder, name) for name in ("message", "signature", "key.pem")}
        with open(paths["message"], "wb") as f:
            f.write(message)
        with open(paths["signature"], "wb") as f:
            f.write(base64.b64decode(signature_base64))
        with open(paths["key.pem"], "w") as f:
            f.write(public_pem)
        result = subprocess.run(["openssl", "dgst", "-sha256", "-verify", paths["key.pem"], "-signature",
                                 paths["signature"], paths["message"]], capture_output=True, text=True)
        return result.stdout.strip()

    def test_fetched_signatures_verify_with_openssl(self):
        need_openssl(self)
        data = b"model bytes"
        file_hash = hashlib.sha256(data).hexdigest()
        mismatched = "ab" * 32  # a record whose hash is not its file's
        seeded = self.standin.control("POST", "seed", {"blob": [
            {"bucketId": "library", "contentType": "application/json", "data": "model bytes"},
            {"bucketId": "library", "contentType": "application/json", "data": "unsigned", "signed": False},
            {"bucketId": "library", "data": "model bytes", "contentHash": mismatched},
        ]})["blob"]
        uploaded = b"uploaded bytes"
        uploaded_hash = hashlib.sha256(uploaded).hexdigest()
        body, content_type = multipart_body(uploaded, uploaded_hash + ".blob")
        self.assertEqual(self.api("POST", "blobs/data/captureUpload/" + uploaded_hash, body,
                                  headers={"Content-Type": content_type})[0], 200)

        key = self.standin.control("GET", "signing-key")
        self.assertEqual(len(key["modulusHex"]), 512)
        reply = self.api("GET", "sync/bulk_fetch",
                         fetch_request(blob=[file_hash, seeded[1]["contentHash"], mismatched, uploaded_hash]))[1]
        blobs = {b["contentHash"]: b for b in reply["blob"]}
        self.assertEqual(self.verify(blobs[file_hash]["signatureData"], file_hash, file_hash, key["publicKeyPem"]),
                         "Verified OK")
        self.assertEqual(self.verify(blobs[uploaded_hash]["signatureData"], uploaded_hash, uploaded_hash,
                                     key["publicKeyPem"]), "Verified OK")
        self.assertEqual(blobs[uploaded_hash]["bucketId"], "captureUpload")
        self.assertNotIn("signatureData", blobs[seeded[1]["contentHash"]])
        self.assertEqual(self.verify(blobs[mismatched]["signatureData"], mismatched, file_hash, key["publicKeyPem"]),
                         "Verified OK")
        self.assertEqual(self.verify(blobs[file_hash]["signatureData"], file_hash, mismatched, key["publicKeyPem"]),
                         "Verification failure")

        self.standin.control("POST", "faults", {"method": "GET", "path": "/api/v1/sync/bulk_fetch",
                                                "dropSignature": True})
        dropped = self.api("GET", "sync/bulk_fetch", fetch_request(blob=[file_hash]))[1]["blob"]
        self.assertEqual(dropped, [{"bucketId": "library", "contentHash": file_hash,
                                    "contentType": "application/json", "sizeBytes": len(data)}])
        self.assertIn("signatureData", self.api("GET", "sync/bulk_fetch", fetch_request(blob=[file_hash]))[1]
                      ["blob"][0])


class Blobs(StandinTest):
    def upload(self, data, bucket="library", content_hash=None, **part):
        content_hash = content_hash or hashlib.sha256(data).hexdigest()
        body, content_type = multipart_body(data, part.pop("filename", content_hash + ".blob"), **part)
        return self.api("POST", "blobs/data/%s/%s" % (bucket, content_hash), body,
                        headers={"Content-Type": content_type})[0]

    def test_head_paths_are_percent_decoded_and_names_are_checked(self):
        data = b"0123456789" * 100
        content_hash = hashlib.sha256(data).hexdigest()
        self.assertEqual(self.api("HEAD", "blobs/data/library/" + content_hash)[0], 404)
        self.assertEqual(self.upload(data), 200)
        for bucket, name in (("library", content_hash), (encode_every_byte("library"), encode_every_byte(content_hash)),
                             ("%6C%69brary", content_hash[:10] + encode_every_byte(content_hash[10:]))):
            status, _, headers = self.api("HEAD", "blobs/data/%s/%s" % (bucket, name))
            self.assertEqual((status, headers["Content-Length"]), (200, "1000"), name)
        self.assertEqual(self.api("HEAD", "blobs/data/captureUpload/" + content_hash)[0], 404)
        for bad in ("..%2Flibrary/" + content_hash, "library/" + content_hash.upper(), "lib%20rary/" + content_hash,
                    "library/" + content_hash[:-1], "library/%ZZ" + content_hash[2:]):
            self.assertEqual(self.api("HEAD", "blobs/data/" + bad)[0], 400, bad)
        self.assertEqual(self.api("HEAD", "blobs/data/library/" + content_hash, token=None)[0], 401)

    def test_an_upload_needs_the_right_part_name_file_name_hash_and_size(self):
        data = b"abc" * 1000
        content_hash = hashlib.sha256(data).hexdigest()
        self.assertEqual(self.upload(data, name="upload"), 400)
        self.assertEqual(self.upload(data, filename="data.blob"), 400)
        self.assertEqual(self.upload(data, content_hash="0" * 64), 400)
        self.assertEqual(self.upload(data[:-1], content_hash=content_hash), 400)
        self.assertEqual(self.api("HEAD", "blobs/data/library/" + content_hash)[0], 404)
        self.assertEqual(self.upload(data), 200)
        self.assertEqual(self.upload(data), 400)  # already held: the client takes this as done
        self.assertEqual(self.upload(b""), 200)  # an empty file is a blob too
        small = self.start("--max-blob-bytes", "10")
        token = small.account()["access_token"]
        body, content_type = multipart_body(b"x" * 11, hashlib.sha256(b"x" * 11).hexdigest() + ".blob")
        self.assertEqual(small.request("POST", "/api/v1/blobs/data/library/" + hashlib.sha256(b"x" * 11).hexdigest(),
                                       body, token, {"Content-Type": content_type})[0], 400)
        big = b"x" * 100000  # refused by its Content-Length, before anything is read
        body, content_type = multipart_body(big, hashlib.sha256(big).hexdigest() + ".blob")
        self.assertEqual(small.request("POST", "/api/v1/blobs/data/library/" + hashlib.sha256(big).hexdigest(),
                                       body, token, {"Content-Type": content_type})[0], 400)
        leftovers = [f for _, _, files in os.walk(os.path.join(self.standin.data, "blobs")) for f in files
                     if f.endswith(".tmp")]
        self.assertEqual(leftovers, [])

    def test_an_upload_with_expect_100_continue_waits_for_the_go_ahead(self):
        data = os.urandom(300000)
        content_hash = hashlib.sha256(data).hexdigest()
        body, content_type = multipart_body(data, content_hash + ".blob")
        with socket.create_connection(("127.0.0.1", self.standin.port), timeout=10) as sock:
            sock.sendall(("POST /api/v1/blobs/data/library/%s HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
                          "Content-Type: %s\r\nContent-Length: %d\r\nExpect: 100-continue\r\n\r\n"
                          % (content_hash, self.token, content_type, len(body))).encode())
            interim = b""
            while b"\r\n\r\n" not in interim:
                interim += sock.recv(1)
            self.assertTrue(interim.startswith(b"HTTP/1.1 100"), interim)
            sock.sendall(body)
            response = http.client.HTTPResponse(sock)
            response.begin()
            self.assertEqual(response.status, 200)
            response.read()
        status, downloaded, headers = self.api("GET", "blobs/data/library/" + content_hash)
        self.assertEqual((status, headers["Content-Length"]), (200, str(len(data))))
        self.assertEqual(downloaded, data)

    def test_downloads_are_gzip_encoded_only_when_asked_for_and_accepted(self):
        data = b"a" * 50000
        content_hash = hashlib.sha256(data).hexdigest()
        self.assertEqual(self.upload(data), 200)
        path = "blobs/data/library/" + content_hash
        self.assertEqual(self.api("GET", path, headers={"Accept-Encoding": "gzip"})[1], data)
        self.standin.control("POST", "options", {"gzipDownloads": True})
        status, body, headers = self.api("GET", path, headers={"Accept-Encoding": "deflate, gzip, zlib"})
        self.assertEqual(headers["Content-Encoding"], "gzip")
        self.assertLess(len(body), len(data))
        self.assertEqual(gzip.decompress(body), data)
        self.assertEqual(self.api("GET", path)[1], data)
        self.assertEqual(self.api("GET", "blobs/data/library/" + "1" * 64)[0], 404)

    def test_a_stand_in_killed_mid_upload_leaves_no_blob_behind(self):
        data = os.urandom(200000)
        content_hash = hashlib.sha256(data).hexdigest()
        body, content_type = multipart_body(data, content_hash + ".blob")
        sock = socket.create_connection(("127.0.0.1", self.standin.port), timeout=10)
        self.addCleanup(sock.close)
        sock.sendall(("POST /api/v1/blobs/data/library/%s HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
                      "Content-Type: %s\r\nContent-Length: %d\r\n\r\n"
                      % (content_hash, self.token, content_type, len(body))).encode() + body[:100000])
        deadline = time.monotonic() + 10
        folder = os.path.join(self.standin.data, "blobs", "library")
        while not (os.path.isdir(folder) and os.listdir(folder)) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(os.listdir(folder), "the upload did not start")
        self.standin.process.kill()
        self.standin.process.wait()
        self.assertFalse(os.path.exists(os.path.join(folder, content_hash + ".blob")))

        # A new stand-in on the same data knows no such blob; a cut upload is refused.
        restarted = self.start("--data", self.standin.data)
        token = restarted.request("POST", "/api/v1/login", {"username": "ann", "password": "secret"})[1]
        self.assertEqual(restarted.request("HEAD", "/api/v1/blobs/data/library/" + content_hash, None,
                                           token["access_token"])[0], 404)


class Jobs(StandinTest):
    def job_in(self, counter=0, **changes):
        job = {"id": new_id(), "versionCounter": counter, "createdBy": self.user["id"],
               "updatedBy": self.user["id"], "createdAt": TIME, "updatedAt": TIME, "parameters": "{}",
               "inputBlobHash": "1" * 64, "state": "PROCESSING", "hidden": False, "cancelled": False}
        job.update(changes)
        return job

    def test_jobs_are_created_listed_fetched_and_updated_with_counter_checks(self):
        job = self.job_in()
        status, created, _ = self.api("POST", "jobs", job)
        self.assertEqual(status, 200)
        self.assertEqual(created, dict(job, versionCounter=1, state="QUEUED"))
        self.assertEqual(self.api("POST", "jobs", job)[0], 409)  # exists
        self.assertEqual(self.api("POST", "jobs", self.job_in(counter=1))[0], 409)
        self.assertEqual(self.api("GET", "jobs/" + job["id"])[1], created)
        self.assertEqual(self.api("GET", "jobs/" + new_id())[0], 404)
        self.assertEqual(self.api("GET", "jobs/not-an-id")[0], 404)

        other = self.standin.account("bob")["access_token"]
        self.assertEqual(self.api("GET", "jobs", token=other)[1], {"jobs": []})
        self.assertEqual(self.api("GET", "jobs/" + job["id"], token=other)[0], 404)
        self.assertEqual(self.api("GET", "jobs")[1], {"jobs": [created]})

        self.assertEqual(self.api("POST", "jobs/" + job["id"], dict(job, versionCounter=0, cancelled=True))[0], 409)
        self.assertEqual(self.api("POST", "jobs/" + new_id(), dict(job, versionCounter=1))[0], 400)
        status, updated, _ = self.api("POST", "jobs/" + job["id"], dict(job, versionCounter=1, cancelled=True))
        self.assertEqual((status, updated["versionCounter"], updated["cancelled"]), (200, 2, True))

        # The backend's own progress, set through the control API, is a change: the counter moves.
        self.standin.control("POST", "jobs/" + job["id"], {"state": "COMPLETE", "progress": 1.0,
                                                           "outputBlobHash": "2" * 64, "estimatedStartSeconds": 0})
        finished = self.api("GET", "jobs/" + job["id"])[1]
        self.assertEqual((finished["state"], finished["progress"], finished["outputBlobHash"],
                          finished["versionCounter"]), ("COMPLETE", 1.0, "2" * 64, 3))
        self.standin.control("POST", "jobs/" + job["id"], {"progress": None})
        self.assertNotIn("progress", self.api("GET", "jobs/" + job["id"])[1])
        self.assertEqual(self.api("POST", "jobs", self.job_in(state="queued"))[0], 400)


class Reports(StandinTest):
    def post(self, report_id, report, filename="analytics_report"):
        body, content_type = multipart_body(json.dumps(report).encode(), filename, content_type="application/json")
        return self.api("POST", "analytics/report/" + report_id, body, headers={"Content-Type": content_type})[0]

    def test_a_report_is_stored_by_id_and_replaced_when_sent_again(self):
        report_id = new_id()
        self.assertEqual(self.post(report_id, {"schemaVersion": 1, "events": [1]}), 200)
        self.assertEqual(self.post(report_id, {"schemaVersion": 1, "events": [2]}), 200)
        stored = self.standin.control("GET", "reports")
        self.assertEqual(list(stored), [report_id])
        self.assertEqual(stored[report_id]["report"], {"schemaVersion": 1, "events": [2]})
        self.assertEqual(stored[report_id]["userId"], self.user["id"])
        self.assertEqual(self.post(new_id(), {"schemaVersion": 2}), 400)
        self.assertEqual(self.post(new_id(), {"schemaVersion": True}), 400)
        self.assertEqual(self.post(new_id(), {"schemaVersion": 1}, filename="report.json"), 400)
        self.assertEqual(self.post("not-an-id", {"schemaVersion": 1}), 400)
        self.assertEqual(len(self.standin.control("GET", "reports")), 1)


class FaultRules(StandinTest):
    def test_a_rule_fires_exactly_its_count(self):
        rule = self.standin.control("POST", "faults", {"method": "GET", "path": "/api/v1/connection_check",
                                                       "count": 2, "status": 503, "body": "busy"})
        self.standin.control("POST", "faults", {"method": "POST", "path": "/api/v1/sync/*", "count": "always",
                                                "status": 409})
        statuses = [self.api("GET", "connection_check")[0] for _ in range(4)]
        self.assertEqual(statuses, [503, 503, 200, 200])
        update = {"libraryItem": [], "libraryItemRevision": [], "userLibraryRoot": []}
        self.assertEqual([self.api("POST", "sync/bulk_update", update)[0] for _ in range(5)], [409] * 5)
        rules = self.standin.control("GET", "faults")["rules"]
        self.assertEqual([(r["id"], r["fired"]) for r in rules], [(rule["id"], 2), (rule["id"] + 1, 5)])
        faulted = [e for e in self.standin.control("GET", "requests")["requests"] if "fault" in e]
        self.assertEqual(len(faulted), 7)
        self.standin.control("DELETE", "faults")
        self.assertEqual(self.api("POST", "sync/bulk_update", update)[0], 200)
        with self.assertRaises(AssertionError):
            self.standin.control("POST", "faults", {"path": "/x", "count": 0})

    def test_body_faults_damage_exactly_what_they_say(self):
        data = bytes(range(256)) * 40
        content_hash = hashlib.sha256(data).hexdigest()
        body, content_type = multipart_body(data, content_hash + ".blob")
        self.api("POST", "blobs/data/library/" + content_hash, body, headers={"Content-Type": content_type})
        path = "/api/v1/blobs/data/library/" + content_hash

        self.standin.control("POST", "faults", {"path": path, "corrupt": "flip", "flipAt": 100})
        flipped = self.api("GET", path[len("/api/v1/"):])[1]
        self.assertEqual(len(flipped), len(data))
        self.assertEqual([i for i in range(len(data)) if flipped[i] != data[i]], [100])
        self.standin.control("POST", "faults", {"path": path, "corrupt": "extra", "extraBytes": 3})
        self.assertEqual(self.api("GET", path[len("/api/v1/"):])[1], data + b"XXX")

        self.standin.control("POST", "faults", {"path": path, "cutAfterBytes": 1000})
        connection = self.standin.connection()
        connection.request("GET", path, headers={"Authorization": "Bearer " + self.token})
        response = connection.getresponse()
        self.assertEqual(response.getheader("Content-Length"), str(len(data)))
        with self.assertRaises(http.client.IncompleteRead) as cut:
            response.read()
        self.assertEqual(len(cut.exception.partial), 1000)
        connection.close()

        self.standin.control("POST", "faults", {"path": path, "stallAfterBytes": 10, "stallMs": 10000})
        connection = self.standin.connection(timeout=3)
        connection.request("GET", path, headers={"Authorization": "Bearer " + self.token})
        response = connection.getresponse()
        self.assertEqual(response.read(10), data[:10])
        with self.assertRaises(socket.timeout):
            response.read(1)
        connection.close()

        self.standin.control("POST", "faults", {"path": "/api/v1/user", "delayMs": 300})
        started = time.monotonic()
        self.assertEqual(self.api("GET", "user")[0], 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)


    def test_a_body_rule_fires_only_for_a_non_empty_list_of_that_name(self):
        user = self.user["id"]
        new_item = item(user)
        new_revision = revision(user, new_item["id"], "Crunch")
        records = {"libraryItem": [new_item], "libraryItemRevision": [new_revision], "userLibraryRoot": []}
        root = {"libraryItem": [], "libraryItemRevision": [],
                "userLibraryRoot": [{"id": user, "versionCounter": 1, "rootItemRevision": new_revision["id"]}]}
        self.standin.control("POST", "faults", {"method": "POST", "path": "/api/v1/sync/bulk_update",
                                                "bodyHas": "userLibraryRoot", "status": 409, "count": 2})
        self.assertEqual(self.api("POST", "sync/bulk_update", records)[0], 200)  # empty list: not fired
        self.assertEqual(self.api("POST", "sync/bulk_update", root)[0], 409)
        self.assertEqual(self.api("POST", "sync/bulk_update", dict(root, userLibraryRoot={"x": 1}))[0], 400)
        self.assertEqual(self.api("POST", "sync/bulk_update", root)[0], 409)
        self.assertEqual(self.api("POST", "sync/bulk_update", root)[0], 200)  # count used up
        logged = [e for e in self.standin.control("GET", "requests")["requests"] if "fault" in e]
        self.assertEqual([e["body"]["userLibraryRoot"][0]["id"] for e in logged], [user, user])
        for bad in ("", 3, None):
            with self.assertRaises(AssertionError):
                self.standin.control("POST", "faults", {"path": "/x", "bodyHas": bad})

    def test_a_cut_reply_to_a_root_write_comes_after_the_write(self):
        user = self.user["id"]
        new_item = item(user)
        new_revision = revision(user, new_item["id"], "Crunch")
        self.api("POST", "sync/bulk_update", {"libraryItem": [new_item], "libraryItemRevision": [new_revision],
                                              "userLibraryRoot": []})
        self.standin.control("POST", "faults", {"method": "POST", "path": "/api/v1/sync/bulk_update",
                                                "bodyHas": "userLibraryRoot", "cutAfterBytes": 0})
        root = {"id": user, "versionCounter": 1, "rootItemRevision": new_revision["id"]}
        connection = self.standin.connection()
        connection.request("POST", "/api/v1/sync/bulk_update",
                           body=json.dumps({"libraryItem": [], "libraryItemRevision": [], "userLibraryRoot": [root]}),
                           headers={"Authorization": "Bearer " + self.token, "Content-Type": "application/json"})
        response = connection.getresponse()
        with self.assertRaises(http.client.IncompleteRead):
            response.read()
        connection.close()
        stored = self.standin.control("GET", "records")["userLibraryRoot"]
        self.assertEqual([(r["versionCounter"], r.get("rootItemRevision")) for r in stored if r["id"] == user],
                         [(2, new_revision["id"])])


class Inspection(StandinTest):
    def test_requests_and_peak_transfers_are_recorded(self):
        self.standin.control("DELETE", "requests")
        self.api("GET", "user", headers={"User-Agent": "GravelumeClient/v2.3.1"})
        self.api("GET", "connection_check", token=None)
        entries = self.standin.control("GET", "requests")["requests"]
        self.assertEqual([(e["method"], e["path"], e["authorization"], e["status"]) for e in entries],
                         [("GET", "/api/v1/user", True, 200), ("GET", "/api/v1/connection_check", False, 200)])
        self.assertEqual(entries[0]["userAgent"], "GravelumeClient/v2.3.1")
        self.assertLessEqual(entries[0]["time"], entries[1]["time"])

        data = b"slow" * 1000
        content_hash = hashlib.sha256(data).hexdigest()
        body, content_type = multipart_body(data, content_hash + ".blob")
        self.api("POST", "blobs/data/library/" + content_hash, body, headers={"Content-Type": content_type})
        self.standin.control("POST", "faults", {"path": "/api/v1/blobs/data/*", "method": "GET", "count": 3,
                                                "delayMs": 1500})
        connections = [self.standin.connection() for _ in range(3)]
        for connection in connections:
            connection.request("GET", "/api/v1/blobs/data/library/" + content_hash,
                               headers={"Authorization": "Bearer " + self.token})
        # A transfer counts from its arrival, so the three delayed ones overlap.
        for connection in connections:
            self.assertEqual(connection.getresponse().read(), data)
            connection.close()
        transfers = self.standin.control("GET", "transfers")
        self.assertEqual(transfers["upload"], {"active": 0, "peak": 1})
        self.assertEqual(transfers["download"], {"active": 0, "peak": 3})
        self.assertEqual(transfers["report"], {"active": 0, "peak": 0})
        self.standin.control("DELETE", "transfers")
        self.assertEqual(self.standin.control("GET", "transfers")["download"], {"active": 0, "peak": 0})


class Tls(unittest.TestCase):
    def test_serves_https_with_the_given_certificate(self):
        need_openssl(self)
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        standin = Standin("--tls-cert", cert, "--tls-key", key)
        self.addCleanup(standin.stop)
        import ssl
        context = ssl.create_default_context(cafile=cert)
        connection = http.client.HTTPSConnection("127.0.0.1", standin.port, context=context, timeout=10)
        connection.request("GET", "/api/v1/connection_check")
        self.assertEqual(json.loads(connection.getresponse().read()), {"status": "ok"})
        connection.close()


class Lifetime(unittest.TestCase):
    def test_the_stand_in_exits_when_its_standard_input_closes(self):
        standin = Standin()
        self.addCleanup(standin.stop)
        self.assertIsNone(standin.process.poll())
        standin.process.stdin.close()
        self.assertEqual(standin.process.wait(5), 0)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", standin.port), timeout=1).close()

    def test_sigterm_stops_it_and_bad_arguments_are_reported(self):
        standin = Standin()
        self.addCleanup(standin.stop)
        standin.process.send_signal(signal.SIGTERM)
        self.assertEqual(standin.process.wait(5), 0)
        with self.assertRaises(RuntimeError) as failed:
            Standin("--host", "0.0.0.0")
        self.assertIn("loopback only", str(failed.exception))


if __name__ == "__main__":
    unittest.main(verbosity=2)
