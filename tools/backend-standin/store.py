"""The stand-in's state: one SQLite file and a folder of blob files.

One connection serves every thread, one lock at a time; a stand-in serves
tests, not load, and a single writer keeps every rule simple to state. Record
bodies are kept as the JSON the client sent, next to the columns that the
rules look at.

Blob files live under blobs/<bucket>/<hash>.blob. Paths are built only from
names that passed valid_bucket and valid_hash, and every file is written under
a temporary name and renamed into place, so a stand-in killed mid-write never
leaves a partial blob under its final name.
"""

import contextlib
import datetime
import hashlib
import json
import os
import re
import secrets
import shutil
import sqlite3
import tempfile
import threading
import uuid

_HASH = re.compile(r"^[0-9a-f]{64}$")
_BUCKET = re.compile(r"^[A-Za-z0-9_-]{1,64}$")
_UUID = re.compile(r"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$")

_SCHEMA = """
CREATE TABLE IF NOT EXISTS account (
    id TEXT PRIMARY KEY, username TEXT UNIQUE NOT NULL, salt BLOB NOT NULL, passwordHash BLOB NOT NULL,
    email TEXT NOT NULL, profile TEXT NOT NULL, versionCounter INTEGER NOT NULL,
    createdAt TEXT NOT NULL, updatedAt TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS token (tokenHash TEXT PRIMARY KEY, userId TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS library_item (
    id TEXT PRIMARY KEY, versionCounter INTEGER NOT NULL, createdBy TEXT, record TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS library_item_revision (
    id TEXT PRIMARY KEY, versionCounter INTEGER NOT NULL, createdBy TEXT, record TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS user_library_root (
    id TEXT PRIMARY KEY, versionCounter INTEGER NOT NULL, rootItemRevision TEXT);
CREATE TABLE IF NOT EXISTS blob (
    contentHash TEXT PRIMARY KEY, bucketId TEXT NOT NULL, contentType TEXT NOT NULL,
    sizeBytes INTEGER NOT NULL, signed INTEGER NOT NULL, signature BLOB);
CREATE TABLE IF NOT EXISTS job (id TEXT PRIMARY KEY, owner TEXT NOT NULL, record TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS report (id TEXT PRIMARY KEY, userId TEXT, receivedAt TEXT NOT NULL, report TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS item_stats (item TEXT PRIMARY KEY, rating REAL, popularity INTEGER, trending REAL);
"""

_PBKDF2_ROUNDS = 20000


def valid_hash(text):
    return isinstance(text, str) and _HASH.match(text) is not None


def valid_bucket(text):
    return isinstance(text, str) and _BUCKET.match(text) is not None


def valid_uuid(text):
    return isinstance(text, str) and _UUID.match(text) is not None


