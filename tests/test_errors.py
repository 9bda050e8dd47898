"""The exception classes and how engine errors reach Python: every engine error kind becomes one
class (or OSError) with its display text as the one argument, and the five engine classes carry
`code` and `details`."""

import json

import pytest

import zarnith

ID_FIELD = json.dumps([{"path": ["id"], "type": "int64"},
                       {"path": ["age"], "type": "int64", "constraints": [{"min_i64": 0}]}])


@pytest.mark.parametrize("name, base", [
    ("ZarnithFormatError", ValueError),
    ("ZarnithSchemaError", ValueError),
    ("ZarnithValidationError", ValueError),
    ("ZarnithQueryError", ValueError),
    ("ZarnithTransactionError", RuntimeError),
])
def test_exception_classes(name, base):
    cls = getattr(zarnith, name)
    assert cls.__bases__ == (base,)
    assert f"{cls.__module__}.{cls.__qualname__}" == f"zarnith.{name}"
    assert cls.__doc__ is None
    assert not {"code", "details"} & set(vars(cls))


def test_transaction_error_is_not_a_value_error():
    assert not issubclass(zarnith.ZarnithTransactionError, ValueError)


def raised(call):
    with pytest.raises(Exception) as caught:
        call()
    return caught.value


def nested_transaction(db):
    with db.transaction():
        with db.transaction():
            pass


@pytest.fixture
def db():
    db = zarnith.Database.open_in_memory()
    db.register_collection("people", ID_FIELD, "id")
    return db


def test_engine_errors_carry_text_code_and_details(db, tmp_path):
    garbage = tmp_path / "garbage.zdb"
    garbage.write_bytes(b"XXXX" + bytes(200))
    cases = [
        (lambda: db.insert("nope", {"id": 1}), zarnith.ZarnithSchemaError,
         'schema error: unknown collection name "nope"', "schema",
         {"name": "nope", "variant": "unknown_collection_name"}),
        (lambda: db.insert("people", {"id": 1, "age": -1}), zarnith.ZarnithValidationError,
         "validation error at age: value -1 is below minimum 0", "validation",
         {"message": "value -1 is below minimum 0", "path": "age"}),
        (lambda: zarnith.Database.open(str(garbage)), zarnith.ZarnithFormatError,
         'format error: bad magic bytes: expected "TDB0", got [58, 58, 58, 58]', "format",
         {"got": "[58, 58, 58, 58]", "variant": "bad_magic"}),
        (lambda: nested_transaction(db), zarnith.ZarnithTransactionError,
         "transaction error: nested transactions are not supported", "transaction",
         {"variant": "nested_transaction"}),
    ]
    for call, cls, text, code, details in cases:
        error = raised(call)
        assert type(error) is cls
        assert error.args == (text,)
        assert error.code == code
        assert type(error.details) is dict and error.details == details
        assert list(error.details) == sorted(error.details)


def test_os_errors_are_plain_os_errors(tmp_path):
    error = raised(lambda: zarnith.Database.open(str(tmp_path / "missing" / "x.zdb")))
    assert type(error) is OSError
    assert error.args == ("No such file or directory (os error 2)",)
    assert error.errno is None and error.filename is None
    assert not hasattr(error, "code") and not hasattr(error, "details")


def test_catching_the_builtin_bases_catches_engine_errors(db):
    with pytest.raises(ValueError):
        db.get("nope", 1)
    with pytest.raises(RuntimeError):
        nested_transaction(db)
