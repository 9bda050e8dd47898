"""Builds database file images byte by byte, independently of the engine, for the tool tests."""

import struct

SEG_START = 8224


def crc32c(data: bytes, crc: int = 0) -> int:
    crc ^= 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def header(major: int = 0, minor: int = 6) -> bytes:
    return b"TDB0" + struct.pack("<HHIQ", major, minor, 32, 0) + bytes(12)


def superblock(generation: int, manifest_offset: int = 0, checkpoint_offset: int = 0, checkpoint_len: int = 0) -> bytes:
    raw = bytearray(4096)
    raw[0:4] = b"TSB0"
    struct.pack_into("<HxxQQI", raw, 4, 1, generation, manifest_offset, 18 if manifest_offset else 0)
    struct.pack_into("<QI", raw, 36, checkpoint_offset, checkpoint_len)
    struct.pack_into("<I", raw, 48, crc32c(bytes(raw[:48])))
    return bytes(raw)


SEGMENT_TYPES = {"Catalog": 1, "Record": 2, "Manifest": 3, "Checkpoint": 4, "Index": 5, "TxnBegin": 6,
                 "TxnCommit": 7, "TxnAbort": 8, "TempSpill": 9}


def segment(type_name: str, payload: bytes) -> bytes:
    head = bytearray(b"TSG0" + struct.pack("<HHIQI", 0, SEGMENT_TYPES[type_name], 32, len(payload), crc32c(payload)))
    head += bytes(4)
    head += struct.pack("<I", crc32c(bytes(head[:28])))
    return bytes(head) + payload


def manifest_segment(start_offset: int) -> bytes:
    return segment("Manifest", struct.pack("<HQQ", 0, start_offset, 50))


def small_database() -> bytes:
    """A file whose slot B (generation 2) publishes one committed record."""
    log = bytearray()
    log += segment("TxnBegin", bytes(24))
    log += segment("Record", b"a row")
    log += segment("TxnCommit", bytes(24))
    manifest_at = SEG_START + len(log)
    log += manifest_segment(manifest_at)
    return header() + superblock(1) + superblock(2, manifest_at) + bytes(log)