def now_text():
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (now.microsecond // 1000)


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


class Conflict(Exception):
    """A version counter that does not match: the request writes nothing."""


class Forbidden(Exception):
    """A record the caller may not change."""


class Missing(Exception):
    """Strict mode: a record needs another that is neither stored nor sent with it."""


class Store:
    def __init__(self, folder):
        self.folder = folder
        self.blob_root = os.path.join(folder, "blobs")
        os.makedirs(self.blob_root, exist_ok=True)
        self.lock = threading.RLock()
        self.db = sqlite3.connect(os.path.join(folder, "standin.db"), check_same_thread=False,
                                  isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.executescript(_SCHEMA)

    @contextlib.contextmanager
    def transaction(self):
        """One IMMEDIATE transaction: everything in it is written, or nothing."""
        with self.lock:
            self.db.execute("BEGIN IMMEDIATE")
            try:
                yield self.db
            except BaseException:
                self.db.execute("ROLLBACK")
                raise
            self.db.execute("COMMIT")

    def query(self, sql, args=()):
        with self.lock:
            return self.db.execute(sql, args).fetchall()

    def reset(self):
        with self.transaction() as db:
            for table in ("account", "token", "library_item", "library_item_revision", "user_library_root",
                          "blob", "job", "report", "item_stats"):
                db.execute("DELETE FROM " + table)
            shutil.rmtree(self.blob_root, ignore_errors=True)
            os.makedirs(self.blob_root, exist_ok=True)

    # ---- accounts and tokens ------------------------------------------------------------

    _PROFILE_KEYS = ("region", "profileName", "profilePicture", "profileMessage",
                     "analyticsPolicyAccepted", "dataRetentionPolicyAccepted")

    def create_account(self, spec):
        """Makes an account with its library root (counter 1, no root revision), or
        without any root record when spec's "libraryRoot" is false: a user the
        backend knows but whose library it has never held."""
        username, password = spec.get("username"), spec.get("password")
        if not isinstance(username, str) or not username or not isinstance(password, str):
            raise ValueError("an account needs a username and a password")
        library_root = spec.get("libraryRoot", True)
        if not isinstance(library_root, bool):
            raise ValueError("libraryRoot must be true or false")
        user_id = spec.get("id") or str(uuid.uuid4())
        if not valid_uuid(user_id):
            raise ValueError("id must be an identifier")
        user_id = user_id.lower()
        email = spec.get("email", username + "@example.com")
        profile = {key: spec[key] for key in self._PROFILE_KEYS if spec.get(key) is not None}
        salt = secrets.token_bytes(16)
        password_hash = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, _PBKDF2_ROUNDS)
        created = now_text()
        with self.transaction() as db:
            if db.execute("SELECT 1 FROM account WHERE username = ? OR id = ?", (username, user_id)).fetchone():
                raise Conflict("account exists: " + username)
            db.execute("INSERT INTO account VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)",
                       (user_id, username, salt, password_hash, email, compact(profile), created, created))
            if library_root:
                db.execute("INSERT OR REPLACE INTO user_library_root VALUES (?, 1, NULL)", (user_id,))
        return user_id

    def check_password(self, username, password):
        """The user id for a correct password, else None."""
        rows = self.query("SELECT id, salt, passwordHash FROM account WHERE username = ?", (username,))
        if not rows:
            return None
        user_id, salt, expected = rows[0]
        given = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, _PBKDF2_ROUNDS)
        return user_id if secrets.compare_digest(given, expected) else None

    def issue_token(self, user_id):
        # Only the token's hash is kept: the data folder holds no usable secret.
        token = secrets.token_urlsafe(32)
        with self.lock:
            self.db.execute("INSERT INTO token VALUES (?, ?)", (hashlib.sha256(token.encode()).hexdigest(), user_id))
        return token

    def user_for_token(self, token):
        rows = self.query("SELECT userId FROM token WHERE tokenHash = ?", (hashlib.sha256(token.encode()).hexdigest(),))
        return rows[0][0] if rows else None

    def account(self, user_id):
        rows = self.query("SELECT id, username, email, profile, versionCounter, createdAt, updatedAt "
                          "FROM account WHERE id = ?", (user_id,))
        if not rows:
            return None
        user_id, username, email, profile, counter, created, updated = rows[0]
        return {"id": user_id, "username": username, "email": email, "profile": json.loads(profile),
                "versionCounter": counter, "createdAt": created, "updatedAt": updated}

    def current_user(self, user_id):
        account = self.account(user_id)
        reply = {"id": account["id"], "username": account["username"], "email": account["email"]}
        reply.update(account["profile"])
        return reply

    def public_info(self, user_id):
        account = self.account(user_id)
        if account is None:
            return None
        reply = {"id": account["id"], "versionCounter": account["versionCounter"], "createdBy": account["id"],
                 "createdAt": account["createdAt"], "updatedBy": account["id"], "updatedAt": account["updatedAt"],
                 "username": account["username"]}
        for key in ("profileName", "profilePicture", "profileMessage"):
            if key in account["profile"]:
                reply[key] = account["profile"][key]
        return reply

    def usernames(self):
        return {user_id: (username, json.loads(profile).get("profileName"))
                for user_id, username, profile in self.query("SELECT id, username, profile FROM account")}

    # ---- library records ------------------------------------------------------------------

    def record(self, table, record_id):
        rows = self.query("SELECT record FROM " + table + " WHERE id = ?", (record_id,))
        return json.loads(rows[0][0]) if rows else None

    def records(self, table):
        return [json.loads(r[0]) for r in self.query("SELECT record FROM " + table + " ORDER BY id")]

    def root(self, user_id):
        rows = self.query("SELECT versionCounter, rootItemRevision FROM user_library_root WHERE id = ?", (user_id,))
        if not rows:
            return None
        reply = {"id": user_id, "versionCounter": rows[0][0]}
        if rows[0][1] is not None:
            reply["rootItemRevision"] = rows[0][1]
        return reply

    def roots(self):
        return [self.root(r[0]) for r in self.query("SELECT id FROM user_library_root ORDER BY id")]

    @staticmethod
    def _put_record(db, table, record):
        db.execute("INSERT OR REPLACE INTO " + table + " VALUES (?, ?, ?, ?)",
                   (record["id"], record["versionCounter"], record.get("createdBy"), compact(record)))

    @staticmethod
    def _put_root(db, root):
        db.execute("INSERT OR REPLACE INTO user_library_root VALUES (?, ?, ?)",
                   (root["id"], root["versionCounter"], root.get("rootItemRevision")))

    def seed(self, items, revisions, roots, stats):
        """Stores records as given, counters included, whoever they belong to."""
        with self.transaction() as db:
            for item in items:
                self._put_record(db, "library_item", item)
            for revision in revisions:
                self._put_record(db, "library_item_revision", revision)
            for root in roots:
                self._put_root(db, root)
            for entry in stats:
                db.execute("INSERT OR REPLACE INTO item_stats VALUES (?, ?, ?, ?)",
                           (entry["item"], entry.get("rating"), entry.get("popularity", 0), entry.get("trending", 0.0)))

    def bulk_update(self, caller, items, revisions, roots, strict=False):
        """Applies an update as one transaction; Conflict, Forbidden or Missing leaves everything as it was.

        Items and revisions with a counter above 0, and every user root, must
        carry the stored counter and are stored with the next one. Items and
        revisions with counter 0 are inserted (stored with 1), or accepted
        unchanged when they equal the stored record apart from the counter:
        the library pushes with 0 and must be able to push again after a
        partial failure.

        Strict, the update is refused with Missing when a record needs one that
        is neither stored nor in the update itself: a revision its item, the
        revisions it references or its data blob (record and file), a user
        root its root revision. A client that sends a record before what it
        needs then fails at once instead of leaving a library that others
        cannot read."""
        with self.transaction() as db:
            if strict:
                missing = self._missing_dependencies(db, items, revisions, roots)
                if missing:
                    shown = missing[:10] + (["and %d more" % (len(missing) - 10)] if len(missing) > 10 else [])
                    raise Missing("; ".join(shown))
            for table, records in (("library_item", items), ("library_item_revision", revisions)):
                for record in records:
                    row = db.execute("SELECT versionCounter, createdBy, record FROM " + table + " WHERE id = ?",
                                     (record["id"],)).fetchone()
                    sent = record["versionCounter"]
                    if sent == 0 and row is None:
                        self._put_record(db, table, dict(record, versionCounter=1))
                        continue
                    if sent == 0:
                        stored = json.loads(row[2])
                        if dict(stored, versionCounter=0) != dict(record, versionCounter=0):
                            raise Conflict("%s %s differs from the stored record" % (table, record["id"]))
                        continue
                    if row is None or row[0] != sent:
                        raise Conflict("%s %s: versionCounter %d is not the stored one" % (table, record["id"], sent))
                    if row[1] is not None and row[1] != caller:
                        raise Forbidden("%s %s belongs to another user" % (table, record["id"]))
                    self._put_record(db, table, dict(record, versionCounter=sent + 1))
            for root in roots:
                if root["id"] != caller:
                    raise Forbidden("userLibraryRoot %s is not the caller's" % root["id"])
                row = db.execute("SELECT versionCounter FROM user_library_root WHERE id = ?", (root["id"],)).fetchone()
                stored = row[0] if row else 0
                if stored != root["versionCounter"]:
                    raise Conflict("userLibraryRoot %s: versionCounter %d is not the stored one"
                                   % (root["id"], root["versionCounter"]))
                self._put_root(db, dict(root, versionCounter=stored + 1))

    def _missing_dependencies(self, db, items, revisions, roots):
        """What the records need and neither the store nor the update holds, in request order."""
        sent = {"library_item": {item["id"].lower() for item in items},
                "library_item_revision": {revision["id"].lower() for revision in revisions}}

        def absent(table, ids):
            return [i for i in ids if i.lower() not in sent[table] and db.execute(
                "SELECT 1 FROM " + table + " WHERE id = ?", (i.lower(),)).fetchone() is None]

        missing = []
        for revision in revisions:
            what = "libraryItemRevision " + revision["id"]
            missing += ["%s needs libraryItem %s" % (what, i) for i in absent("library_item", [revision["item"]])]
            missing += ["%s references missing libraryItemRevision %s" % (what, r)
                        for r in absent("library_item_revision", revision["references"])]
            content_hash = revision["dataHash"]
            record = self.blob_record(content_hash) if valid_hash(content_hash) else None
            if record is None:
                missing.append("%s needs blob %s" % (what, content_hash))
            elif not os.path.exists(self.blob_path(record["bucketId"], content_hash)):
                missing.append("%s needs the file of blob %s" % (what, content_hash))
        for root in roots:
            target = root.get("rootItemRevision")
            if target is not None and absent("library_item_revision", [target]):
                missing.append("userLibraryRoot %s names missing libraryItemRevision %s" % (root["id"], target))
        return missing

    def published_revisions(self):
        """Every published revision with its item's record and stats (None when missing)."""
        rows = self.query("SELECT r.record, i.record, s.rating, s.popularity, s.trending "
                          "FROM library_item_revision r "
                          "LEFT JOIN library_item i ON i.id = json_extract(r.record, '$.item') "
                          "LEFT JOIN item_stats s ON s.item = json_extract(r.record, '$.item') "
                          "WHERE json_extract(r.record, '$.published') = 1")
        return [(json.loads(r), json.loads(i) if i else None, rating, popularity or 0, trending or 0.0)
                for r, i, rating, popularity, trending in rows]

    # ---- blobs -----------------------------------------------------------------------------

    def blob_path(self, bucket, content_hash):
        if not valid_bucket(bucket) or not valid_hash(content_hash):
            raise ValueError("invalid blob name")
        return os.path.join(self.blob_root, bucket, content_hash + ".blob")

    def temp_blob_file(self, bucket):
        """An open temporary file in the bucket's folder, on the same file system as the blob."""
        if not valid_bucket(bucket):
            raise ValueError("invalid bucket")
        folder = os.path.join(self.blob_root, bucket)
        os.makedirs(folder, exist_ok=True)
        return tempfile.NamedTemporaryFile(dir=folder, prefix=".incoming-", suffix=".tmp", delete=False)

    def blob_record(self, content_hash):
        rows = self.query("SELECT contentHash, bucketId, contentType, sizeBytes, signed, signature "
                          "FROM blob WHERE contentHash = ?", (content_hash,))
        if not rows:
            return None
        h, bucket, content_type, size, signed, signature = rows[0]
        return {"contentHash": h, "bucketId": bucket, "contentType": content_type, "sizeBytes": size,
                "signed": bool(signed), "signature": signature}

    def blob_records(self):
        return [self.blob_record(r[0]) for r in self.query("SELECT contentHash FROM blob ORDER BY contentHash")]

    def held_blob(self, bucket, content_hash):
        """The record of a blob held in that bucket, with its file, or None."""
        record = self.blob_record(content_hash)
        if record is None or record["bucketId"] != bucket or not os.path.exists(self.blob_path(bucket, content_hash)):
            return None
        return record

    def add_blob(self, temp_path, bucket, content_hash, content_type, size, signed, signature=None):
        """Moves a finished temporary file into place, then records it."""
        os.replace(temp_path, self.blob_path(bucket, content_hash))
        with self.lock:
            self.db.execute("INSERT OR REPLACE INTO blob VALUES (?, ?, ?, ?, ?, ?)",
                            (content_hash, bucket, content_type, size, 1 if signed else 0, signature))

    def set_blob_signature(self, content_hash, signature):
        with self.lock:
            self.db.execute("UPDATE blob SET signature = ? WHERE contentHash = ?", (signature, content_hash))

    # ---- capture jobs and reports ------------------------------------------------------------

    def job(self, job_id):
        rows = self.query("SELECT owner, record FROM job WHERE id = ?", (job_id,))
        return (rows[0][0], json.loads(rows[0][1])) if rows else (None, None)

    def jobs_of(self, owner):
        rows = self.query("SELECT record FROM job WHERE owner = ?", (owner,))
        jobs = [json.loads(r[0]) for r in rows]
        return sorted(jobs, key=lambda j: (j["createdAt"], j["id"]))

    def all_jobs(self):
        return [dict(json.loads(r[1]), owner=r[0]) for r in self.query("SELECT owner, record FROM job ORDER BY id")]

    def put_job(self, owner, job):
        with self.lock:
            self.db.execute("INSERT OR REPLACE INTO job VALUES (?, ?, ?)", (job["id"], owner, compact(job)))

    def put_report(self, report_id, user_id, report_text):
        with self.lock:
            self.db.execute("INSERT OR REPLACE INTO report VALUES (?, ?, ?, ?)",
                            (report_id, user_id, now_text(), report_text))

    def reports(self):
        return {r[0]: {"userId": r[1], "receivedAt": r[2], "report": json.loads(r[3])}
                for r in self.query("SELECT id, userId, receivedAt, report FROM report ORDER BY id")}
