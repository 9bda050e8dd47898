"""The verbs of the zarnith tool that write database files (checkpoint, compact, export, restore) and
the bytes `info` says a compaction would reclaim.

One run of the engine_demo example leaves a file with a replaced and a deleted row, so a compaction
of it has something to drop.
"""

import fcntl
import json
import os
import struct

import pytest

from file_image import SEG_START, header, manifest_segment, segment, superblock
from demo import run_demo

USAGE = {
    "checkpoint": "FILE",
    "compact": "FILE [--to DEST]",
    "export": "FILE DEST",
    "restore": "SNAPSHOT DEST",
}


def succeed(zarnith_tool, *args):
    done = zarnith_tool(*args)
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    return done.stdout


def dump(zarnith_tool, path):
    return succeed(zarnith_tool, "dump", path)


def info(zarnith_tool, path):
    return json.loads(succeed(zarnith_tool, "info", path, "--json"))


def current_superblock_and_segments(zarnith_tool, path):
    layout = json.loads(succeed(zarnith_tool, "inspect", path, "--json"))
    current = next(slot for slot in layout["superblocks"] if slot["slot"] == layout["current"])
    return current, layout["segments"]


def assert_names_a_checkpoint_at_its_end(zarnith_tool, path, checkpoint_offset):
    """The current superblock names the checkpoint at `checkpoint_offset`, which the log's last
    manifest follows."""
    current, segments = current_superblock_and_segments(zarnith_tool, path)
    checkpoint, manifest = segments[-2:]
    assert (checkpoint["offset"], checkpoint["type"]) == (checkpoint_offset, "Checkpoint")
    assert (manifest["offset"], manifest["type"]) == (current["manifest_offset"], "Manifest")
    assert (current["checkpoint_offset"], current["checkpoint_len"]) == (checkpoint_offset, checkpoint["payload_len"])


def database_without_primary_key():
    """A file whose one collection, "legacy", was created by a catalog record of version 1, which
    has no primary field."""
    name = b"legacy"
    # version 1, CreateCollection, id 1, the name, schema version 1, no fields
    record = struct.pack("<HHII", 1, 1, 1, len(name)) + name + struct.pack("<II", 1, 0)
    log = segment("Catalog", record)
    manifest_at = SEG_START + len(log)
    return header() + superblock(1) + superblock(2, manifest_at) + log + manifest_segment(manifest_at)


def test_help(zarnith_tool):
    top = succeed(zarnith_tool, "--help")
    for verb, operands in USAGE.items():
        assert f"\n  {verb} " in top
        assert succeed(zarnith_tool, verb, "--help").startswith(f"usage: zarnith {verb} {operands}\n\n")


def test_checkpoint_is_loaded_by_the_next_open(demo_db, zarnith_tool):
    rows = dump(zarnith_tool, demo_db)
    old_len = demo_db.stat().st_size
    out = succeed(zarnith_tool, "checkpoint", demo_db)
    assert out == f"checkpoint written: file length {old_len} -> {demo_db.stat().st_size} bytes\n"
    assert_names_a_checkpoint_at_its_end(zarnith_tool, demo_db, old_len)
    assert dump(zarnith_tool, demo_db) == rows
    # Writes after the checkpoint are replayed on top of it.
    assert 'run 2: found 3 rows in "people" and 1 in "devices"\n' in run_demo(demo_db)
    assert succeed(zarnith_tool, "check", demo_db) == "ok\n"


def test_compact_in_place_reclaims_what_info_reported(demo_db, zarnith_tool):
    rows = dump(zarnith_tool, demo_db)
    before = info(zarnith_tool, demo_db)
    old_len, reclaimable = before["file_len"], before["reclaimable_bytes"]
    assert reclaimable > 0
    assert f"file length: {old_len}\nreclaimable by compaction: {reclaimable} bytes\n" in succeed(
        zarnith_tool, "info", demo_db)

    out = succeed(zarnith_tool, "compact", demo_db)
    new_len = demo_db.stat().st_size
    assert out == f"compacted: file length {old_len} -> {new_len} bytes\n"
    assert new_len == old_len - reclaimable
    assert info(zarnith_tool, demo_db) == {**before, "file_len": new_len, "reclaimable_bytes": 0}
    assert dump(zarnith_tool, demo_db) == rows
    assert succeed(zarnith_tool, "check", demo_db) == "ok\n"
    assert sorted(p.name for p in demo_db.parent.iterdir()) == ["demo.zdb", "demo.zdb.writer.lock"]


