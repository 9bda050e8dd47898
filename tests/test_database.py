"""Database and Transaction: every method's main path and its errors, the text signatures, and the
TypeErrors of argument parsing, which name their parameter."""

import inspect
import json
import pathlib

import pytest

import zarnith

PEOPLE = json.dumps([
    {"path": ["id"], "type": "int64"},
    {"path": ["name"], "type": "string"},
    {"path": ["city"], "type": {"optional": "string"}},
])
PEOPLE_INDEXES = json.dumps([{"name": "by_name", "path": ["name"], "kind": "index"}])
# PEOPLE with a required field added: a change that needs a migration (a backfill of `age`).
PEOPLE_WITH_AGE = json.dumps(json.loads(PEOPLE) + [{"path": ["age"], "type": "int64"}])
TEAMS = json.dumps([
    {"path": ["code"], "type": "string"},
    {"path": ["lead", "name"], "type": "string"},
    {"path": ["lead", "level"], "type": "uint64"},
])

ADA = {"id": 1, "name": "Ada", "city": "London"}
BOB = {"id": 2, "name": "Bob", "city": None}


def people_db(db):
    db.register_collection("people", PEOPLE, "id", PEOPLE_INDEXES)
    db.insert("people", ADA)
    db.insert("people", BOB)
    return db


@pytest.fixture
def mem():
    return people_db(zarnith.Database.open_in_memory())


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "db.zdb")


@pytest.fixture
def filedb(path):
    return people_db(zarnith.Database.open(path))


@pytest.fixture
def people_file(path):
    """The path of a file holding the people collection, closed."""
    people_db(zarnith.Database.open(path))
    return path


# --- Interface ------------------------------------------------------------------------------------

CLASS_SIGNATURES = {
    "open": "(path, *, read_only=False, recovery=None)",
    "open_in_memory": "()",
    "open_snapshot_bytes": "(data)",
    "open_snapshot": "(path)",
    "restore_snapshot": "(snapshot_path, dest_path)",
}
METHOD_SIGNATURES = {
    "path": "()",
    "register_collection": "(name, fields_json, primary_field, indexes_json=None)",
    "collection_names": "()",
    "collection": "(name)",
    "insert": "(collection_name, row)",
    "delete": "(collection_name, pk)",
    "get": "(collection_name, pk)",
    "register_schema_version": "(collection_name, fields_json, indexes_json=None, force=False)",
    "plan_schema_version": "(collection_name, fields_json, indexes_json=None)",
    "backfill_top_level_field": "(collection_name, field, value)",
    "backfill_field_at_path": "(collection_name, path, value)",
    "rebuild_indexes": "(collection_name)",
    "snapshot_bytes": "()",
    "export_snapshot": "(dest_path)",
    "compact_to": "(dest_path)",
    "compact": "()",
    "checkpoint": "()",
    "transaction": "()",
}


def test_text_signatures(mem):
    for name, signature in CLASS_SIGNATURES.items():
        assert str(inspect.signature(getattr(zarnith.Database, name))) == signature, name
    for name, signature in METHOD_SIGNATURES.items():
        assert str(inspect.signature(getattr(mem, name))) == signature, name
    transaction = mem.transaction()
    assert str(inspect.signature(transaction.__enter__)) == "()"
    assert str(inspect.signature(transaction.__exit__)) == "(exc_type=None, _exc_value=None, _traceback=None)"


def test_every_method_is_covered_by_the_signature_table():
    methods = {name for name in vars(zarnith.Database) if not name.startswith("_")} - {"recovery_info"}
    assert methods == set(CLASS_SIGNATURES) | set(METHOD_SIGNATURES)


D = zarnith.Database


