#!/usr/bin/python3
"""The codec extension from Python's sqlite3 module, as a user's script would use it.

Usage: python_client.py EXTENSION [FOLDER]

Loads EXTENSION on one connection (which makes the codec the default VFS of the process),
then on others: keys a new file, writes rows in one transaction larger than the codec's
write batches, changes the password and the cipher, reads the rows back under the new key,
and checks that the old key is refused and that keying after a read without a key works.
Prints each step; exits 1 on the first failure, 77 when this Python cannot load extensions.
"""

import hashlib
import os
import sqlite3
import sys
import tempfile

SKIP = 77
ROWS = 40
ROW_BYTES = 10000  # 400 KB in one transaction: past the 128 KB a single write may hold


def say(text):
    print(text, flush=True)


def fail(text):
    say("FAILED: " + text)
    sys.exit(1)


def row_bytes(i):
    out = b""
    counter = 0
    while len(out) < ROW_BYTES:
        out += hashlib.sha256(b"%d/%d" % (i, counter)).digest()
        counter += 1
    return out[:ROW_BYTES]


def key_pragma(conn, pragma, key):
    """Runs PRAGMA key or rekey; the clients need one row under a named column."""
    cur = conn.execute("PRAGMA %s='%s'" % (pragma, key))
    names = [d[0] for d in cur.description or []]
    rows = cur.fetchall()
    if names != ["ok"] or rows != [("ok",)]:
        fail("PRAGMA %s gave columns %r and rows %r" % (pragma, names, rows))
    say("PRAGMA %s='%s' -> column %r, rows %r" % (pragma, key, names[0], rows))


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    extension = sys.argv[1]
    if not hasattr(sqlite3.Connection, "enable_load_extension"):
        say("skipped: this Python's sqlite3 module cannot load extensions")
        return SKIP
    if len(sys.argv) > 2:
        return run(extension, sys.argv[2])
    with tempfile.TemporaryDirectory(prefix="imgcodec-py-") as folder:
        return run(extension, folder)


def run(extension, folder):
    path = os.path.join(folder, "python.db")
    if os.path.exists(path):
        os.remove(path)

    loader = sqlite3.connect(":memory:")
    loader.enable_load_extension(True)
    loader.load_extension(extension)
    say("loaded %s into Python %s, SQLite %s" % (os.path.basename(extension),
                                                 sys.version.split()[0], sqlite3.sqlite_version))

    expected = [(i, "row %d" % i, row_bytes(i)) for i in range(1, ROWS + 1)]
    conn = sqlite3.connect(path, isolation_level=None)
    try:
        key_pragma(conn, "key", "aes-256:first password")
    except MemoryError:
        fail("PRAGMA key raised MemoryError (a result column without a name)")
    conn.execute("PRAGMA page_size=4096")
    conn.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, data BLOB)")
    conn.execute("BEGIN")
    conn.executemany("INSERT INTO t VALUES (?, ?, ?)", expected)
    conn.execute("COMMIT")
    say("wrote %d rows of %d bytes in one transaction (page size %d)" %
        (ROWS, ROW_BYTES, conn.execute("PRAGMA page_size").fetchone()[0]))
    key_pragma(conn, "rekey", "aes-ctr-256:second password")
    conn.close()

    with open(path, "rb") as f:
        header = f.read(100)
    if header.startswith(b"SQLite format 3\0"):
        fail("the file starts with SQLite's magic: it is not encrypted")
    if header[20] != 16:
        fail("reserved bytes per page %d, not the 16 of aes-ctr-256" % header[20])
    say("the file is encrypted: salt in place of the magic, 16 reserved bytes per page")

    conn = sqlite3.connect(path, isolation_level=None)
    key_pragma(conn, "key", "aes-ctr-256:second password")
    rows = conn.execute("SELECT id, name, data FROM t ORDER BY id").fetchall()
    if rows != expected:
        fail("read back %d rows that differ from the %d written" % (len(rows), len(expected)))
    check = conn.execute("PRAGMA integrity_check").fetchone()[0]
    if check != "ok":
        fail("integrity_check: " + check)
    conn.close()
    say("reopened under the new key: %d rows as written, integrity_check ok" % len(rows))

    before = open(path, "rb").read()
    conn = sqlite3.connect(path, isolation_level=None)
    try:
        conn.execute("PRAGMA key='aes-256:first password'").fetchall()
        fail("the old key was accepted")
    except sqlite3.DatabaseError as e:
        say("the old key is refused: %s" % e)
    conn.close()
    if open(path, "rb").read() != before:
        fail("trying the old key changed the file")

    # A read before the key fails; the key given afterwards must still apply.
    conn = sqlite3.connect(path, isolation_level=None)
    try:
        conn.execute("SELECT count(*) FROM t").fetchall()
        fail("the file was read without a key")
    except sqlite3.DatabaseError as e:
        say("read without a key: %s" % e)
    key_pragma(conn, "key", "aes-ctr-256:second password")
    count = conn.execute("SELECT count(*) FROM t").fetchone()[0]
    if count != ROWS:
        fail("after the key, %d rows instead of %d" % (count, ROWS))
    conn.close()
    say("the key given after that read applies: %d rows" % count)
    say("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
