"""Value conversion between Python and the engine, through Database.insert, get and the backfills:
what each field type accepts and gives back, and how each refusal reads."""

import datetime
import itertools
import json
import uuid

import pytest

import zarnith

UTC = datetime.timezone.utc
SAMPLE_UUID = uuid.UUID("12345678-9abc-def0-1234-56789abcdef0")
_names = itertools.count()


def register(db, fields, primary="id", **kwargs):
    """Registers a fresh collection with `fields` (field dicts) and returns its name."""
    name = f"c{next(_names)}"
    db.register_collection(name, json.dumps(fields), primary, **kwargs)
    return name


def one_field(db, ftype):
    """A collection with an int64 key "id" and a field "v" of type `ftype`."""
    return register(db, [{"path": ["id"], "type": "int64"}, {"path": ["v"], "type": ftype}])


@pytest.fixture
def db():
    return zarnith.Database.open_in_memory()


class Floaty:
    def __float__(self):
        return 2.25


class Indexy:
    def __index__(self):
        return 7


class MyList(list):
    pass


class MyDict(dict):
    pass


OBJECT_TYPE = {"object": [{"path": ["x"], "type": "int64"}, {"path": ["y"], "type": {"optional": "string"}}]}

ACCEPTED = [
    # (type, value given, value read back)
    ("bool", True, True),
    ("bool", False, False),
    ("int64", -(2**63), -(2**63)),
    ("int64", 2**63 - 1, 2**63 - 1),
    ("int64", True, 1),
    ("int64", Indexy(), 7),
    ("uint64", 2**64 - 1, 2**64 - 1),
    ("uint64", Indexy(), 7),
    ("float64", 1.5, 1.5),
    ("float64", 2, 2.0),
    ("float64", Floaty(), 2.25),
    ("string", "h\u00e9llo \U0001f600", "h\u00e9llo \U0001f600"),
    ("bytes", b"\x00\xff", b"\x00\xff"),
    ("bytes", bytearray(b"ab"), b"ab"),
    ("bytes", [0, 1, 255], b"\x00\x01\xff"),
    ("bytes", (7,), b"\x07"),
    ("uuid", SAMPLE_UUID, SAMPLE_UUID),
    ("uuid", SAMPLE_UUID.bytes, SAMPLE_UUID),
    ("uuid", list(SAMPLE_UUID.bytes), SAMPLE_UUID),
    ("uuid", bytearray(SAMPLE_UUID.bytes), SAMPLE_UUID),
    ("uuid", str(SAMPLE_UUID), SAMPLE_UUID),
    ("uuid", SAMPLE_UUID.hex.upper(), SAMPLE_UUID),
    ("uuid", "urn:uuid:" + str(SAMPLE_UUID), SAMPLE_UUID),
    ("timestamp", 1704067200000000, 1704067200000000),
    ("timestamp", -1, -1),
    ("timestamp", datetime.datetime(2024, 1, 1, tzinfo=UTC), 1704067200000000),
    ("timestamp", datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC), -1),
    ("timestamp", datetime.datetime(2024, 1, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=1))),
     1704067200000000),
    ({"enum": ["on", "off"]}, "off", "off"),
    ({"optional": "int64"}, None, None),
    ({"optional": "int64"}, 3, 3),
    ({"optional": {"optional": "string"}}, None, None),
    ({"list": "int64"}, [3, 1, 2], [3, 1, 2]),
    ({"list": "int64"}, MyList([4]), [4]),
    ({"list": {"optional": "uuid"}}, [None, SAMPLE_UUID.bytes], [None, SAMPLE_UUID]),
    ({"optional": {"list": "string"}}, ["a"], ["a"]),
    (OBJECT_TYPE, {"x": 1, "y": "a"}, {"x": 1, "y": "a"}),
    (OBJECT_TYPE, {"x": 1, "y": None}, {"x": 1, "y": None}),
    (OBJECT_TYPE, MyDict(x=1), {"x": 1, "y": None}),
    ({"list": OBJECT_TYPE}, [{"y": "b", "x": 2}], [{"x": 2, "y": "b"}]),
]


@pytest.mark.parametrize("ftype, given, expected", ACCEPTED, ids=[f"{json.dumps(c[0])}-{i}" for i, c in enumerate(ACCEPTED)])
def test_insert_and_get_convert_each_type(db, ftype, given, expected):
    name = one_field(db, ftype)
    db.insert(name, {"id": 1, "v": given})
    got = db.get(name, 1)["v"]
    assert got == expected
    assert type(got) is type(expected)


def test_naive_datetime_is_local_time(db):
    name = one_field(db, "timestamp")
    naive = datetime.datetime(2024, 1, 1, 12, 30, 0, 250000)
    db.insert(name, {"id": 1, "v": naive})
    assert db.get(name, 1)["v"] == round(naive.timestamp() * 1_000_000)