def test_compact_to_replaces_the_destination_and_leaves_the_source(demo_db, zarnith_tool, tmp_path):
    source = demo_db.read_bytes()
    destination = tmp_path / "compacted.zdb"
    destination.write_bytes(b"x" * 2 * len(source))  # longer than the compacted file: must be cut
    out = succeed(zarnith_tool, "compact", demo_db, "--to", destination)
    assert out == f"compacted into {destination}: file length {len(source)} -> {destination.stat().st_size} bytes\n"
    assert demo_db.read_bytes() == source
    assert destination.stat().st_size == len(source) - info(zarnith_tool, demo_db)["reclaimable_bytes"]
    assert dump(zarnith_tool, destination) == dump(zarnith_tool, demo_db)
    assert info(zarnith_tool, destination)["reclaimable_bytes"] == 0


@pytest.mark.parametrize("destination_exists", [False, True], ids=["new destination", "existing destination"])
def test_export_then_restore(tmp_path, zarnith_tool, destination_exists):
    source = tmp_path / "source.zdb"
    run_demo(source)
    run_demo(source)
    log_end = source.stat().st_size
    snapshot = tmp_path / "snapshot.zdb"
    out = succeed(zarnith_tool, "export", source, snapshot)
    assert out == f"exported {snapshot.stat().st_size} bytes to {snapshot}\n"
    assert snapshot.read_bytes() == source.read_bytes()
    assert_names_a_checkpoint_at_its_end(zarnith_tool, snapshot, log_end)

    destination = tmp_path / "restored.zdb"
    if destination_exists:
        run_demo(destination)  # a database with other rows
    out = succeed(zarnith_tool, "restore", snapshot, destination)
    assert out == f"restored {snapshot.stat().st_size} bytes to {destination}\n"
    assert dump(zarnith_tool, destination) == dump(zarnith_tool, source)
    assert not [p.name for p in tmp_path.iterdir() if p.suffix in (".tmp", ".bak")]


def test_double_dash_ends_the_options_of_export_and_restore(demo_db, zarnith_tool, monkeypatch):
    # Operand names that look like options are taken as operands after "--".
    monkeypatch.chdir(demo_db.parent)
    out = succeed(zarnith_tool, "export", "--", demo_db.name, "--snapshot.zdb")
    assert out.startswith("exported ")
    out = succeed(zarnith_tool, "restore", "--", "--snapshot.zdb", "--restored.zdb")
    assert out.startswith("restored ")
    assert dump(zarnith_tool, demo_db.parent / "--restored.zdb") == dump(zarnith_tool, demo_db)


@pytest.mark.parametrize("args, report", [
    pytest.param(["checkpoint", "{db}"], "checkpoint written: file length {clean_len} -> ", id="checkpoint"),
    pytest.param(["compact", "{db}"], "compacted: file length {clean_len} -> ", id="compact"),
    pytest.param(["export", "{db}", "{snapshot}"], "exported ", id="export"),
])
def test_writable_verbs_say_what_their_open_cut(demo_db, zarnith_tool, args, report):
    clean_len = demo_db.stat().st_size
    with open(demo_db, "ab") as f:
        f.write(segment("TxnBegin", bytes(24))[:40])
    # The open that cuts the tail publishes a fresh 50-byte manifest behind the clean log.
    names = {"db": demo_db, "snapshot": demo_db.parent / "snapshot.zdb", "clean_len": clean_len + 50}
    out = succeed(zarnith_tool, *[a.format(**names) for a in args])
    assert out.startswith("cut 40 bytes (torn_tail)\n" + report.format(**names))
    assert succeed(zarnith_tool, "check", demo_db) == "ok\n"


