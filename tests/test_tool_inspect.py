import json

import pytest

from file_image import SEG_START, crc32c, header, small_database


def inspect_json(zarnith_tool, path):
    done = zarnith_tool("inspect", path, "--json")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_crc_of_test_helper_matches_check_value():
    assert crc32c(b"123456789") == 0xE3069283


def test_healthy_file(tmp_path, zarnith_tool):
    path = tmp_path / "db"
    path.write_bytes(small_database())
    out = inspect_json(zarnith_tool, path)
    assert list(out) == ["file_len", "header", "superblocks", "current", "current_error", "segments", "scan_error"]
    assert out["file_len"] == path.stat().st_size
    assert out["header"] == {"major": 0, "minor": 6}
    manifest_at = SEG_START + 56 + 37 + 56
    assert out["superblocks"] == [
        {"slot": "A", "generation": 1, "manifest_offset": 0, "manifest_len": 0, "checkpoint_offset": 0,
         "checkpoint_len": 0},
        {"slot": "B", "generation": 2, "manifest_offset": manifest_at, "manifest_len": 18, "checkpoint_offset": 0,
         "checkpoint_len": 0},
    ]
    assert out["current"] == "B" and out["current_error"] is None
    assert [(s["offset"], s["type"], s["payload_len"], s["crc_ok"]) for s in out["segments"]] == [
        (SEG_START, "TxnBegin", 24, True),
        (SEG_START + 56, "Record", 5, True),
        (SEG_START + 93, "TxnCommit", 24, True),
        (manifest_at, "Manifest", 18, True),
    ]
    assert out["scan_error"] is None
    text = zarnith_tool("inspect", path)
    assert text.returncode == 0 and "current: B" in text.stdout


def damaged(kind):
    image = bytearray(small_database())
    if kind == "torn tail":
        return bytes(image[:-7])
    if kind == "flipped payload byte":
        image[SEG_START + 56 + 32] ^= 1
        return bytes(image)
    if kind == "newer slot damaged":
        slot_b = 4128
        image[slot_b + 48] ^= 1
        return bytes(image)
    if kind == "old header":
        return header(minor=7) + bytes(image[32:])
    if kind == "only a header":
        return header()
    raise AssertionError(kind)


@pytest.mark.parametrize(
    "kind, expect",
    [
        ("torn tail", {"segments": 3, "scan_error": "format error: segment payload extends past end of file"}),
        ("flipped payload byte", {"segments": 4, "crc_ok": [True, False, True, True],
                                  "scan_error": "format error: segment payload checksum mismatch"}),
        ("newer slot damaged", {"current": None, "current_error": "format error: superblock checksum mismatch",
                                "slot_b_error": "format error: superblock checksum mismatch"}),
        ("old header", {"header_error": "format error: unsupported format version 0.7"}),
        ("only a header", {"segments": 0, "slot_a_error":
                           "format error: truncated superblock: got 0 bytes, expected 4096"}),
    ],
)
def test_damaged_files_are_described_not_refused(tmp_path, zarnith_tool, kind, expect):
    path = tmp_path / "db"
    path.write_bytes(damaged(kind))
    out = inspect_json(zarnith_tool, path)
    if "segments" in expect:
        assert len(out["segments"]) == expect["segments"]
    if "crc_ok" in expect:
        assert [s["crc_ok"] for s in out["segments"]] == expect["crc_ok"]
    if "scan_error" in expect:
        assert out["scan_error"] == expect["scan_error"]
    if "current" in expect:
        assert out["current"] == expect["current"]
        assert out["current_error"] == expect["current_error"]
    if "slot_b_error" in expect:
        assert out["superblocks"][1] == {"slot": "B", "error": expect["slot_b_error"]}
    if "slot_a_error" in expect:
        assert out["superblocks"][0] == {"slot": "A", "error": expect["slot_a_error"]}
    if "header_error" in expect:
        assert out["header"] == {"error": expect["header_error"]}


def test_inspect_never_writes_or_locks(tmp_path, zarnith_tool):
    path = tmp_path / "db"
    image = damaged("torn tail")
    path.write_bytes(image)
    inspect_json(zarnith_tool, path)
    assert path.read_bytes() == image
    assert not (tmp_path / "db.writer.lock").exists()


def test_unreadable_file_and_usage_errors_exit_2(tmp_path, zarnith_tool):
    missing = zarnith_tool("inspect", tmp_path / "missing")
    assert missing.returncode == 2
    assert "No such file or directory" in missing.stderr
    assert zarnith_tool("inspect").returncode == 2
    assert zarnith_tool("inspect", "a", "b").returncode == 2
    assert zarnith_tool("frobnicate").returncode == 2


def test_help_describes_the_verbs(zarnith_tool):
    top = zarnith_tool("--help")
    assert top.returncode == 0 and "inspect" in top.stdout
    verb = zarnith_tool("inspect", "--help")
    assert verb.returncode == 0 and "--json" in verb.stdout
