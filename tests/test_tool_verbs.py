"""The verbs of the zarnith tool that open a database: info, check, recover and dump; and what all
verbs share: how FILE is opened, the command line and the output.

Files come from the engine_demo example program (found through ZARNITH_EXAMPLES_DIR); damaged
files are made from them by appending the bytes a crash can leave behind.
"""

import fcntl
import json
import os
import shutil
import struct
import subprocess

import pytest

from demo import DEVICE_FIELDS, FIRST_RUN_ROWS, PEOPLE_FIELDS, run_demo, txn_marker
from file_image import segment

VERBS = ["info", "check", "recover", "dump"]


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


# What every verb shares: the open of FILE, the command line, and the output.

EVERY_VERB = [
    ["inspect", "{db}"], ["inspect", "{db}", "--json"], ["info", "{db}"], ["info", "{db}", "--json"],
    ["check", "{db}"], ["dump", "{db}"], ["query", "{db}", "SELECT * FROM people"],
    ["query", "{db}", "SELECT * FROM people", "--explain"], ["recover", "{db}"], ["checkpoint", "{db}"],
    ["compact", "{db}"], ["compact", "{db}", "--to", "{dest}"], ["export", "{db}", "{dest}"],
    ["restore", "{db}", "{dest}"],
]


@pytest.fixture(scope="module")
def big_db(tmp_path_factory):
    """Enough runs of the demo that dump, query and inspect print more than one stdio buffer."""
    path = tmp_path_factory.mktemp("big") / "big.zdb"
    for _ in range(12):
        run_demo(path)
    return path


def fill_in(args, **names):
    return [a.format(**names) for a in args]


@pytest.mark.parametrize("args", [*EVERY_VERB, ["help"], ["--help"], ["help", "dump"], ["dump", "--help"]],
                         ids=" ".join)
def test_output_that_cannot_be_written_fails_the_verb(big_db, tmp_path, zarnith_tool, args):
    db = tmp_path / "db.zdb"
    db.write_bytes(big_db.read_bytes())
    with open("/dev/full", "w") as full:
        done = zarnith_tool(*fill_in(args, db=db, dest=tmp_path / "dest.zdb"), stdout=full)
    verb = args[0] if args[0] not in ("help", "--help") else ""
    assert (done.returncode, done.stderr) == (
        1, f"zarnith{' ' if verb else ''}{verb}: cannot write standard output: i/o error: No space left on device "
           "(os error 28)\n")


@pytest.mark.parametrize("closed, args, error", [
    # The database would take the closed descriptor and receive the error text over its header;
    # with standard error closed the error has nowhere to go.
    (2, ["export", "{db}", "{missing}/copy.zdb"], ""),
    (1, ["checkpoint", "{db}"], "zarnith checkpoint: cannot write standard output: i/o error: Bad file descriptor "
                                "(os error 9)\n"),
    (1, ["dump", "{db}"], "zarnith dump: cannot write standard output: i/o error: Bad file descriptor (os error 9)\n"),
])
def test_a_closed_standard_stream_never_reaches_the_database(big_db, tmp_path, zarnith_tool, closed, args, error):
    db = tmp_path / "db.zdb"
    db.write_bytes(big_db.read_bytes())
    done = zarnith_tool(*fill_in(args, db=db, missing=tmp_path / "missing"), preexec_fn=lambda: os.close(closed))
    assert (done.returncode, done.stderr) == (1, error)
    assert db.read_bytes()[:4] == b"TDB0"
    assert zarnith_tool("check", db).stdout == "ok\n"


NOT_DATABASES = {
    "empty": (b"", "empty file, not a database"),
    "notes": (b"these are notes, not a database file\n",
              'not a database: format error: bad magic bytes: expected "TDB0", got [74, 68, 65, 73]'),
    "short": (b"TDB0\0\0\6\0", "not a database: format error: truncated header: got 8 bytes, expected 32"),
    "newer version": (b"TDB0" + struct.pack("<HHIQ", 1, 0, 32, 0) + bytes(12), "format error: unsupported format "
                                                                               "version 1.0"),
}


@pytest.mark.parametrize("file", NOT_DATABASES)
@pytest.mark.parametrize("args", [a for a in EVERY_VERB if a[0] != "inspect"], ids=" ".join)
def test_a_file_that_is_no_database_is_refused_and_left_alone(tmp_path, zarnith_tool, file, args):
    content, reason = NOT_DATABASES[file]
    db = tmp_path / "file.zdb"
    db.write_bytes(content)
    done = zarnith_tool(*fill_in(args, db=db, dest=tmp_path / "dest.zdb"))
    assert (done.returncode, done.stdout, done.stderr) == (2, "", f"zarnith {args[0]}: cannot read {db}: {reason}\n")
    assert db.read_bytes() == content
    assert [p.name for p in tmp_path.iterdir()] == ["file.zdb"]


def can_mount_read_only_tmpfs(directory):
    done = subprocess.run(["unshare", "-m", "sh", "-c", 'mount -t tmpfs tmpfs "$1" && mount -o remount,ro "$1"', "sh",
                           str(directory)], capture_output=True, timeout=60)
    return done.returncode == 0