def test_a_database_that_cannot_be_compacted(tmp_path, zarnith_tool):
    path = tmp_path / "legacy.zdb"
    path.write_bytes(database_without_primary_key())
    error = "schema error: collection 1 has no primary key (upgrade catalog or re-register)"
    assert info(zarnith_tool, path)["reclaimable_bytes"] is None
    assert f"reclaimable by compaction: unknown, cannot compact: {error}\n" in succeed(zarnith_tool, "info", path)
    done = zarnith_tool("compact", path)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", error + "\n")
    assert path.read_bytes() == database_without_primary_key()


@pytest.mark.parametrize("args, status, error", [
    pytest.param(["checkpoint", "{missing}"], 2,
                 "zarnith checkpoint: cannot read {missing}: i/o error: No such file or directory (os error 2)\n",
                 id="checkpoint of a missing file"),
    pytest.param(["compact", "{missing}", "--to", "{new}"], 2,
                 "zarnith compact: cannot read {missing}: i/o error: No such file or directory (os error 2)\n",
                 id="compact of a missing file"),
    pytest.param(["compact", "{db}", "--to"], 2, "zarnith compact: option '--to' needs a value\n",
                 id="compact --to without a value"),
    pytest.param(["compact", "{db}", "--to", "{alias}"], 2,
                 "zarnith compact: {alias} is the database file {db} itself\n", id="compact onto its source"),
    pytest.param(["export", "{db}"], 2, "zarnith export: missing DEST\n", id="export without DEST"),
    pytest.param(["export", "{db}", "{new}", "{new}"], 2, "zarnith export: unexpected argument '{new}'\n",
                 id="export with a third operand"),
    pytest.param(["export", "{db}", "{alias}"], 2, "zarnith export: {alias} is the database file {db} itself\n",
                 id="export onto its source"),
    pytest.param(["restore"], 2, "zarnith restore: missing SNAPSHOT\n", id="restore without operands"),
    pytest.param(["restore", "{missing}", "{db}"], 2,
                 "zarnith restore: cannot read {missing}: i/o error: No such file or directory (os error 2)\n",
                 id="restore of a missing snapshot"),
    pytest.param(["restore", "{not_db}", "{db}"], 2,
                 'zarnith restore: cannot read {not_db}: not a database: format error: bad magic bytes: expected '
                 '"TDB0", got [74, 68, 65, 73]\n',
                 id="restore of a file that is no database"),
    pytest.param(["restore", "{db}", "{dir}"], 1, "cannot write {dir}: i/o error: Is a directory (os error 21)\n",
                 id="restore onto a directory"),
])
def test_refusals_change_nothing(demo_db, zarnith_tool, args, status, error):
    names = {"db": demo_db, "alias": demo_db.parent / "alias.zdb", "missing": demo_db.parent / "missing.zdb",
             "new": demo_db.parent / "new.zdb", "not_db": demo_db.parent / "notes.txt", "dir": demo_db.parent}
    os.link(names["db"], names["alias"])
    names["not_db"].write_text("these are notes, not a database file\n")
    image = demo_db.read_bytes()
    done = zarnith_tool(*[a.format(**names) for a in args])
    assert (done.returncode, done.stdout) == (status, "")
    assert done.stderr.startswith(error.format(**names))
    assert demo_db.read_bytes() == image
    assert not names["missing"].exists() and not names["new"].exists()


def test_a_destination_open_in_another_process_is_not_overwritten(demo_db, zarnith_tool, tmp_path):
    destination = tmp_path / "open.zdb"
    run_demo(destination)
    image = destination.read_bytes()
    snapshot = tmp_path / "snapshot.zdb"
    succeed(zarnith_tool, "export", demo_db, snapshot)
    # What a process reading the destination holds.
    with open(f"{destination}.writer.lock", "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_SH)
        for args in (["compact", demo_db, "--to", destination], ["export", demo_db, destination],
                     ["restore", snapshot, destination]):
            done = zarnith_tool(*args)
            assert (done.returncode, done.stdout, done.stderr) == (
                1, "", f"cannot write {destination}: i/o error: Resource temporarily unavailable (os error 11)\n"), args
    assert destination.read_bytes() == image
