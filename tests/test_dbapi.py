"""zarnith.dbapi: connect, Connection and Cursor. Results against the query builder's for the same
predicate, order, limit and projection; the cursor's states; every message; what connect refuses."""

import datetime
import inspect
import json
import subprocess
import sys
import threading
import uuid
from pathlib import Path

import pytest

import zarnith

dbapi = zarnith.dbapi

PEOPLE = json.dumps([
    {"path": ["id"], "type": "int64"},
    {"path": ["name"], "type": "string"},
    {"path": ["age"], "type": {"optional": "int64"}},
    {"path": ["score"], "type": "float64"},
    {"path": ["address"], "type": {"optional": {"object": [
        {"path": ["city"], "type": "string"},
        {"path": ["zip"], "type": {"optional": "string"}},
    ]}}},
    {"path": ["team"], "type": "string"},
    {"path": ["mood"], "type": {"enum": ["calm", "busy"]}},
    {"path": ["tags"], "type": {"list": "string"}},
])
PEOPLE_INDEXES = json.dumps([
    {"name": "by_age", "path": ["age"], "kind": "non_unique"},
    {"name": "by_name", "path": ["name"], "kind": "unique"},
])
PEOPLE_COLUMNS = ["id", "name", "age", "score", "address", "team", "mood", "tags"]
ROWS = [
    {"id": 1, "name": "Ada", "age": 36, "score": 9.5, "address": {"city": "London", "zip": "N1"}, "team": "a",
     "mood": "calm", "tags": ["x"]},
    {"id": 2, "name": "Bob", "age": None, "score": 7.0, "address": None, "team": "b", "mood": "busy", "tags": []},
    {"id": 3, "name": "Cy", "age": 20, "score": 7.0, "address": {"city": "Paris", "zip": None}, "team": "a",
     "mood": "calm", "tags": ["y", "z"]},
    {"id": 4, "name": "Di", "age": 50, "score": 3.25, "address": {"city": "London", "zip": None}, "team": "c",
     "mood": "busy", "tags": []},
    {"id": 5, "name": "Ed", "age": 20, "score": 8.0, "address": None, "team": "b", "mood": "calm", "tags": ["x"]},
]
# Fields whose paths have two segments: the rows hold them as nested objects.
TEAMS = json.dumps([
    {"path": ["code"], "type": "string"},
    {"path": ["lead", "name"], "type": "string"},
    {"path": ["lead", "level"], "type": {"optional": "uint64"}},
    {"path": ["size"], "type": "int64"},
])
TEAM_COLUMNS = ["code", "lead.name", "lead.level", "size"]
TEAM_ROWS = [
    {"code": "a", "lead": {"name": "Kim", "level": 3}, "size": 4},
    {"code": "b", "lead": {"name": "Lee", "level": None}, "size": 2},
    {"code": "c", "lead": {"name": "Max", "level": 1}, "size": 7},
    {"code": "d", "lead": {"name": "Ann", "level": 2}, "size": 1},
]
MIN = -(2**63)


@pytest.fixture(scope="module")
def db_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("dbapi") / "people.zdb"
    db = zarnith.Database.open(str(path))
    db.register_collection("people", PEOPLE, "id", PEOPLE_INDEXES)
    db.register_collection("teams", TEAMS, "code")
    with db.transaction():
        for row in ROWS:
            db.insert("people", row)
        for row in TEAM_ROWS:
            db.insert("teams", row)
    return str(path)


@pytest.fixture(scope="module")
def reader(db_path):
    """The same file through the query builder."""
    return zarnith.Database.open(db_path, read_only=True)


@pytest.fixture
def conn(db_path):
    return dbapi.connect(db_path)


@pytest.fixture
def cur(conn):
    return conn.cursor()


def column_tuples(rows, columns):
    """Builder rows (dicts) as the cursor's tuples: each dotted column walked through the dict."""
    out = []
    for row in rows:
        values = []
        for column in columns:
            value = row
            for segment in column.split("."):
                value = value.get(segment) if value is not None else None
            values.append(value)
        out.append(tuple(values))
    return out


