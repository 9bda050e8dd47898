"""Database across processes: the writer lock keeps a second process out of an open file, and a
writer killed with SIGKILL loses no acknowledged write and leaves no partial transaction."""

import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import zarnith

FIELDS = json.dumps([{"path": ["id"], "type": "int64"}, {"path": ["payload"], "type": "string"}])


def run_python(source, *args, **options):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(source), *map(str, args)], capture_output=True,
                          text=True, timeout=60, **options)


OPEN_IN_CHILD = """
    import sys, zarnith
    try:
        zarnith.Database.open(sys.argv[1], read_only=sys.argv[2] == "read_only")
        print("opened")
    except OSError as error:
        print(type(error).__name__, error.args)
"""


@pytest.mark.parametrize("mode, refusal", [
    ("writable", "OSError ('database file is locked by another process: Resource temporarily unavailable (os error 11)',)"),
    ("read_only", "OSError ('database is locked by another process',)"),
])
def test_second_process_is_refused_while_the_writer_is_open(tmp_path, mode, refusal):
    path = str(tmp_path / "db.zdb")
    writer = zarnith.Database.open(path)
    done = run_python(OPEN_IN_CHILD, path, mode)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == refusal
    del writer
    assert run_python(OPEN_IN_CHILD, path, mode).stdout.strip() == "opened"


# Inserts rows for ever: single rows, and transactions of three rows; after each commit returns it
# reports the keys it committed on standard output, one line per commit.
WRITER = """
    import os, sys, zarnith
    db = zarnith.Database.open(sys.argv[1])
    n = 0
    while True:
        if n % 2:
            keys = [n * 10]
            db.insert("rows", {"id": keys[0], "payload": "x" * (n % 300)})
        else:
            keys = [n * 10 + k for k in range(3)]
            with db.transaction():
                for key in keys:
                    db.insert("rows", {"id": key, "payload": "y" * (key % 500)})
        os.write(1, (" ".join(map(str, keys)) + "\\n").encode())
        n += 1
"""


@pytest.mark.parametrize("acks_before_kill", [1, 40, 150])
def test_writer_killed_mid_insert_loses_no_acknowledged_row(tmp_path, acks_before_kill):
    path = str(tmp_path / "db.zdb")
    zarnith.Database.open(path).register_collection("rows", FIELDS, "id")
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(WRITER), path], stdout=subprocess.PIPE)
    acknowledged = []
    try:
        while len(acknowledged) < acks_before_kill:
            line = child.stdout.readline()
            assert line, "the writer died on its own"
            acknowledged.append([int(key) for key in line.split()])
    finally:
        os.kill(child.pid, signal.SIGKILL)
        rest = child.stdout.read()
        child.wait()
    acknowledged += [[int(key) for key in line.split()] for line in rest.decode().splitlines()]

    db = zarnith.Database.open(path)
    for keys in acknowledged:
        for key in keys:
            assert db.get("rows", key) is not None, key
    # The commit in flight at the kill is all there or not at all.
    n = len(acknowledged)
    in_flight = [n * 10] if n % 2 else [n * 10 + k for k in range(3)]
    present = [db.get("rows", key) is not None for key in in_flight]
    assert all(present) or not any(present)
    assert db.get("rows", (n + 1) * 10) is None
    expected = {"id": in_flight[-1], "payload": ("x" * (n % 300)) if n % 2 else "y" * (in_flight[-1] % 500)}
    if all(present):
        assert db.get("rows", in_flight[-1]) == expected