@pytest.mark.parametrize("lock_file", [False, True], ids=["no lock file", "lock file"])
def test_read_only_verbs_on_a_read_only_file_system(demo_db, tmp_path, zarnith_tool, lock_file):
    mount = tmp_path / "mount"
    mount.mkdir()
    if not can_mount_read_only_tmpfs(mount):
        pytest.skip("cannot mount a read-only file system here (needs unshare and mount)")
    on_mount = mount / "demo.zdb"
    expected = [
        (["dump", on_mount], zarnith_tool("dump", demo_db).stdout),
        (["check", on_mount], "ok\n"),
        (["query", on_mount, "SELECT id FROM people WHERE id < ?", "12"], '{"id":11}\n'),
        (["info", on_mount], zarnith_tool("info", demo_db).stdout),
    ]
    lock_path = demo_db.parent / "demo.zdb.writer.lock"
    if not lock_file:
        lock_path.unlink()
    # In a private mount namespace: copy the database (and its lock file, if any) onto a tmpfs, make
    # it read-only, run the tool.
    script = 'mount -t tmpfs tmpfs "$1" && cp "$2"/demo.zdb* "$1"/ && mount -o remount,ro "$1" && shift 2 && exec "$@"'
    for args, out in expected:
        done = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", mount, demo_db.parent, shutil.which("zarnith"),
                               *map(str, args)], capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stderr, done.stdout) == (0, "", out), args
    assert lock_path.exists() == lock_file


@pytest.mark.parametrize("holder, args, error", [
    ("reader", ["recover", "{db}"], "zarnith recover: cannot open {db} for writing: another process is reading or "
                                    "writing it: i/o error: Resource temporarily unavailable (os error 11)"),
    ("reader", ["export", "{db}", "{dest}"], "zarnith export: cannot open {db} for writing: another process is "
                                             "reading or writing it: i/o error: Resource temporarily unavailable "
                                             "(os error 11)"),
    ("writer", ["checkpoint", "{db}"], "zarnith checkpoint: cannot open {db} for writing: another process is reading "
                                       "or writing it: i/o error: database file is locked by another process: "
                                       "Resource temporarily unavailable (os error 11)"),
    ("writer", ["info", "{db}"], "zarnith info: cannot open {db}: another process is writing it: i/o error: "
                                 "database is locked by another process"),
    ("writer", ["query", "{db}", "SELECT * FROM people"], "zarnith query: cannot open {db}: another process is "
                                                          "writing it: i/o error: database is locked by another "
                                                          "process"),
])
def test_a_lock_held_by_another_process_is_named(demo_db, zarnith_tool, holder, args, error):
    image = demo_db.read_bytes()
    names = {"db": demo_db, "dest": demo_db.parent / "dest.zdb"}
    # What another process holds: a reader a shared lock on the lock file, a writer exclusive locks
    # on both files.
    with open(f"{demo_db}.writer.lock", "a+") as lock_file, open(demo_db, "rb") as db_file:
        if holder == "reader":
            fcntl.flock(lock_file, fcntl.LOCK_SH)
        else:
            fcntl.flock(lock_file, fcntl.LOCK_EX)
            fcntl.flock(db_file, fcntl.LOCK_EX)
        done = zarnith_tool(*fill_in(args, **names))
    assert (done.returncode, done.stdout, done.stderr) == (1, "", error.format(**names) + "\n")
    assert demo_db.read_bytes() == image


def test_help_verb_shows_the_help_of_that_verb(zarnith_tool):
    usage = zarnith_tool("--help").stdout
    assert zarnith_tool("help").stdout == usage
    for verb in ["inspect", "info", "check", "recover", "dump", "query", "checkpoint", "compact", "export", "restore"]:
        done = zarnith_tool("help", verb)
        assert (done.returncode, done.stdout) == (0, zarnith_tool(verb, "--help").stdout)
        assert done.stdout.startswith(f"usage: zarnith {verb} ")
    for args, error in [(["help", "nope"], "zarnith: unknown verb 'nope'\n\nusage: zarnith <verb>"),
                        (["help", "info", "dump"], "zarnith help: unexpected argument 'dump'\n\nusage: zarnith <verb>")]:
        done = zarnith_tool(*args)
        assert (done.returncode, done.stdout) == (2, "") and done.stderr.startswith(error)


def test_double_dash_ends_the_options(demo_db, zarnith_tool):
    odd = demo_db.parent / "--odd.zdb"
    odd.write_bytes(demo_db.read_bytes())
    expected_rows = zarnith_tool("dump", demo_db).stdout
    assert zarnith_tool("dump", "--collection", "people", "--", odd).stdout == \
        zarnith_tool("dump", demo_db, "--collection", "people").stdout
    for args, out in [(["dump", "--", odd], expected_rows),
                      (["inspect", "--json", "--", odd], zarnith_tool("inspect", "--json", demo_db).stdout),
                      (["query", "--", odd, "SELECT id FROM people WHERE id = ?", "11"], '{"id":11}\n')]:
        done = zarnith_tool(*args)
        assert (done.returncode, done.stderr, done.stdout) == (0, "", out), args
    # After "--" a help option is an operand too, and one "--" ends the options: a second is FILE.
    for args, error in [(["info", "--", "--help"], "zarnith info: cannot read --help: i/o error: No such file"),
                        (["info", "--", "--", odd], f"zarnith info: unexpected argument '{odd}'"),
                        (["info", "--", odd, "--json"], "zarnith info: unexpected argument '--json'")]:
        done = zarnith_tool(*args, cwd=demo_db.parent)
        assert (done.returncode, done.stdout) == (2, "") and done.stderr.startswith(error), args