# --- Interface ----------------------------------------------------------------------------------

SIGNATURES = {
    "close": "()", "commit": "()", "rollback": "()", "cursor": "()",
    "execute": "(sql, params=None)", "fetchone": "()", "fetchmany": "(size=1)", "fetchall": "()",
}


def test_text_signatures(conn, cur):
    assert str(inspect.signature(dbapi.connect)) == "(path)"
    for name in ["close", "commit", "rollback", "cursor"]:
        assert str(inspect.signature(getattr(conn, name))) == SIGNATURES[name], name
    for name in ["execute", "fetchone", "fetchmany", "fetchall", "close"]:
        assert str(inspect.signature(getattr(cur, name))) == SIGNATURES[name], name


def test_the_surface_is_connect_connection_and_cursor_and_nothing_else():
    assert sorted(name for name in vars(dbapi) if not name.startswith("_")) == ["Connection", "Cursor", "connect"]
    public = lambda cls: sorted(name for name in vars(cls) if not name.startswith("_"))  # noqa: E731
    assert public(dbapi.Connection) == ["close", "commit", "cursor", "rollback"]
    assert public(dbapi.Cursor) == ["close", "description", "execute", "fetchall", "fetchmany", "fetchone"]
    assert dbapi.Cursor.__module__ == "zarnith.dbapi" and dbapi.Cursor.__qualname__ == "Cursor"
    import zarnith.dbapi as imported
    assert imported is dbapi


@pytest.mark.parametrize("cls", [dbapi.Connection, dbapi.Cursor])
def test_classes_cannot_be_instantiated(cls):
    with pytest.raises(TypeError):
        cls()


def test_a_cursor_is_not_iterable_and_has_no_further_members(cur):
    with pytest.raises(TypeError):
        iter(cur)
    for name in ["rowcount", "arraysize", "executemany", "callproc"]:
        assert not hasattr(cur, name)


@pytest.mark.parametrize("call, message", [
    (lambda c: dbapi.connect(1), "connect() argument 'path' must be str, not int"),
    (lambda c: dbapi.connect(), "connect() missing required argument 'path' (pos 1)"),
    (lambda c: dbapi.connect(path=b"x"), "connect() argument 'path' must be str, not bytes"),
    (lambda c: c.execute(b"SELECT * FROM people"), "execute() argument 'sql' must be str, not bytes"),
    (lambda c: c.execute(), "execute() missing required argument 'sql' (pos 1)"),
    (lambda c: c.execute("SELECT * FROM people", (), 1), "execute() takes at most 2 positional arguments (3 given)"),
    (lambda c: c.execute("SELECT * FROM people", parameters=()),
     "'parameters' is an invalid keyword argument for execute()"),
    (lambda c: c.fetchmany("2"), "fetchmany() argument 'size' must be int, not str"),
    (lambda c: c.fetchmany(2.0), "fetchmany() argument 'size' must be int, not float"),
])
def test_type_errors_name_the_parameter(cur, call, message):
    with pytest.raises(TypeError) as caught:
        call(cur)
    assert str(caught.value) == message


def test_a_negative_size_is_refused(cur):
    cur.execute("SELECT id FROM people")
    with pytest.raises(OverflowError):
        cur.fetchmany(-1)
    assert cur.fetchmany(size=2) == [(1,), (2,)]


# --- Results against the query builder ----------------------------------------------------------

def people(db):
    return db.collection("people")


def teams(db):
    return db.collection("teams")