@pytest.mark.parametrize("call, message", [
    (lambda db: D.open(1), "open() argument 'path' must be str, not int"),
    (lambda db: D.open(pathlib.Path("x")), "open() argument 'path' must be str, not PosixPath"),
    (lambda db: D.open("x", read_only=1), "open() argument 'read_only' must be bool, not int"),
    (lambda db: D.open("x", recovery=b"strict"), "open() argument 'recovery' must be str or None, not bytes"),
    (lambda db: D.open("x", True), "open() takes exactly 1 positional argument (2 given)"),
    (lambda db: D.open(), "open() missing required argument 'path' (pos 1)"),
    (lambda db: D.open(path="x", mode="r"), "'mode' is an invalid keyword argument for open()"),
    (lambda db: D.open_snapshot_bytes("x"), "open_snapshot_bytes() argument 'data' must be bytes, not str"),
    (lambda db: D.open_snapshot_bytes(bytearray(3)),
     "open_snapshot_bytes() argument 'data' must be bytes, not bytearray"),
    (lambda db: D.open_snapshot(None), "open_snapshot() argument 'path' must be str, not NoneType"),
    (lambda db: D.restore_snapshot("a", 1), "restore_snapshot() argument 'dest_path' must be str, not int"),
    (lambda db: db.register_collection(1, "[]", "id"), "register_collection() argument 'name' must be str, not int"),
    (lambda db: db.register_collection("c", [], "id"),
     "register_collection() argument 'fields_json' must be str, not list"),
    (lambda db: db.register_collection("c", "[]", None),
     "register_collection() argument 'primary_field' must be str, not NoneType"),
    (lambda db: db.register_collection("c", "[]", "id", []),
     "register_collection() argument 'indexes_json' must be str or None, not list"),
    (lambda db: db.insert("people", [1]), "insert() argument 'row' must be dict, not list"),
    (lambda db: db.insert(collection_name=1, row={}), "insert() argument 'collection_name' must be str, not int"),
    (lambda db: db.insert("people", {}, row={}), "argument for insert() given by name ('row') and position (2)"),
    (lambda db: db.insert("people"), "insert() missing required argument 'row' (pos 2)"),
    (lambda db: db.get(1, 1), "get() argument 'collection_name' must be str, not int"),
    (lambda db: db.delete(b"people", 1), "delete() argument 'collection_name' must be str, not bytes"),
    (lambda db: db.register_schema_version("people", PEOPLE, force=1),
     "register_schema_version() argument 'force' must be bool, not int"),
    (lambda db: db.plan_schema_version("people", None),
     "plan_schema_version() argument 'fields_json' must be str, not NoneType"),
    (lambda db: db.backfill_top_level_field("people", 1, 0),
     "backfill_top_level_field() argument 'field' must be str, not int"),
    (lambda db: db.backfill_field_at_path("people", "lead.name", 0),
     "backfill_field_at_path() argument 'path' must be a sequence of str, not str"),
    (lambda db: db.backfill_field_at_path("people", ["lead", 1], 0),
     "backfill_field_at_path() argument 'path' must be a sequence of str, not list"),
    (lambda db: db.rebuild_indexes(None), "rebuild_indexes() argument 'collection_name' must be str, not NoneType"),
    (lambda db: db.export_snapshot(pathlib.Path("x")),
     "export_snapshot() argument 'dest_path' must be str, not PosixPath"),
    (lambda db: db.compact_to(3), "compact_to() argument 'dest_path' must be str, not int"),
    (lambda db: db.transaction().__exit__(None, None, None, None),
     "__exit__() takes at most 3 positional arguments (4 given)"),
])
def test_argument_type_errors_name_the_parameter(mem, call, message):
    with pytest.raises(TypeError) as caught:
        call(mem)
    assert str(caught.value) == message


def test_methods_without_parameters_refuse_arguments(mem):
    with pytest.raises(TypeError, match="takes no arguments"):
        mem.path(1)


# --- Opening and the file -----------------------------------------------------------------------

def test_open_insert_reopen(path):
    db = zarnith.Database.open(path)
    assert db.path() == path
    assert db.recovery_info == {"truncated_bytes": 0, "truncate_reason": None}
    people_db(db)
    del db
    again = zarnith.Database.open(path)
    assert again.get("people", 1) == ADA
    assert again.collection_names() == ["people"]


def test_read_only_open_reads_and_cannot_write(people_file):
    db = zarnith.Database.open(people_file, read_only=True)
    assert db.get("people", 2) == BOB
    with pytest.raises(OSError):  # the file is open without write access
        db.insert("people", {"id": 3, "name": "Cy", "city": None})


def test_read_only_open_beside_the_writer_follows_it(people_file):
    writer = zarnith.Database.open(people_file)
    follower = zarnith.Database.open(people_file, read_only=True)
    writer.insert("people", {"id": 3, "name": "Cy", "city": None})
    assert follower.get("people", 3) == {"id": 3, "name": "Cy", "city": None}
    with pytest.raises(OSError) as caught:
        follower.delete("people", 3)
    assert caught.value.args == ("database opened read-only",)


def test_second_writable_open_in_one_process_is_refused(filedb, path):
    with pytest.raises(OSError, match="already open"):
        zarnith.Database.open(path)


