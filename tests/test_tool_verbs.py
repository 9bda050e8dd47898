"""The verbs of the zarnith tool that open a database: info, check, recover and dump.

Files come from the engine_demo example program (found through ZARNITH_EXAMPLES_DIR); damaged
files are made from them by appending the bytes a crash can leave behind.
"""

import base64
import json
import os
import struct
import subprocess
import uuid
from pathlib import Path

import pytest

from file_image import crc32c, segment

EXAMPLES_DIR = os.environ.get("ZARNITH_EXAMPLES_DIR")
if not EXAMPLES_DIR:
    pytest.skip("ZARNITH_EXAMPLES_DIR is unset: set it to the build directory that holds engine_demo",
                allow_module_level=True)

VERBS = ["info", "check", "recover", "dump"]

PEOPLE_FIELDS = [
    {"constraints": [{"min_i64": 1}], "path": ["id"], "type": "int64"},
    {"constraints": [{"nonempty": True}, {"max_length": 100}], "path": ["name"], "type": "string"},
    {"constraints": [{"email": True}], "path": ["email"], "type": "string"},
    {"path": ["city"], "type": {"optional": "string"}},
    {"constraints": [{"max_length": 8}], "path": ["tags"], "type": {"list": "string"}},
    {"path": ["active"], "type": "bool"},
]
DEVICE_FIELDS = [
    {"constraints": [{"regex": "^dev-[0-9]+$"}], "path": ["serial"], "type": "string"},
    {"path": ["kind"], "type": {"enum": ["phone", "sensor"]}},
    {"path": ["owner", "name"], "type": "string"},
    {"constraints": [{"max_u64": 100}], "path": ["owner", "level"], "type": "uint64"},
    {"path": ["key"], "type": "uuid"},
    {"path": ["firmware"], "type": "bytes"},
    {"path": ["seen"], "type": "timestamp"},
    {"path": ["readings"], "type": {"list": "float64"}},
]


def person(pk, name, city, active, team):
    return {"collection": "people", "row": {"active": active, "city": city, "email": f"person{pk}@example.com",
                                            "id": pk, "name": name, "tags": ["staff", f"team-{team}"]}}


# What one run of the demo leaves, in row-map order.
FIRST_RUN_ROWS = [
    person(11, "Ada", "Lyon", True, 2),
    person(12, "Grace", "Paris", False, 0),
    person(14, "Barbara", "Paris", False, 2),
    {"collection": "devices", "row": {
        "firmware": base64.b64encode(bytes([0x00, 0x01, 0xFE, 0xFF])).decode(),
        "key": str(uuid.UUID(bytes=bytes((i * 17 + 1) % 256 for i in range(16)))),
        "kind": "sensor",
        "owner": {"level": 1, "name": "Ada"},
        "readings": [20.5, "NaN", "Infinity", "-Infinity"],
        "seen": 1_700_000_000_000_001,
        "serial": "dev-1",
    }},
]