# (SQL, parameters, the same query through the builder on a Database, its projection or None for
# every field)
SAME_QUERIES = [
    ("SELECT * FROM people", None, people, None),
    ("select * from people where team = ?", ["a"], lambda d: people(d).where("team", "a"), None),
    ("SELECT id, name FROM people WHERE age >= ? ORDER BY age DESC LIMIT 2", (20,),
     lambda d: people(d).gte_where("age", 20).order_by("age", desc=True).limit(2), ["id", "name"]),
    ("SELECT name, id FROM people WHERE team = ? AND age > ?", ("a", 20),
     lambda d: people(d).where("team", "a").gt_where("age", 20), ["name", "id"]),
    ("SELECT id FROM people WHERE name = ? OR name = ?", ("Ada", "Di"),
     lambda d: people(d).where("name", "Ada").or_where(people(d).where("name", "Di")), ["id"]),
    ("SELECT id, score FROM people WHERE (age = ? OR age >= ?) AND score = ?", (20, 50, 8.0),
     lambda d: people(d).where("age", 20).or_where(people(d).gte_where("age", 50)).and_where("score", 8.0),
     ["id", "score"]),
    # ORDER BY a path that names no field: every row, in primary-key order
    ("SELECT id FROM people ORDER BY nope.deeper", None,
     lambda d: people(d).gte_where("id", MIN).order_by("nope.deeper"), ["id"]),
    ("SELECT address, tags, mood FROM people WHERE id >= ? AND id < ? ORDER BY age", (2, 5),
     lambda d: people(d).gte_where("id", 2).lt_where("id", 5).order_by("age"), ["address", "tags", "mood"]),
    ("SELECT id, id FROM people WHERE age < ? LIMIT 0", (99,),
     lambda d: people(d).gte_where("id", MIN).lt_where("age", 99).limit(0), ["id", "id"]),
    ("SELECT * FROM teams ORDER BY lead.level", None, lambda d: teams(d).gte_where("size", MIN).order_by("lead.level"),
     None),
    ("SELECT lead.name, code FROM teams WHERE lead.level <= ? ORDER BY lead.name DESC LIMIT 2", (3,),
     lambda d: teams(d).gte_where("size", MIN).lte_where("lead.level", 3).order_by("lead.name", desc=True).limit(2),
     ["lead.name", "code"]),
    ("SELECT lead.level FROM teams WHERE size > ?", (1,), lambda d: teams(d).gte_where("size", MIN).gt_where("size", 1),
     ["lead.level"]),
]


@pytest.mark.parametrize("sql, params, build, fields", SAME_QUERIES, ids=[q[0] for q in SAME_QUERIES])
def test_results_equal_the_query_builders(cur, reader, sql, params, build, fields):
    cur.execute(sql, params)
    columns = fields or (TEAM_COLUMNS if "teams" in sql else PEOPLE_COLUMNS)
    assert cur.description == tuple((name,) + (None,) * 6 for name in columns)
    assert cur.fetchall() == column_tuples(build(reader).all(fields=fields), columns)


def test_every_scalar_kind_comes_back_as_the_builder_gives_it_and_converts_as_a_parameter(tmp_path):
    path = str(tmp_path / "kinds.zdb")
    db = zarnith.Database.open(path)
    db.register_collection("k", json.dumps([
        {"path": ["id"], "type": "uuid"}, {"path": ["on"], "type": "bool"}, {"path": ["n"], "type": "uint64"},
        {"path": ["at"], "type": "timestamp"}, {"path": ["blob"], "type": {"optional": "bytes"}},
    ]), "id")
    first, second = uuid.UUID(int=1), uuid.UUID(int=2)
    db.insert("k", {"id": first, "on": True, "n": 2**64 - 1, "at": 1_700_000_000_000_000, "blob": b"\x00\xff"})
    db.insert("k", {"id": second, "on": False, "n": 0, "at": -5, "blob": None})
    cursor = dbapi.connect(path).cursor()
    cursor.execute("SELECT * FROM k")
    expected = column_tuples(db.collection("k").all(), ["id", "on", "n", "at", "blob"])
    assert cursor.fetchall() == expected
    assert expected[0] == (first, True, 2**64 - 1, 1_700_000_000_000_000, b"\x00\xff")
    moment = datetime.datetime(2023, 11, 14, 22, 13, 20, tzinfo=datetime.timezone.utc)  # 1_700_000_000 s
    cursor.execute("SELECT n FROM k WHERE id = ? AND on = ? AND at >= ? AND blob = ?",
                   (str(first), True, moment, b"\x00\xff"))
    assert cursor.fetchall() == [(2**64 - 1,)]