@pytest.mark.parametrize("recovery", ["Strict", "auto-truncate", ""])
def test_unknown_recovery_word(path, recovery):
    with pytest.raises(ValueError) as caught:
        zarnith.Database.open(path, recovery=recovery)
    assert str(caught.value) == f"recovery must be 'strict' or 'auto_truncate', got \"{recovery}\""


def test_recovery_info_reports_a_cut_tail(people_file):
    path = people_file
    with open(path, "ab") as file:
        file.write(b"\x01" * 10)  # a torn segment header
    with pytest.raises(zarnith.ZarnithFormatError, match="unclean log tail"):
        zarnith.Database.open(path, recovery="strict")
    with pytest.raises(zarnith.ZarnithFormatError, match="unclean log tail"):
        zarnith.Database.open(path, read_only=True)  # strict unless told otherwise
    db = zarnith.Database.open(path)
    assert db.recovery_info == {"truncated_bytes": 10, "truncate_reason": "torn_tail"}
    assert db.get("people", 1) == ADA


def test_in_memory_database(mem):
    assert mem.path() == ":memory:"
    assert mem.recovery_info == {"truncated_bytes": 0, "truncate_reason": None}


# --- Collections and rows -----------------------------------------------------------------------

def test_register_collection(mem):
    teams = mem.register_collection("teams", TEAMS, "code", "  \n ")
    people_id = mem.register_collection("others", PEOPLE, "id")
    assert teams[1] == 1 and people_id[1] == 1
    assert teams[0] != people_id[0]
    assert all(type(n) is int for n in teams + people_id)
    assert mem.collection_names() == ["others", "people", "teams"]
    with pytest.raises(zarnith.ZarnithSchemaError) as caught:
        mem.register_collection("teams", TEAMS, "code")
    assert caught.value.details["variant"] == "duplicate_collection_name"


@pytest.mark.parametrize("fields_json, indexes_json, message", [
    ("{}", None, "fields_json must be a JSON array"),
    (PEOPLE, "{}", "indexes_json must be a JSON array"),
    (PEOPLE, json.dumps([{"name": "x", "path": ["nope"], "kind": "index"}]),
     'index "x" path does not match any field in fields_json'),
])
def test_bad_schema_json_is_a_value_error(mem, fields_json, indexes_json, message):
    for call in (lambda: mem.register_collection("c", fields_json, "id", indexes_json),
                 lambda: mem.register_schema_version("people", fields_json, indexes_json),
                 lambda: mem.plan_schema_version("people", fields_json, indexes_json)):
        with pytest.raises(ValueError) as caught:
            call()
        assert type(caught.value) is ValueError and str(caught.value) == message


def test_insert_get_delete(mem):
    assert mem.get("people", 1) == ADA
    assert mem.get("people", 3) is None
    mem.insert("people", {"id": 1, "name": "Ada L.", "city": None})  # replaces by primary key
    assert mem.get("people", 1) == {"id": 1, "name": "Ada L.", "city": None}
    mem.delete("people", 1)
    assert mem.get("people", 1) is None
    mem.delete("people", 1)  # deleting a missing key is no error


def test_insert_accepts_a_dict_subclass(mem):
    class Row(dict):
        pass

    mem.insert("people", Row(id=5, name="Eve", city=None))
    assert mem.get("people", 5) == {"id": 5, "name": "Eve", "city": None}


@pytest.mark.parametrize("call, error, message", [
    (lambda db: db.insert("people", {"id": 3, "name": "Cy", "oops": 1}), ValueError, 'unknown field "oops"'),
    (lambda db: db.insert("people", {"id": 3, "name": 4, "city": None}), TypeError, None),
    (lambda db: db.insert("people", {"id": 3, "city": None}), zarnith.ZarnithValidationError,
     "validation error at name: missing field"),
    (lambda db: db.get("people", "1"), TypeError, None),
    (lambda db: db.delete("people", 2 ** 64), OverflowError, None),
    (lambda db: db.get("nope", 1), zarnith.ZarnithSchemaError, 'schema error: unknown collection name "nope"'),
    (lambda db: db.delete("nope", 1), zarnith.ZarnithSchemaError, 'schema error: unknown collection name "nope"'),
])
def test_row_errors(mem, call, error, message):
    with pytest.raises(error) as caught:
        call(mem)
    if message is not None:
        assert str(caught.value) == message
    assert mem.get("people", 3) is None and mem.get("people", 2) == BOB


def test_nested_fields(mem):
    mem.register_collection("teams", TEAMS, "code")
    mem.insert("teams", {"code": "a", "lead": {"name": "Ada", "level": 3}})
    assert mem.get("teams", "a") == {"code": "a", "lead": {"level": 3, "name": "Ada"}}


