"""Reference counting: a long loop of mixed calls (successes, engine errors, argument errors,
transactions) leaks neither references to its arguments nor memory."""

import json
import os
import sys
import tracemalloc

import pytest

import zarnith

FIELDS = json.dumps([
    {"path": ["id"], "type": "int64"},
    {"path": ["name"], "type": "string"},
    {"path": ["tags"], "type": {"list": "string"}},
])
CALLS = 100_000


def under_address_sanitizer():
    # Its quarantine keeps freed memory from being reused, so resident size grows by design.
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def expect(error, call, *args):
    try:
        call(*args)
    except error:
        return
    raise AssertionError(f"{call} did not raise {error}")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_mixed_calls_leak_nothing(tmp_path):
    db = zarnith.Database.open_in_memory()
    name = "people"
    db.register_collection(name, FIELDS, "id")
    row = {"id": 10 ** 12, "name": "Ada", "tags": ["a", "b"]}
    key = 10 ** 12
    missing = 10 ** 13
    db.insert(name, row)
    transaction = db.transaction()

    def rolled_back_writes():
        # Writes inside a transaction that is rolled back: they exercise the write path without
        # growing the in-memory database's log, so that its size stays flat.
        transaction.__enter__()
        db.insert(name, row)
        db.delete(name, key)
        transaction.__exit__(KeyError, None, None)

    calls = [
        lambda: db.get(name, key),
        lambda: db.get(name, missing),
        rolled_back_writes,
        db.collection_names,
        db.path,
        lambda: db.recovery_info,
        lambda: db.plan_schema_version(name, FIELDS),
        lambda: expect(zarnith.ZarnithSchemaError, db.get, "nope", key),
        lambda: expect(zarnith.ZarnithTransactionError, transaction.__exit__, None, None, None),
        lambda: expect(TypeError, db.insert, name, [row]),
        lambda: expect(TypeError, db.get, name, "not an int"),
        lambda: expect(ValueError, db.insert, name, {"oops": 1}),
        lambda: expect(ValueError, db.register_collection, "x", "{", "id"),
        lambda: expect(OSError, zarnith.Database.open, str(tmp_path / "missing" / "x.zdb")),
        lambda: zarnith.Database.open_in_memory().transaction(),
    ]

    def run(count):
        for i in range(count):
            calls[i % len(calls)]()

    watched = [db, row, key, missing, name, FIELDS, zarnith.Database, zarnith.ZarnithSchemaError]
    run(10_000)  # warm up: caches, free lists, arenas
    references = [sys.getrefcount(obj) for obj in watched]
    tracemalloc.start()
    try:
        run(1_000)
        traced, resident = tracemalloc.get_traced_memory()[0], resident_bytes()
        run(CALLS)
        traced_growth = tracemalloc.get_traced_memory()[0] - traced
        resident_growth = resident_bytes() - resident
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(obj) for obj in watched] == references
    assert traced_growth < 100_000, traced_growth
    assert resident_growth < 1_000_000 or under_address_sanitizer(), resident_growth
    assert db.get(name, key) == row