def test_select_star_gives_the_current_fields_in_definition_order(cur):
    cur.execute("SELECT * FROM people WHERE id = ?", (2,))
    assert [column[0] for column in cur.description] == PEOPLE_COLUMNS
    assert cur.fetchall() == [(2, "Bob", None, 7.0, None, "b", "busy", [])]
    cur.execute("SELECT * FROM teams WHERE code = ?", ("b",))
    assert [column[0] for column in cur.description] == TEAM_COLUMNS
    assert cur.fetchall() == [("b", "Lee", None, 2)]


def test_a_description_is_there_before_any_row_is_fetched(cur):
    cur.execute("SELECT lead.name, size FROM teams")
    assert cur.description == (("lead.name", None, None, None, None, None, None),
                               ("size", None, None, None, None, None, None))


# --- States -------------------------------------------------------------------------------------

STATEMENT = ("SELECT id FROM people WHERE id < ? ORDER BY id", (4,))  # rows 1, 2, 3
DESCRIPTION = (("id", None, None, None, None, None, None),)

# How to reach each state, and what fetchone, fetchmany(2) and fetchall give there, each from a
# fresh cursor in that state, and the description.
STATES = {
    "new": (lambda c: None, None, [], [], None),
    "executed": (lambda c: c.execute(*STATEMENT), (1,), [(1,), (2,)], [(1,), (2,), (3,)], DESCRIPTION),
    "fetching": (lambda c: (c.execute(*STATEMENT), c.fetchone()), (2,), [(2,), (3,)], [(2,), (3,)], DESCRIPTION),
    "exhausted": (lambda c: (c.execute(*STATEMENT), c.fetchall()), None, [], [], DESCRIPTION),
    "closed": (lambda c: (c.execute(*STATEMENT), c.fetchone(), c.close()), None, [], [], None),
}


@pytest.mark.parametrize("state", STATES)
def test_fetches_in_each_state(conn, state):
    reach, one, many, every, description = STATES[state]
    for fetch, expected in [(lambda c: c.fetchone(), one), (lambda c: c.fetchmany(2), many),
                            (lambda c: c.fetchall(), every)]:
        cursor = conn.cursor()
        reach(cursor)
        assert fetch(cursor) == expected
        assert cursor.description == description


@pytest.mark.parametrize("state", STATES)
def test_execute_in_each_state(conn, state):
    cursor = conn.cursor()
    STATES[state][0](cursor)
    if state == "closed":
        with pytest.raises(RuntimeError) as caught:
            cursor.execute("SELECT name FROM people WHERE id = ?", (5,))
        assert str(caught.value) == "cursor is closed"
        return
    # a new statement discards whatever rows of the earlier one were left
    assert cursor.execute("SELECT name FROM people WHERE id = ?", (5,)) is None
    assert cursor.description == (("name", None, None, None, None, None, None),)
    assert cursor.fetchall() == [("Ed",)]


def test_fetchmany_hands_out_what_is_left_then_nothing(cur):
    cur.execute(*STATEMENT)
    assert cur.fetchmany(5) == [(1,), (2,), (3,)]
    assert cur.fetchmany(5) == []
    assert cur.fetchmany(0) == []
    assert cur.fetchone() is None


def test_close_twice_and_fetch_after_close(cur):
    cur.execute(*STATEMENT)
    assert cur.close() is None
    assert cur.close() is None
    assert (cur.fetchone(), cur.fetchmany(3), cur.fetchall(), cur.description) == (None, [], [], None)


def test_a_closed_connection_refuses_cursor_and_its_cursors_keep_working(conn):
    earlier = conn.cursor()
    assert conn.close() is None
    assert conn.close() is None
    with pytest.raises(RuntimeError) as caught:
        conn.cursor()
    assert str(caught.value) == "connection is closed"
    assert conn.commit() is None and conn.rollback() is None
    earlier.execute("SELECT name FROM people WHERE id = ?", [1])
    assert earlier.fetchall() == [("Ada",)]