# --- Schema versions ----------------------------------------------------------------------------

def test_plan_schema_version(mem):
    assert mem.plan_schema_version("people", PEOPLE, PEOPLE_INDEXES) == {"change": "safe", "steps": []}
    plan = mem.plan_schema_version("people", PEOPLE_WITH_AGE)
    assert list(plan) == ["change", "reason", "steps"]
    assert plan["change"] == "needs_migration" and isinstance(plan["reason"], str) and plan["reason"]
    assert plan["steps"] == ["backfill_top_level_field:age"]
    breaking = mem.plan_schema_version("people", json.dumps([{"path": ["id"], "type": "string"}]))
    assert breaking["change"] == "breaking" and breaking["reason"]


def test_register_schema_version_and_backfill(mem):
    with pytest.raises(zarnith.ZarnithSchemaError):
        mem.register_schema_version("people", PEOPLE_WITH_AGE)
    assert mem.register_schema_version("people", PEOPLE_WITH_AGE, force=True) == 2
    mem.backfill_top_level_field("people", "age", 30)
    assert mem.get("people", 1) == dict(ADA, age=30)
    # A safe version without indexes: None and a blank text both mean none.
    assert mem.register_schema_version("people", PEOPLE_WITH_AGE, None) == 3
    assert mem.register_schema_version("people", PEOPLE_WITH_AGE, " ") == 4
    assert mem.register_schema_version("people", PEOPLE_WITH_AGE, PEOPLE_INDEXES) == 5
    mem.rebuild_indexes("people")
    with pytest.raises(ValueError) as caught:
        mem.backfill_top_level_field("people", "nope", 1)
    assert str(caught.value) == 'unknown field "nope"'
    with pytest.raises(zarnith.ZarnithSchemaError):
        mem.rebuild_indexes("nope")


def test_backfill_field_at_path(mem):
    lead_name_only = json.dumps([field for field in json.loads(TEAMS) if field["path"] != ["lead", "level"]])
    mem.register_collection("teams", lead_name_only, "code")
    mem.insert("teams", {"code": "a", "lead": {"name": "Ada"}})
    assert mem.plan_schema_version("teams", TEAMS)["steps"] == ["backfill_field_at_path:lead.level"]
    mem.register_schema_version("teams", TEAMS, force=True)
    mem.backfill_field_at_path("teams", ("lead", "level"), 7)
    assert mem.get("teams", "a") == {"code": "a", "lead": {"level": 7, "name": "Ada"}}
    with pytest.raises(ValueError) as caught:
        mem.backfill_field_at_path("teams", ["lead", 'n"x'], 1)
    assert str(caught.value) == 'unknown field path ["lead", "n\\"x"]'
    with pytest.raises(ValueError) as caught:
        mem.backfill_field_at_path("teams", [], 1)
    assert str(caught.value) == "unknown field path []"


# --- Snapshots and maintenance ------------------------------------------------------------------

def test_snapshot_bytes_give_an_independent_copy(mem):
    copy = zarnith.Database.open_snapshot_bytes(mem.snapshot_bytes())
    copy.insert("people", {"id": 3, "name": "Cy", "city": None})
    mem.delete("people", 1)
    assert copy.get("people", 1) == ADA and mem.get("people", 3) is None


