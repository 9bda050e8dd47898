"""`zarnith recover`: after it succeeds the read-only verbs accept the file, and `--salvage` cuts a
log at damage that an ordinary recovery refuses, keeping a copy of the file first.

Files come from the engine_demo example program (through ZARNITH_EXAMPLES_DIR); damage is made by
appending or overwriting bytes.
"""

import os
import re
import struct
import subprocess

import pytest

from file_image import segment, superblock
from demo import txn_marker

SLOTS = (32, 4128)


def generations(data):
    return [struct.unpack_from("<Q", data, slot + 8)[0] for slot in SLOTS]


def flip(data, offset):
    return data[:offset] + bytes([data[offset] ^ 0x10]) + data[offset + 1:]


def test_recover_repairs_a_superblock_whose_commit_was_lost(demo_db, zarnith_tool):
    # A power loss kept the new superblock but none of the commit it publishes: nothing to cut, but
    # the current superblock names a manifest past the end of the file.
    data = demo_db.read_bytes()
    gens = generations(data)
    older = SLOTS[0] if gens[0] < gens[1] else SLOTS[1]
    lost = superblock(max(gens) + 1, manifest_offset=len(data) + 200)
    demo_db.write_bytes(data[:older] + lost + data[older + 4096:])
    assert zarnith_tool("info", demo_db).returncode == 1

    done = zarnith_tool("recover", demo_db)
    assert (done.returncode, done.stdout) == (0, "cut 0 bytes\n")
    assert zarnith_tool("info", demo_db).returncode == 0
    assert zarnith_tool("check", demo_db).stdout == "ok\n"


# Tails appended to a clean demo file. Damage is a complete segment header that does not decode
# with data behind it; the commit markers behind it are what the cut loses.
def damaged_header(seg):
    return flip(seg, 14)  # a payload-length byte: the header checksum no longer matches


BEGIN = segment("TxnBegin", txn_marker(7))
COMMIT = segment("TxnCommit", txn_marker(7))
RECORD = segment("Record", b"payload of a row")


@pytest.mark.parametrize("tail, reason, damage_at, error, commits", [
    pytest.param(damaged_header(BEGIN) + RECORD + COMMIT, "torn_tail", 0,
                 "format error: segment header checksum mismatch", 1, id="flipped bit in a TxnBegin header"),
    pytest.param(bytes(len(BEGIN)) + RECORD + COMMIT, "torn_tail", 0,
                 'format error: bad segment magic bytes: expected "TSG0", got [00, 00, 00, 00]', 1,
                 id="first page of a commit lost"),
    pytest.param(BEGIN + damaged_header(RECORD) + COMMIT, "uncommitted_transaction", len(BEGIN),
                 "format error: segment header checksum mismatch", 1, id="damage inside a transaction"),
    pytest.param(damaged_header(BEGIN) + segment("Record", COMMIT), "torn_tail", 0,
                 "format error: segment header checksum mismatch", 0, id="a commit marker stored inside a row"),
    pytest.param(BEGIN + damaged_header(RECORD), "uncommitted_transaction", len(BEGIN),
                 "format error: segment header checksum mismatch", 0, id="damage in a transaction never committed"),
])
def test_salvage_cuts_at_damage_and_keeps_a_backup(demo_db, zarnith_tool, tail, reason, damage_at, error, commits):
    clean_len = demo_db.stat().st_size
    with open(demo_db, "ab") as f:
        f.write(tail)
    damaged = demo_db.read_bytes()

    refused = zarnith_tool("recover", demo_db)
    assert (refused.returncode, refused.stdout, refused.stderr) == (1, "", error + "\n")
    assert demo_db.read_bytes() == damaged

    done = zarnith_tool("recover", demo_db, "--salvage")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:3] == [
        f"cut {len(tail)} bytes ({reason})",
        f"undecodable segment header at offset {clean_len + damage_at}: {error}",
        f"commit markers beyond the cut: {commits}",
    ]
    backup = re.fullmatch(r"backup of the file before the cut: (.*\.salvage\.\d+\.bak)", lines[3]).group(1)
    assert len(lines) == 4
    assert open(backup, "rb").read() == damaged
    # The superblock names a manifest the cut kept, so the file is the clean one again.
    assert demo_db.read_bytes() == damaged[:clean_len]
    assert zarnith_tool("check", demo_db).stdout == "ok\n"


def test_salvage_of_a_sound_file_recovers_as_usual(demo_db, zarnith_tool):
    with open(demo_db, "ab") as f:
        f.write(BEGIN)
    done = zarnith_tool("recover", demo_db, "--salvage")
    assert (done.returncode, done.stdout.splitlines()[0]) == (0, f"cut {len(BEGIN)} bytes (uncommitted_transaction)")
    assert "undecodable" not in done.stdout
    assert zarnith_tool("check", demo_db).stdout == "ok\n"

    again = zarnith_tool("recover", demo_db, "--salvage")
    assert (again.returncode, again.stdout) == (0, "cut 0 bytes\n")
    assert len([p for p in demo_db.parent.iterdir() if ".salvage." in p.name]) == 1


def test_salvage_never_creates_a_file(tmp_path, zarnith_tool):
    missing = tmp_path / "missing.zdb"
    done = zarnith_tool("recover", missing, "--salvage")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "i/o error: No such file or directory (os error 2)\n"
    assert not missing.exists()


def test_recover_removes_leftovers_of_killed_maintenance(demo_db, zarnith_tool):
    # A compaction and a restore killed part-way left their files; names of a live process, of
    # another database and of the salvage backup are kept.
    dead = subprocess.Popen(["true"])  # its pid is that of a process that has ended
    dead.wait()
    name = demo_db.name
    gone = [f"{name}.compact.{dead.pid}.1765580000000000000.tmp", f"{name}.restore.{dead.pid}.1765580000000000001.tmp"]
    kept = [f"{name}.compact.{os.getpid()}.1765580000000000002.tmp", f"other.zdb.compact.{dead.pid}.1.tmp",
            f"{name}.salvage.1765580000000000003.bak"]
    for leftover in gone + kept:
        (demo_db.parent / leftover).write_bytes(b"x")

    done = zarnith_tool("recover", demo_db)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "cut 0 bytes"
    assert sorted(lines[1:]) == sorted(f"removed leftover {leftover}" for leftover in gone)
    assert [leftover for leftover in gone + kept if (demo_db.parent / leftover).exists()] == kept