def test_fetchall_converts_a_large_result_in_batches(tmp_path):
    path = str(tmp_path / "n.zdb")
    db = zarnith.Database.open(path)
    db.register_collection("n", json.dumps([{"path": ["id"], "type": "int64"}]), "id")
    with db.transaction():
        for n in range(2500):
            db.insert("n", {"id": n})
    cursor = dbapi.connect(path).cursor()
    cursor.execute("SELECT id FROM n WHERE id >= ? ORDER BY id DESC", (3,))
    assert cursor.fetchone() == (2499,)
    assert cursor.fetchmany(1100) == [(n,) for n in range(2498, 1398, -1)]
    assert cursor.fetchall() == [(n,) for n in range(1398, 2, -1)]
    assert cursor.fetchall() == []


def test_the_first_fetch_runs_the_statement_against_the_state_then(tmp_path):
    # The connection follows a writer of the same file in this process and sees its commits; a
    # statement runs at its first fetch, and its rows are kept until the next execute.
    path = str(tmp_path / "w.zdb")
    writer = zarnith.Database.open(path)
    writer.register_collection("n", json.dumps([{"path": ["id"], "type": "int64"}]), "id")
    writer.insert("n", {"id": 1})
    cursor = dbapi.connect(path).cursor()
    cursor.execute("SELECT id FROM n")
    writer.insert("n", {"id": 2})
    assert cursor.fetchone() == (1,)
    writer.insert("n", {"id": 3})
    assert cursor.fetchall() == [(2,)]
    cursor.execute("SELECT id FROM n")
    assert cursor.fetchall() == [(1,), (2,), (3,)]


# --- Messages -----------------------------------------------------------------------------------

COMPOSITE = "internal: scalar_from_py called on composite type"

# (case, SQL, parameters, exception class, message)
EXECUTE_REFUSALS = [
    ("params of another type", "SELECT id FROM people WHERE id = ?", {"0": 1}, ValueError,
     "params must be a tuple or list"),
    ("params as a str", "SELECT id FROM people WHERE id = ?", "1", ValueError, "params must be a tuple or list"),
    ("too few", "SELECT id FROM people WHERE id = ? OR id = ?", (1,), ValueError, "expected 2 SQL parameters, got 1"),
    ("too many", "SELECT id FROM people", [1], ValueError, "expected 0 SQL parameters, got 1"),
    ("unknown column", "SELECT missing FROM people", None, ValueError, 'unknown field path ["missing"]'),
    ("member of an object field", "SELECT id FROM people WHERE address.city = ?", ("Paris",), ValueError,
     'unknown field path ["address", "city"]'),
    ("prefix of a nested field", "SELECT lead FROM teams", None, ValueError, 'unknown field path ["lead"]'),
    ("enum field", "SELECT id FROM people WHERE mood = ?", ("calm",), ValueError, COMPOSITE),
    ("list field", "SELECT id FROM people WHERE tags = ?", (["x"],), ValueError, COMPOSITE),
    ("unknown collection", "SELECT * FROM nobody", None, zarnith.ZarnithSchemaError,
     'schema error: unknown collection name "nobody"'),
    ("not a parameter", "SELECT * FROM people WHERE id = 5", None, zarnith.ZarnithQueryError,
     "query error: expected parameter '?'"),
    ("semicolon", "SELECT * FROM people;", None, zarnith.ZarnithQueryError,
     "query error: unsupported character in SQL: ';'"),
    ("limit", "SELECT * FROM people LIMIT 1048577", None, zarnith.ZarnithQueryError,
     "query error: LIMIT 1048577 exceeds maximum 1048576"),
]


@pytest.mark.parametrize("sql, params, error, message", [c[1:] for c in EXECUTE_REFUSALS],
                         ids=[c[0] for c in EXECUTE_REFUSALS])