def test_datetime_rounds_to_whole_microseconds_half_away_from_zero(db):
    class HalfMicros(datetime.datetime):
        def timestamp(self):
            return self.offset_seconds

    name = one_field(db, "timestamp")
    for seconds, micros in [(2.5e-6, 3), (-2.5e-6, -3), (1e300, 2**63 - 1), (-1e300, -(2**63)),
                            (float("nan"), 0)]:
        moment = HalfMicros(2024, 1, 1, tzinfo=UTC)
        moment.offset_seconds = seconds
        db.insert(name, {"id": 1, "v": moment})
        assert db.get(name, 1)["v"] == micros, seconds


REFUSED = [
    # (type, value, exception class, exact message or None where CPython words it)
    ("bool", 1, TypeError, None),
    ("bool", None, TypeError, None),
    ("int64", 2**63, OverflowError, None),
    ("int64", 1.5, TypeError, None),
    ("int64", "1", TypeError, None),
    ("uint64", -1, OverflowError, None),
    ("uint64", 2**64, OverflowError, None),
    ("uint64", 1.0, TypeError, None),
    ("float64", "1.5", TypeError, None),
    ("float64", 10**400, OverflowError, None),
    ("string", b"x", TypeError, None),
    ("string", 5, TypeError, None),
    ("bytes", "abc", TypeError, None),
    ("bytes", 5, TypeError, None),
    ("bytes", [256], OverflowError, None),
    ("bytes", [-1], OverflowError, None),
    ("bytes", ["a"], TypeError, None),
    ("uuid", bytes(15), ValueError, "uuid must be 16 bytes"),
    ("uuid", bytes(17), ValueError, "uuid must be 16 bytes"),
    ("uuid", "not-a-uuid", ValueError, "badly formed hexadecimal UUID string"),
    ("timestamp", "2024-01-01", ValueError, "timestamp field expects int64 (Unix microseconds) or datetime.datetime"),
    ("timestamp", 1.5, ValueError, "timestamp field expects int64 (Unix microseconds) or datetime.datetime"),
    ("timestamp", 2**63, ValueError, "timestamp field expects int64 (Unix microseconds) or datetime.datetime"),
    ("timestamp", datetime.date(2024, 1, 1), ValueError,
     "timestamp field expects int64 (Unix microseconds) or datetime.datetime"),
    ({"enum": ["on"]}, 1, ValueError, "expected string for enum"),
    ({"enum": ["on"]}, None, ValueError, "expected string for enum"),
    ({"optional": "int64"}, "3", TypeError, None),
    ({"list": "int64"}, (1, 2), ValueError, "expected list for list type"),
    ({"list": "int64"}, None, ValueError, "expected list for list type"),
    ({"list": "int64"}, [1, "2"], TypeError, None),
    ({"list": {"list": "bool"}}, [[True], [1]], TypeError, None),
    (OBJECT_TYPE, [("x", 1)], ValueError, "expected dict for object type"),
    (OBJECT_TYPE, {"y": "a"}, ValueError, 'missing object field "x"'),
    (OBJECT_TYPE, {"x": None}, ValueError, 'unexpected None for required field "x"'),
    (OBJECT_TYPE, {"x": 1, "z\n": 2}, ValueError, 'unknown field in object: "z\\n"'),
    (OBJECT_TYPE, {"x": 1, 5: 2}, TypeError, None),
    (OBJECT_TYPE, {"x": "1"}, TypeError, None),
]


@pytest.mark.parametrize("ftype, given, error, message", REFUSED,
                         ids=[f"{json.dumps(c[0])}-{i}" for i, c in enumerate(REFUSED)])
def test_insert_refuses_values_of_the_wrong_form(db, ftype, given, error, message):
    name = one_field(db, ftype)
    with pytest.raises(error) as raised:
        db.insert(name, {"id": 1, "v": given})
    if message is not None:
        assert str(raised.value) == message
    assert db.get(name, 1) is None


def test_flat_row_keys(db):
    name = register(db, [{"path": ["zeta"], "type": "int64"}, {"path": ["alpha"], "type": "string"},
                         {"path": ["id"], "type": "int64"}])
    db.insert(name, {"zeta": 1, "alpha": "a", "id": 9})
    # Rows come back in field-name order, whatever the schema's or the insert's order.
    assert list(db.get(name, 9)) == ["alpha", "id", "zeta"]
    for row, error, message in [
        ({"id": 1, "alpha": "a", "zeta": 1, "nope": 2}, ValueError, 'unknown field "nope"'),
        ({"id": 1, "alpha": "a", "zeta": 1, 3: 2}, TypeError, None),
        # The first problem in the dict's order is the one reported.
        ({"alpha": 5, "other": 1}, TypeError, None),
        ({"other": 1, "alpha": 5}, ValueError, 'unknown field "other"'),
    ]:
        with pytest.raises(error) as raised:
            db.insert(name, row)
        if message is not None:
            assert str(raised.value) == message
    assert db.get(name, 1) is None