def run_demo(path, *flags):
    done = subprocess.run([str(Path(EXAMPLES_DIR) / "engine_demo"), str(path), *flags], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture
def demo_db(tmp_path):
    path = tmp_path / "demo.zdb"
    run_demo(path)
    return path


def txn_marker(txn_id):
    """A transaction marker payload: version 0, the id, reserved zeros, the CRC of bytes 0..17."""
    head = struct.pack("<HQ", 0, txn_id) + bytes(8)
    return head + struct.pack("<I", crc32c(head)) + bytes(2)


def test_help_of_every_verb(zarnith_tool):
    top = zarnith_tool("--help")
    assert top.returncode == 0
    for verb in VERBS:
        assert f"\n  {verb} " in top.stdout
        done = zarnith_tool(verb, "--help")
        assert done.returncode == 0 and done.stdout.startswith(f"usage: zarnith {verb} FILE")


def test_info_describes_schema_and_rows(demo_db, zarnith_tool):
    done = zarnith_tool("info", demo_db, "--json")
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert list(out) == ["file_len", "reclaimable_bytes", "format_minor", "collections"]
    assert out["reclaimable_bytes"] > 0
    assert list(out["collections"][0]) == ["id", "name", "schema_version", "primary_field", "fields", "indexes",
                                           "rows"]
    assert out == {
        "file_len": demo_db.stat().st_size,
        "reclaimable_bytes": out["reclaimable_bytes"],
        "format_minor": 6,
        "collections": [
            {"id": 1, "name": "people", "schema_version": 1, "primary_field": "id", "fields": PEOPLE_FIELDS,
             "indexes": [{"kind": "unique", "name": "by_email", "path": ["email"]},
                         {"kind": "index", "name": "by_city", "path": ["city"]}],
             "rows": 3},
            {"id": 2, "name": "devices", "schema_version": 1, "primary_field": "serial", "fields": DEVICE_FIELDS,
             "indexes": [{"kind": "index", "name": "by_owner", "path": ["owner", "name"]}],
             "rows": 1},
        ],
    }
    text = zarnith_tool("info", demo_db)
    assert text.returncode == 0
    assert 'collection 2 "devices"\n  schema version: 1\n  primary field: "serial"\n  rows: 1\n' in text.stdout


def test_dump_prints_every_row_as_a_json_line(demo_db, zarnith_tool):
    done = zarnith_tool("dump", demo_db)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert [json.loads(line) for line in lines] == FIRST_RUN_ROWS
    assert lines[0].startswith('{"collection":"people","row":{"active":true,')

    devices = zarnith_tool("dump", demo_db, "--collection", "devices")
    assert [json.loads(line) for line in devices.stdout.splitlines()] == FIRST_RUN_ROWS[3:]
    unknown = zarnith_tool("dump", demo_db, "--collection=nope")
    assert (unknown.returncode, unknown.stdout) == (1, "")
    assert unknown.stderr == 'schema error: unknown collection name "nope"\n'


def test_rows_survive_a_second_run(demo_db, zarnith_tool):
    assert 'run 2: found 3 rows in "people" and 1 in "devices"\n' in run_demo(demo_db)
    out = json.loads(zarnith_tool("info", demo_db, "--json").stdout)
    assert [c["rows"] for c in out["collections"]] == [6, 2]
    assert [json.loads(line)["row"]["id"] for line in zarnith_tool("dump", demo_db, "--collection", "people")
            .stdout.splitlines()] == [11, 12, 14, 21, 22, 24]
    assert zarnith_tool("check", demo_db).stdout == "ok\n"


@pytest.mark.parametrize("flags, report", [
    pytest.param((), "ok\n", id="healthy"),
    pytest.param(("--plant-stray-index-entries",),
                 'collection "people": index "by_city" does not match its rows\n'
                 'collection "people": the index state holds entries of an undeclared unique index "by_shoe_size"\n',
                 id="stray index entries"),
    # The new unique index cannot be rebuilt (two people live in Paris), so its difference from the
    # never-built index state is not reported a second time.
    pytest.param(("--force-schema-version",),
                 'collection "people" row 14: unique index "one_per_city": schema error: unique index violation\n'
                 'collection "people": 3 rows need a backfill of required field "age"\n',
                 id="forced schema version"),
])
def test_check(tmp_path, zarnith_tool, flags, report):
    path = tmp_path / "demo.zdb"
    run_demo(path, *flags)
    done = zarnith_tool("check", path)
    assert (done.stdout, done.stderr, done.returncode) == (report, "", 0 if report == "ok\n" else 1)


@pytest.mark.parametrize("tail, cut, reason", [
    pytest.param(b"", 0, None, id="clean"),
    pytest.param(segment("TxnBegin", txn_marker(7))[:40], 40, "torn_tail", id="torn segment"),
    pytest.param(segment("TxnBegin", txn_marker(7)), 56, "uncommitted_transaction", id="uncommitted transaction"),
])
def test_unclean_tail_is_refused_strictly_and_cut_by_recover(demo_db, zarnith_tool, tail, cut, reason):
    clean_len = demo_db.stat().st_size
    with open(demo_db, "ab") as f:
        f.write(tail)
    damaged = demo_db.read_bytes()
    if reason:
        refusal = f"format error: unclean log tail (strict open): {reason}; safe truncate end offset {clean_len}\n"
        for verb in ["info", "check", "dump"]:
            done = zarnith_tool(verb, demo_db)
            assert (done.returncode, done.stdout, done.stderr) == (1, "", refusal)
        assert demo_db.read_bytes() == damaged

    done = zarnith_tool("recover", demo_db)
    assert (done.returncode, done.stdout) == (0, f"cut {cut} bytes ({reason})\n" if reason else "cut 0 bytes\n")
    # A cut is followed by a fresh 50-byte manifest, so strict opens accept the recovered file.
    assert demo_db.stat().st_size == clean_len + (50 if cut else 0)
    assert zarnith_tool("check", demo_db).stdout == "ok\n"


@pytest.mark.parametrize("args, error", [
    (["info"], "zarnith info: missing FILE\n"),
    (["info", "{db}", "--bogus"], "zarnith info: unknown option '--bogus'\n"),
    (["info", "{db}", "--json=yes"], "zarnith info: option '--json' takes no value\n"),
    (["info", "{db}", "--json", "--json"], "zarnith info: option '--json' given twice\n"),
    (["check", "{db}", "{db}"], "zarnith check: unexpected argument '{db}'\n"),
    (["dump", "{db}", "--collection"], "zarnith dump: option '--collection' needs a value\n"),
    (["dump", "{dir}"], "zarnith dump: cannot read {dir}: not a regular file\n"),
    (["recover", "{missing}"],
     "zarnith recover: cannot read {missing}: i/o error: No such file or directory (os error 2)\n"),
])
def test_usage_errors_and_unreadable_files_exit_2(demo_db, zarnith_tool, args, error):
    names = {"db": demo_db, "dir": demo_db.parent, "missing": demo_db.parent / "missing.zdb"}
    done = zarnith_tool(*[a.format(**names) for a in args])
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith(error.format(**names))
    assert not names["missing"].exists()