def test_a_refused_execute_leaves_the_cursor_as_it_was(cur, sql, params, error, message):
    cur.execute(*STATEMENT)
    assert cur.fetchone() == (1,)
    with pytest.raises(error) as caught:
        cur.execute(sql, params)
    assert str(caught.value) == message
    assert cur.description == DESCRIPTION
    assert cur.fetchall() == [(2,), (3,)]


def test_engine_errors_keep_their_code_and_details(cur):
    with pytest.raises(zarnith.ZarnithQueryError) as caught:
        cur.execute("SELECT * FROM people WHERE id != ?", (1,))
    assert caught.value.code == "query"
    assert caught.value.details == {"message": "unsupported character in SQL: '!'"}


@pytest.mark.parametrize("sql, params", [
    ("SELECT id FROM people WHERE name = ?", (5,)),
    ("SELECT id FROM people WHERE age = ?", (None,)),  # no comparison with null
    ("SELECT code FROM teams WHERE lead.level > ?", (-1,)),
])
def test_a_parameter_that_does_not_fit_its_field_is_refused_as_the_conversion_refuses_it(cur, reader, sql, params):
    # the builder converts a comparison value the same way
    field = sql.split("WHERE ")[1].split(" ")[0]
    with pytest.raises(Exception) as by_builder:
        reader.collection(sql.split("FROM ")[1].split(" ")[0]).where(field, params[0])
    with pytest.raises(type(by_builder.value)) as caught:
        cur.execute(sql, params)
    assert str(caught.value) == str(by_builder.value)


@pytest.fixture
def evolved_path(tmp_path):
    """A collection whose `lead` was a string and is now an object with a member `name` (forced, so
    older rows keep their shape): row 1 holds a string there, row 2 null, row 3 an object."""
    path = str(tmp_path / "evolved.zdb")
    db = zarnith.Database.open(path)
    db.register_collection("t", json.dumps([{"path": ["id"], "type": "int64"},
                                            {"path": ["lead"], "type": {"optional": "string"}}]), "id")
    db.insert("t", {"id": 1, "lead": "Kim"})
    db.insert("t", {"id": 2, "lead": None})
    db.register_schema_version("t", json.dumps([{"path": ["id"], "type": "int64"},
                                                {"path": ["lead", "name"], "type": {"optional": "string"}}]),
                               force=True)
    db.insert("t", {"id": 3, "lead": {"name": "Lee"}})
    return path


def test_a_column_path_through_a_value_that_is_not_a_dict(evolved_path):
    cursor = dbapi.connect(evolved_path).cursor()
    cursor.execute("SELECT * FROM t WHERE id >= ?", (2,))
    assert cursor.fetchall() == [(2, None), (3, "Lee")]  # a null on the way gives None
    cursor.execute("SELECT * FROM t WHERE id = ?", (1,))
    with pytest.raises(ValueError) as caught:
        cursor.fetchone()
    assert str(caught.value) == "expected dict at path segment 1"
    # listed columns are cut from the row by their definitions, which the string does not match
    cursor.execute("SELECT lead.name FROM t ORDER BY id")
    assert cursor.fetchall() == [(None,), (None,), ("Lee",)]


# --- connect ------------------------------------------------------------------------------------

def test_connect_to_no_file_creates_none(tmp_path):
    path = tmp_path / "absent.zdb"
    with pytest.raises(OSError):
        dbapi.connect(str(path))
    assert list(tmp_path.iterdir()) == []


def test_connect_refuses_an_unclean_tail_and_leaves_the_file_as_it_was(tmp_path):
    path = tmp_path / "torn.zdb"
    db = zarnith.Database.open(str(path))
    db.register_collection("n", json.dumps([{"path": ["id"], "type": "int64"}]), "id")
    del db
    with open(path, "ab") as file:
        file.write(b"\x01" * 10)  # a torn segment header
    image = path.read_bytes()
    with pytest.raises(zarnith.ZarnithFormatError, match="unclean log tail"):
        dbapi.connect(str(path))
    assert path.read_bytes() == image


