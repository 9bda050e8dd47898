"""The engine_demo example program, which writes the files the tool tests work on, and what one run
of it leaves behind. The program is found through ZARNITH_EXAMPLES_DIR; without it the tests that
need a file fail rather than skip, so a misconfigured run cannot pass by testing nothing."""

import base64
import os
import struct
import subprocess
import uuid
from pathlib import Path

import pytest

from file_image import crc32c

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


def engine_demo():
    """The path of the engine_demo program; fails the calling test when it cannot be found."""
    examples_dir = os.environ.get("ZARNITH_EXAMPLES_DIR")
    if not examples_dir:
        pytest.fail("ZARNITH_EXAMPLES_DIR is unset: set it to the build directory that holds engine_demo "
                    "(build/release/examples after a build with -DZARNITH_BUILD_EXAMPLES=ON)", pytrace=False)
    program = Path(examples_dir) / "engine_demo"
    if not (program.is_file() and os.access(program, os.X_OK)):
        pytest.fail(f"ZARNITH_EXAMPLES_DIR={examples_dir} holds no engine_demo program: build with "
                    "-DZARNITH_BUILD_EXAMPLES=ON or point the variable at the directory that holds it", pytrace=False)
    return program


def run_demo(path, *flags):
    done = subprocess.run([str(engine_demo()), str(path), *flags], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def txn_marker(txn_id):
    """A transaction marker payload: version 0, the id, reserved zeros, the CRC of bytes 0..17."""
    head = struct.pack("<HQ", 0, txn_id) + bytes(8)
    return head + struct.pack("<I", crc32c(head)) + bytes(2)