NESTED_FIELDS = [
    {"path": ["id"], "type": "int64"},
    {"path": ["addr", "city"], "type": "string"},
    {"path": ["addr", "zip"], "type": {"optional": "string"}},
    {"path": ["addr", "geo", "lat"], "type": {"optional": "float64"}},
    {"path": ["addr", "geo", "lon"], "type": {"optional": "float64"}},
    {"path": ["owner", "name", "first"], "type": "string"},
]


def test_nested_rows_fill_absent_optional_parts_with_none(db):
    name = register(db, NESTED_FIELDS)
    db.insert(name, {"id": 1, "owner": {"name": {"first": "Bo"}},
                     "addr": {"city": "Lyon", "geo": {"lon": 4.8}}})
    assert db.get(name, 1) == {"addr": {"city": "Lyon", "geo": {"lat": None, "lon": 4.8}, "zip": None}, "id": 1,
                               "owner": {"name": {"first": "Bo"}}}
    # A group whose fields are all optional becomes one null when absent; the engine's row check then
    # takes that null for a value at a path no field declares.
    with pytest.raises(zarnith.ZarnithSchemaError, match='^schema error: insert row has unknown field "addr.geo"$'):
        db.insert(name, {"id": 2, "addr": {"city": "Lyon"}, "owner": {"name": {"first": "Ada"}}})


@pytest.mark.parametrize("row, error, message", [
    ({"id": 1, "addr": "Lyon"}, ValueError, "expected dict for nested object"),
    ({"id": 1, "addr": {"city": "Lyon"}, "owner": {"name": None}}, ValueError, "expected dict for nested object"),
    ({"id": 1, "addr": {}}, ValueError, 'missing field "city"'),
    ({"id": 1, "addr": {"city": "Lyon"}, "owner": {}}, ValueError, 'missing field "name"'),
    ({"id": 1, "addr": {"city": "Lyon", "country": "FR"}}, ValueError, 'unknown field in object: "country"'),
    ({"id": 1, "addr": {"city": "Lyon", "geo": {"alt": 1.0}}}, ValueError, 'unknown field in object: "alt"'),
    ({"id": 1, "addr": {"city": "Lyon", 1: 2}}, TypeError, None),
    ({"id": 1, "city": "Lyon"}, ValueError, 'unknown field "city"'),
    ({"id": 1, "addr": {"city": 5}}, TypeError, None),
    ({"id": "1"}, TypeError, None),
], ids=["group not a dict", "deeper group not a dict", "missing leaf", "missing required group", "unknown member",
        "unknown deeper member", "non-str member key", "leaf as top-level key", "leaf of the wrong type",
        "primary key of the wrong type"])
def test_nested_row_refusals(db, row, error, message):
    name = register(db, NESTED_FIELDS)
    with pytest.raises(error) as raised:
        db.insert(name, row)
    if message is not None:
        assert str(raised.value) == message


def test_get_and_delete_convert_the_primary_key(db):
    name = register(db, [{"path": ["key"], "type": "uuid"}, {"path": ["n"], "type": "int64"}], primary="key")
    db.insert(name, {"key": str(SAMPLE_UUID), "n": 1})
    for same_key in [SAMPLE_UUID, SAMPLE_UUID.bytes, str(SAMPLE_UUID)]:
        assert db.get(name, same_key) == {"key": SAMPLE_UUID, "n": 1}
    with pytest.raises(ValueError, match="^uuid must be 16 bytes$"):
        db.get(name, b"short")
    with pytest.raises(ValueError, match="^uuid must be 16 bytes$"):
        db.delete(name, b"short")
    db.delete(name, SAMPLE_UUID.bytes)
    assert db.get(name, SAMPLE_UUID) is None


def test_backfills_convert_the_value_by_the_field_type(db):
    fields = [{"path": ["id"], "type": "int64"}]
    name = register(db, fields)
    db.insert(name, {"id": 1})

    fields.append({"path": ["seen"], "type": "timestamp"})
    db.register_schema_version(name, json.dumps(fields), force=True)
    with pytest.raises(ValueError, match=r"^timestamp field expects int64 \(Unix microseconds\) or datetime.datetime$"):
        db.backfill_top_level_field(name, "seen", "yesterday")
    db.backfill_top_level_field(name, "seen", datetime.datetime(2024, 1, 1, tzinfo=UTC))

    fields.append({"path": ["meta", "tags"], "type": {"list": "string"}})
    db.register_schema_version(name, json.dumps(fields), force=True)
    with pytest.raises(ValueError, match="^expected list for list type$"):
        db.backfill_field_at_path(name, ["meta", "tags"], "a")
    with pytest.raises(TypeError):
        db.backfill_field_at_path(name, ["meta", "tags"], ["a", 1])
    db.backfill_field_at_path(name, ["meta", "tags"], MyList(["a", "b"]))

    assert db.get(name, 1) == {"id": 1, "meta": {"tags": ["a", "b"]}, "seen": 1704067200000000}