CONNECT_IN_CHILD = """
import sys, zarnith
try:
    zarnith.dbapi.connect(sys.argv[1])
    print("connected")
except Exception as error:
    print(type(error).__name__, error.args)
"""


def test_connect_while_another_process_writes_is_refused(tmp_path):
    path = str(tmp_path / "locked.zdb")
    writer = zarnith.Database.open(path)

    def connect_in_child():
        done = subprocess.run([sys.executable, "-c", CONNECT_IN_CHILD, path], capture_output=True, text=True,
                              timeout=60)
        assert done.returncode == 0, done.stderr
        return done.stdout.strip()

    assert connect_in_child() == "OSError ('database is locked by another process',)"
    del writer
    assert connect_in_child() == "connected"


OPEN_WRITER_IN_CHILD = """
import sys, zarnith
try:
    zarnith.Database.open(sys.argv[1])
    print("opened")
except OSError:
    print("refused")
"""


def open_writer_in_child(path):
    done = subprocess.run([sys.executable, "-c", OPEN_WRITER_IN_CHILD, path], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_the_file_is_released_with_the_last_reference_to_it(tmp_path):
    path = str(tmp_path / "held.zdb")
    db = zarnith.Database.open(path)
    db.register_collection("n", json.dumps([{"path": ["id"], "type": "int64"}]), "id")
    db.insert("n", {"id": 1})
    del db
    conn = dbapi.connect(path)
    cursor = conn.cursor()
    cursor.execute("SELECT id FROM n")
    conn.close()
    assert open_writer_in_child(path) == "refused"  # the cursor still reads the file
    assert cursor.fetchall() == [(1,)]
    cursor.close()
    assert open_writer_in_child(path) == "opened"


def test_calls_leak_no_references(db_path):
    name = "".join(["A", "da"])  # a str of its own, not an interned constant
    params = (name,)
    before = sys.getrefcount(name), sys.getrefcount(params)
    conn = dbapi.connect(db_path)
    for _ in range(2000):
        cursor = conn.cursor()
        cursor.execute("SELECT id, address FROM people WHERE name = ?", params)
        assert cursor.fetchall() == [(1, {"city": "London", "zip": "N1"})]
        cursor.execute("SELECT * FROM people WHERE name = ? OR name = ?", [name, name])
        cursor.fetchone()
        with pytest.raises(TypeError):
            cursor.execute("SELECT id FROM people WHERE id = ?", params)
        with pytest.raises(ValueError):
            cursor.execute("SELECT id FROM people WHERE name = ? OR name = ?", params)
        cursor.close()
    conn.close()
    assert (sys.getrefcount(name), sys.getrefcount(params)) == before


# --- Threads ------------------------------------------------------------------------------------

def test_one_cursor_shared_by_threads_hands_out_whole_rows(db_path):
    # Running a statement lets other threads run: one that executes or closes the same cursor
    # meanwhile must not get rows of another statement mixed in, nor crash the process.
    cursor = dbapi.connect(db_path).cursor()
    statements = [("SELECT id FROM people", None), ("SELECT id, name FROM people WHERE age >= ?", (20,))]
    failures = []

    def work(seed):
        try:
            for n in range(300):
                sql, params = statements[(seed + n) % 2]
                try:
                    cursor.execute(sql, params)
                    for row in cursor.fetchmany(3) + [cursor.fetchone()]:
                        assert row is None or len(row) in (1, 2)
                except RuntimeError as error:  # closed by another thread
                    assert str(error) == "cursor is closed"
                if seed == 0 and n == 250:
                    cursor.close()
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_the_readme_example_runs_as_shown(tmp_path):
    readme = (Path(__file__).parent.parent / "README.md").read_text()
    section = readme.split("## DB-API (read-only SQL)", 1)[1]
    code = section.split("```python\n", 1)[1].split("```", 1)[0]
    shown = [line.split("# ", 1)[1] for line in code.splitlines() if line.startswith("print(")]
    for run in range(2):  # a second run finds the collection there
        done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines() == shown