def test_file_only_and_memory_only_operations(mem, filedb, tmp_path):
    cases = [
        (filedb.snapshot_bytes, "snapshot_bytes is only supported for in-memory databases"),
        (mem.compact, "compact_in_place is only supported for file-backed databases"),
        (lambda: mem.compact_to(str(tmp_path / "c.zdb")), "compact_to is only supported for file-backed databases"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as caught:
            call()
        assert type(caught.value) is ValueError and str(caught.value) == message


@pytest.mark.parametrize("source", ["mem", "filedb"])
def test_export_and_open_snapshot(source, request, tmp_path):
    db = request.getfixturevalue(source)
    dest = str(tmp_path / "export.zdb")
    db.export_snapshot(dest)
    snapshot = zarnith.Database.open_snapshot(dest)
    assert snapshot.path() == ":memory:"
    assert snapshot.get("people", 1) == ADA
    before = pathlib.Path(dest).read_bytes()
    snapshot.insert("people", {"id": 3, "name": "Cy", "city": None})
    assert pathlib.Path(dest).read_bytes() == before  # writes stay in memory
    assert zarnith.Database.open(dest).get("people", 2) == BOB


def test_export_to_a_missing_directory_is_an_os_error(mem, tmp_path):
    with pytest.raises(OSError) as caught:
        mem.export_snapshot(str(tmp_path / "missing" / "x.zdb"))
    assert caught.value.args == ("No such file or directory (os error 2)",)
    with pytest.raises(OSError):
        zarnith.Database.open_snapshot(str(tmp_path / "missing.zdb"))


def test_compact_compact_to_checkpoint(people_file, tmp_path):
    path = people_file
    filedb = zarnith.Database.open(path)
    for n in range(3, 50):
        filedb.insert("people", {"id": n, "name": f"p{n}", "city": None})
        filedb.delete("people", n)
    filedb.checkpoint()
    copy = str(tmp_path / "copy.zdb")
    filedb.compact_to(copy)
    size = pathlib.Path(path).stat().st_size
    assert pathlib.Path(copy).stat().st_size < size
    filedb.compact()
    assert pathlib.Path(path).stat().st_size < size
    assert filedb.get("people", 1) == ADA
    del filedb
    assert zarnith.Database.open(copy).get("people", 2) == BOB
    assert zarnith.Database.open(path).get("people", 2) == BOB


def test_checkpoint_in_memory(mem):
    mem.checkpoint()
    assert zarnith.Database.open_snapshot_bytes(mem.snapshot_bytes()).get("people", 1) == ADA


def test_restore_snapshot(people_file, tmp_path):
    path = people_file
    filedb = zarnith.Database.open(path)
    snapshot = str(tmp_path / "snap.zdb")
    filedb.export_snapshot(snapshot)
    filedb.delete("people", 1)
    del filedb
    assert zarnith.Database.restore_snapshot(snapshot, path) is None
    assert zarnith.Database.open(path).get("people", 1) == ADA
    with pytest.raises(OSError):
        zarnith.Database.restore_snapshot(str(tmp_path / "missing.zdb"), path)


# --- Transactions -------------------------------------------------------------------------------

CY = {"id": 3, "name": "Cy", "city": None}


def test_transaction_commits_at_the_end_of_the_block(people_file):
    path = people_file
    filedb = zarnith.Database.open(path)
    with filedb.transaction() as bound:
        assert bound is None
        filedb.insert("people", CY)
        filedb.delete("people", 1)
        assert filedb.get("people", 3) == CY  # the transaction sees its own writes
    del filedb
    db = zarnith.Database.open(path)
    assert db.get("people", 3) == CY and db.get("people", 1) is None


def test_transaction_rolls_back_when_the_block_raises(mem):
    with pytest.raises(KeyError):
        with mem.transaction():
            mem.insert("people", CY)
            raise KeyError("boom")
    assert mem.get("people", 3) is None


def test_exit_returns_false_and_reentering_begins_anew(mem):
    transaction = mem.transaction()
    assert transaction.__enter__() is None
    mem.insert("people", CY)
    assert transaction.__exit__(ValueError, ValueError("x"), None) is False
    assert mem.get("people", 3) is None
    transaction.__enter__()
    mem.insert("people", CY)
    assert transaction.__exit__(None, None, None) is False
    assert mem.get("people", 3) == CY


def test_nested_transaction_leaves_the_open_one_in_place(mem):
    outer = mem.transaction()
    outer.__enter__()
    with pytest.raises(zarnith.ZarnithTransactionError):
        outer.__enter__()
    with pytest.raises(zarnith.ZarnithTransactionError):
        mem.transaction().__enter__()
    mem.insert("people", CY)
    outer.__exit__(None, None, None)
    assert mem.get("people", 3) == CY


def test_exit_without_an_open_transaction(mem):
    transaction = mem.transaction()
    assert transaction.__exit__(KeyError) is False  # nothing to roll back
    with pytest.raises(zarnith.ZarnithTransactionError) as caught:
        transaction.__exit__(None, None, None)
    assert str(caught.value) == "transaction error: no active transaction"


def test_dropped_transaction_is_rolled_back(mem):
    transaction = mem.transaction()
    transaction.__enter__()
    mem.insert("people", CY)
    del transaction
    assert mem.get("people", 3) is None
    with mem.transaction():
        mem.insert("people", CY)
    assert mem.get("people", 3) == CY


def test_maintenance_inside_a_transaction_is_a_transaction_error(filedb, tmp_path):
    with filedb.transaction():
        for call in (filedb.checkpoint, filedb.compact, lambda: filedb.compact_to(str(tmp_path / "c.zdb"))):
            with pytest.raises(zarnith.ZarnithTransactionError):
                call()
