"""The schema JSON texts of register_collection: what fields_json and indexes_json accept, and every
message of their readers, raised as ValueError before anything is registered."""

import itertools
import json

import pytest

import zarnith

_names = itertools.count()
ID = {"path": ["id"], "type": "int64"}


@pytest.fixture
def db():
    return zarnith.Database.open_in_memory()


def register(db, fields, indexes=None):
    name = f"c{next(_names)}"
    fields_json = fields if isinstance(fields, str) else json.dumps(fields)
    indexes_json = indexes if indexes is None or isinstance(indexes, str) else json.dumps(indexes)
    db.register_collection(name, fields_json, "id", indexes_json)
    return name


def field_of(type_json, **extra):
    return [ID, {"path": ["v"], "type": type_json, **extra}]


FIELD_ERRORS = [
    ("{}", "fields_json must be a JSON array"),
    ("[1]", "each field must be a JSON object"),
    ([ID, {"type": "bool"}], 'missing "path"'),
    ([ID, {"path": "v", "type": "bool"}], '"path" must be an array of strings'),
    ([ID, {"path": ["v", 1], "type": "bool"}], '"path" must be an array of strings'),
    ([ID, {"path": [], "type": "bool"}], "schema error: invalid field path"),
    ([ID, {"path": ["v", ""], "type": "bool"}], "schema error: invalid field path"),
    ([ID, {"path": ["v"]}], 'missing "type"'),
    (field_of("integer"), 'unknown primitive type "integer"'),
    (field_of(1), '"type" must be a string or object'),
    (field_of({"list": None}), '"type" must be a string or object'),
    (field_of({}), 'unsupported "type" shape'),
    (field_of({"object": "x", "enum": {}}), 'unsupported "type" shape'),
    (field_of({"object": [{"path": ["w"]}]}), 'missing "type"'),
    (field_of({"enum": ["a", 2]}), "enum variant must be a string"),
    (field_of("bool", constraints={}), '"constraints" must be an array'),
    (field_of("bool", constraints=["email"]), "each constraint must be a JSON object"),
    (field_of("string", constraints=[{"email": False}]), "unknown constraint shape"),
    (field_of("int64", constraints=[{"min_i64": 1.5}]), "unknown constraint shape"),
    (field_of("uint64", constraints=[{"min_u64": -1}]), "unknown constraint shape"),
]


@pytest.mark.parametrize("fields, message", FIELD_ERRORS, ids=[m for _, m in FIELD_ERRORS])
def test_fields_json_errors(db, fields, message):
    with pytest.raises(ValueError) as raised:
        register(db, fields)
    assert type(raised.value) is ValueError
    assert str(raised.value) == message
    assert db.collection_names() == []


def test_fields_json_syntax_error_names_line_and_column(db):
    with pytest.raises(ValueError, match="^parse error at line 2, column 1: "):
        register(db, '[\n}')


INDEX_FIELDS = [
    ID,
    {"path": ["email"], "type": "string"},
    {"path": ["tags"], "type": {"list": "string"}},
    {"path": ["kind"], "type": {"enum": ["a", "b"]}},
    {"path": ["addr"], "type": {"optional": {"object": [{"path": ["city"], "type": "string"}]}}},
]


def index(name="e", path=("email",), kind="unique"):
    return {"name": name, "path": list(path), "kind": kind}


INDEX_ERRORS = [
    ('{"name": "e"}', "indexes_json must be a JSON array"),
    (["e"], "each index must be a JSON object"),
    ([{"path": ["email"], "kind": "unique"}], 'index missing "name" or name is not a string'),
    ([index(name=3)], 'index missing "name" or name is not a string'),
    ([index(name=" \t ")], 'index "name" must be non-empty'),
    ([index(name="e"), index(name=" e\u00a0", kind="index")], 'duplicate index name "e"'),
    ([{"name": "e", "kind": "unique"}], 'index missing "path"'),
    ([index(path=("email", 2))], 'index "path" must be an array of strings'),
    ([index(path=())], "schema error: invalid field path"),
    ([index(path=("nope",))], 'index "e" path does not match any field in fields_json'),
    ([index(path=("addr", "zip"))], 'index "e" path does not match any field in fields_json'),
    ([index(path=("tags",))], 'index "e" path must resolve to a scalar field (not list or object root)'),
    ([index(path=("addr",))], 'index "e" path must resolve to a scalar field (not list or object root)'),
    ([{"name": "e", "path": ["email"]}], 'index missing "kind" or kind is not a string'),
    ([index(kind=None)], 'index missing "kind" or kind is not a string'),
    ([index(name='q"', kind="primary")],
     'index "q\\"": kind must be "unique", "index", or "non_unique" (got "primary")'),
]


@pytest.mark.parametrize("indexes, message", INDEX_ERRORS, ids=[m for _, m in INDEX_ERRORS])
def test_indexes_json_errors(db, indexes, message):
    with pytest.raises(ValueError) as raised:
        register(db, INDEX_FIELDS, indexes)
    assert type(raised.value) is ValueError
    assert str(raised.value) == message
    assert db.collection_names() == []


def test_accepted_schema_shapes_behave_as_declared(db):
    fields = [
        ID,
        {"path": ["n"], "type": {"optional": "int64"}, "note": "ignored"},
        {"path": ["kind"], "type": {"enum": ["a", "b"]}},
        {"path": ["email"], "type": "string", "constraints": [{"nonempty": True}, {"max_length": 5}]},
        {"path": ["addr"], "type": {"optional": {"object": [{"path": ["city"], "type": "string"}]}}},
    ]
    indexes = [index(name=" by_email ", kind="unique"), index(name="by_kind", path=("kind",), kind="non_unique"),
               index(name="by_city", path=("addr", "city"), kind="index")]
    name = register(db, fields, indexes)
    db.insert(name, {"id": 1, "n": None, "kind": "a", "email": "x@y", "addr": {"city": "Lyon"}})
    db.insert(name, {"id": 2, "n": 5, "kind": "a", "email": "z@y", "addr": None})
    assert db.get(name, 2) == {"addr": None, "email": "z@y", "id": 2, "kind": "a", "n": 5}
    # The trimmed name is the index; "unique" refuses a second row with the same value.
    with pytest.raises(zarnith.ZarnithSchemaError, match="unique index violation"):
        db.insert(name, {"id": 3, "n": None, "kind": "a", "email": "x@y", "addr": None})
    with pytest.raises(zarnith.ZarnithValidationError):
        db.insert(name, {"id": 3, "n": None, "kind": "a", "email": "toolong", "addr": None})
