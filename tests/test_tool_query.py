"""The query verb of the zarnith tool: a SELECT with JSON parameters run on a strict read-only open.

Files come from the engine_demo example; each run of it adds people 10r+1 (Ada), 10r+2 (Grace) and
10r+4 (Barbara) and one device "dev-r" with owner level r.
"""

import json
import os
import shutil
import subprocess
import uuid

import pytest

from file_image import segment
from demo import DEVICE_FIELDS, FIRST_RUN_ROWS, PEOPLE_FIELDS, run_demo, txn_marker

FIRST_KEY = uuid.UUID(FIRST_RUN_ROWS[3]["row"]["key"])


def query(zarnith_tool, path, *args):
    """Runs a query expected to succeed; returns its lines, each object as a list of (name, value)."""
    done = zarnith_tool("query", path, *args)
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    return [json.loads(line, object_pairs_hook=list) for line in done.stdout.splitlines()]


def at_path(row, path):
    for segment_name in path:
        row = row[segment_name]
    return row


@pytest.fixture(scope="module")
def many_runs_db(tmp_path_factory):
    """26 runs: ids up to 264, so some primary keys' key bytes no longer follow their values."""
    path = tmp_path_factory.mktemp("query") / "many.zdb"
    for _ in range(26):
        run_demo(path)
    return path


def test_help_and_verb_list(zarnith_tool):
    assert "\n  query      run one SELECT on a database" in zarnith_tool("--help").stdout
    done = zarnith_tool("query", "--help")
    assert done.returncode == 0 and done.stdout.startswith("usage: zarnith query FILE SQL [PARAM ...] [--explain]\n")


@pytest.mark.parametrize("collection, fields", [("people", PEOPLE_FIELDS), ("devices", DEVICE_FIELDS)])
def test_star_gives_every_field_in_definition_order_with_dump_values(demo_db, zarnith_tool, collection, fields):
    before = demo_db.read_bytes()
    rows = query(zarnith_tool, demo_db, f"SELECT * FROM {collection}")
    dumped = [r["row"] for r in FIRST_RUN_ROWS if r["collection"] == collection]
    assert rows == [[(".".join(f["path"]), at_path(row, f["path"])) for f in fields] for row in dumped]
    assert demo_db.read_bytes() == before


def test_listed_columns_keep_their_order_and_repeats(demo_db, zarnith_tool):
    done = zarnith_tool("query", demo_db, "SELECT owner.level, serial, owner.level FROM devices")
    assert (done.returncode, done.stdout) == (0, '{"owner.level":1,"serial":"dev-1","owner.level":1}\n')


def test_a_column_the_stored_rows_lack_is_null(tmp_path, zarnith_tool):
    path = tmp_path / "forced.zdb"
    run_demo(path, "--force-schema-version")  # adds a required "age" that no stored row has
    rows = query(zarnith_tool, path, "SELECT * FROM people WHERE id = ?", "11")
    assert rows[0][-1] == ("age", None) and len(rows) == 1
    assert query(zarnith_tool, path, "SELECT age, id FROM people") == [[("age", None), ("id", i)] for i in (11, 12, 14)]


# Each scalar type of the demo's fields, seen through the plan, which shows the converted values.
@pytest.mark.parametrize("collection, where, params, condition", [
    pytest.param("people", "id >= ?", ["-5"], 'Gte { path: FieldPath(["id"]), value: Int64(-5) }', id="int64"),
    pytest.param("people", "id < ?", [" -9223372036854775808\n"],
                 'Lt { path: FieldPath(["id"]), value: Int64(-9223372036854775808) }', id="int64 minimum"),
    pytest.param("people", "id = ?", ["-0"], 'Eq { path: FieldPath(["id"]), value: Int64(0) }', id="minus zero"),
    pytest.param("people", "active = ?", ["false"], 'Eq { path: FieldPath(["active"]), value: Bool(false) }',
                 id="bool"),
    pytest.param("people", "name <= ?", ['"Ad\\u00e9"'], 'Lte { path: FieldPath(["name"]), value: String("Adé") }',
                 id="string"),
    pytest.param("devices", "owner.level > ?", ["18446744073709551615"],
                 'Gt { path: FieldPath(["owner", "level"]), value: Uint64(18446744073709551615) }', id="uint64"),
    pytest.param("devices", "owner.level = ?", ["-0"],
                 'Eq { path: FieldPath(["owner", "level"]), value: Uint64(0) }', id="uint64 minus zero"),
    pytest.param("devices", "seen < ?", ["1700000000000001"],
                 'Lt { path: FieldPath(["seen"]), value: Timestamp(1700000000000001) }', id="timestamp"),
    pytest.param("devices", "firmware = ?", ['"AAH+/w=="'],
                 'Eq { path: FieldPath(["firmware"]), value: Bytes([0, 1, 254, 255]) }', id="bytes"),
    pytest.param("devices", "firmware = ?", ['"AA=="'], 'Eq { path: FieldPath(["firmware"]), value: Bytes([0]) }',
                 id="bytes two pads"),
    pytest.param("devices", "firmware = ?", ['"//8="'],
                 'Eq { path: FieldPath(["firmware"]), value: Bytes([255, 255]) }', id="bytes one pad"),
    pytest.param("devices", "firmware = ?", ['""'], 'Eq { path: FieldPath(["firmware"]), value: Bytes([]) }',
                 id="bytes empty"),
    pytest.param("people", "(id = ? OR id = ?) AND (active = ?)", ["1", "2", "true"],
                 'And([Or([Eq { path: FieldPath(["id"]), value: Int64(1) }, Eq { path: FieldPath(["id"]), '
                 'value: Int64(2) }]), Eq { path: FieldPath(["active"]), value: Bool(true) }])', id="and of or"),
])
def test_parameters_convert_to_the_compared_fields_type(demo_db, zarnith_tool, collection, where, params, condition):
    done = zarnith_tool("query", demo_db, f"SELECT * FROM {collection} WHERE {where} LIMIT 5", *params, "--explain")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == f"Plan:\n  CollectionScan\n  Filter {condition}\n  Limit 5\n"


@pytest.mark.parametrize("text", [
    str(FIRST_KEY), str(FIRST_KEY).upper(), FIRST_KEY.hex, FIRST_KEY.hex.upper(), f"{{{FIRST_KEY}}}",
    FIRST_KEY.urn,
])
def test_uuid_text_forms(demo_db, zarnith_tool, text):
    assert uuid.UUID(text) == FIRST_KEY
    rows = query(zarnith_tool, demo_db, "SELECT serial, key FROM devices WHERE key = ?", json.dumps(text))
    assert rows == [[("serial", "dev-1"), ("key", str(FIRST_KEY))]]


@pytest.mark.parametrize("sql, params, ids", [
    ("SELECT id FROM people WHERE city = ? AND active = ?", ['"Paris"', "false"], [12, 14, 22, 24]),
    ("SELECT id FROM people WHERE id = ? OR name = ?", ["11", '"Grace"'], [11, 12, 22]),
    ("SELECT id FROM people WHERE email >= ? AND email < ?", ['"person14"', '"person22"'], [14, 21]),
    ("SELECT id FROM people WHERE id > ? LIMIT 2", ["-5"], [11, 12]),
    ("SELECT id FROM people WHERE name = ?", ['"Linus"'], []),
    ("SELECT serial FROM devices WHERE owner.level < ?", ["2"], ["dev-1"]),
    ("SELECT serial FROM devices WHERE seen >= ? AND firmware = ?", ["1700000000000002", '"AAH+/w=="'], ["dev-2"]),
])
def test_rows_that_match(demo_db, zarnith_tool, sql, params, ids):
    run_demo(demo_db)
    rows = query(zarnith_tool, demo_db, sql, *params)
    assert sorted(value for [(_, value)] in rows) == ids


def name_and_id(rows):
    return [tuple(value for _, value in row) for row in rows]


@pytest.mark.parametrize("direction, limit", [("", None), ("ASC", 5), ("DESC", None), ("DESC", 4)])
def test_order_by_sorts_externally(many_runs_db, zarnith_tool, direction, limit):
    people = name_and_id(query(zarnith_tool, many_runs_db, "SELECT name, id FROM people"))
    # The external sort breaks ties by the primary key's key bytes (little-endian for int64), and a
    # descending order reverses ties too; sorting ties by the key's value would put 11 before 261.
    expected = sorted(people, key=lambda p: (p[0].encode(), p[1].to_bytes(8, "little", signed=True)),
                      reverse=direction == "DESC")
    assert expected[0] == (("Grace", 252) if direction == "DESC" else ("Ada", 261))
    sql = f"SELECT name, id FROM people ORDER BY name {direction}" + (f" LIMIT {limit}" if limit else "")
    assert name_and_id(query(zarnith_tool, many_runs_db, sql)) == expected[:limit]


def test_order_by_needs_a_temporary_directory(demo_db, tmp_path):
    not_a_directory = tmp_path / "file"
    not_a_directory.write_text("")
    env = dict(os.environ, TMPDIR=str(not_a_directory))

    def run(sql):
        return subprocess.run([shutil.which("zarnith"), "query", str(demo_db), sql], capture_output=True, text=True,
                              env=env, timeout=60)

    ordered = run("SELECT id FROM people ORDER BY id")
    assert (ordered.returncode, ordered.stdout) == (1, "")
    assert ordered.stderr == "no temporary directory to sort in: Not a directory\n"
    assert run("SELECT id FROM people").stdout == '{"id":11}\n{"id":12}\n{"id":14}\n'


def test_explain_names_the_index(demo_db, zarnith_tool):
    done = zarnith_tool("query", demo_db, "SELECT * FROM people WHERE email = ? AND (active = ? OR id < ?)",
                        '"person11@example.com"', "true", "100", "--explain")
    assert done.stdout == (
        'Plan:\n  IndexLookup index="by_email" kind=Unique\n'
        '  ResidualFilter Or([Eq { path: FieldPath(["active"]), value: Bool(true) }, '
        'Lt { path: FieldPath(["id"]), value: Int64(100) }])\n')


@pytest.mark.parametrize("sql, params, error", [
    ("SELEC * FROM people", [], 'query error: expected keyword "select"'),
    # An invisible character is shown escaped.
    ("\ufeffSELECT * FROM people", [], "query error: unsupported character in SQL: '\\u{feff}'"),
    ("SELECT * FROM nobody", [], 'schema error: unknown collection name "nobody"'),
    ("SELECT * FROM people WHERE age = ?", ["1"], 'unknown field path ["age"]'),
    ("SELECT owner FROM devices", [], 'unknown field path ["owner"]'),
    ("SELECT serial, owner.name.first FROM devices", [],
     'unknown field path ["owner", "name", "first"]'),
    # A field that no parameter could be compared with, whatever its value.
    ("SELECT * FROM devices WHERE kind = ?", ['"sensor"'],
     "field kind cannot be compared: it is an enum; only fields of a scalar type (optional or not) can be compared"),
    ("SELECT * FROM people WHERE tags = ?", ['"staff"'],
     "field tags cannot be compared: it is a list; only fields of a scalar type (optional or not) can be compared"),
    # The first failing comparison in text order is reported.
    ("SELECT * FROM people WHERE age = ? OR name = ?", ["1", "5"], 'unknown field path ["age"]'),
])
def test_statement_refusals_exit_1(demo_db, zarnith_tool, sql, params, error):
    done = zarnith_tool("query", demo_db, sql, *params)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", error + "\n")


def assert_usage_error(done, error):
    """A parameter that does not fit is an error in the command line: exit 2, the problem and the help."""
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith(f"zarnith query: {error}\n\nusage: zarnith query FILE SQL"), done.stderr


@pytest.mark.parametrize("sql, params, error", [
    ("SELECT * FROM people WHERE id = ? OR id = ?", ["1"], "expected 2 SQL parameters, got 1"),
    ("SELECT * FROM people", ["1"], "expected 0 SQL parameters, got 1"),
    ("SELECT * FROM people WHERE id = ?", ["1", "x"], "expected 1 SQL parameters, got 2"),
    # The first failing comparison in text order is reported.
    ("SELECT * FROM people WHERE name = ? OR age = ?", ["5", "1"],
     "parameter 0 for name: expected a string for a string field, got an integer"),
    # A value of the wrong kind; null fits no field.
    ("SELECT * FROM people WHERE id = ?", ['"11"'],
     "parameter 0 for id: expected an integer for an int64 field, got a string"),
    ("SELECT * FROM people WHERE id = ?", ["1.0"], "parameter 0 for id: expected an integer for an "
                                                   "int64 field, got a number with a fraction or exponent"),
    ("SELECT * FROM people WHERE id = ?", ["1e2"], "parameter 0 for id: expected an integer for an "
                                                   "int64 field, got a number with a fraction or exponent"),
    ("SELECT * FROM people WHERE city = ?", ["null"],
     "parameter 0 for city: expected a string for a string field, got null"),
    ("SELECT * FROM people WHERE active = ?", ["1"],
     "parameter 0 for active: expected true or false for a bool field, got an integer"),
    ("SELECT * FROM devices WHERE owner.level = ?", ["true"],
     "parameter 0 for owner.level: expected an integer for a uint64 field, got a bool"),
    ("SELECT * FROM devices WHERE seen = ?", ['"2024-01-01"'], "parameter 0 for seen: expected an "
     "integer of microseconds since the Unix epoch for a timestamp field, got a string"),
    ("SELECT * FROM devices WHERE key = ?", ["[1]"],
     "parameter 0 for key: expected a string of hex digits for a uuid field, got an array"),
    ("SELECT * FROM devices WHERE firmware = ?", ['{"a": 1}'],
     "parameter 0 for firmware: expected a string of base64 text for a bytes field, got an object"),
    # A text refused for an invisible character shows it escaped.
    ("SELECT * FROM devices WHERE key = ?", [f'"\ufeff{FIRST_KEY}"'], "parameter 0 for key: expected hex text "
     f'(32 digits, plain or grouped 8-4-4-4-12) for a uuid field, got "\\u{{feff}}{FIRST_KEY}"'),
    # Integers out of range, also beyond 64 bits.
    ("SELECT * FROM people WHERE id = ?", ["9223372036854775808"],
     "parameter 0 for id: integer 9223372036854775808 out of range for an int64 field"),
    ("SELECT * FROM people WHERE id = ?", [" -9223372036854775809 "],
     "parameter 0 for id: integer -9223372036854775809 out of range for an int64 field"),
    ("SELECT * FROM devices WHERE seen = ?", ["123456789012345678901234567890"], "parameter 0 for "
     "seen: integer 123456789012345678901234567890 out of range for a timestamp field"),
    ("SELECT * FROM devices WHERE owner.level = ?", ["-1"],
     "parameter 0 for owner.level: integer -1 out of range for a uint64 field"),
    ("SELECT * FROM devices WHERE owner.level = ?", ["18446744073709551616"],
     "parameter 0 for owner.level: integer 18446744073709551616 out of range for a uint64 field"),
])
def test_parameter_refusals_exit_2(demo_db, zarnith_tool, sql, params, error):
    assert_usage_error(zarnith_tool("query", demo_db, sql, *params), error)


@pytest.mark.parametrize("field, text, expected", [
    *[("key", t, "hex text (32 digits, plain or grouped 8-4-4-4-12)") for t in [
        "", "0112233445566778899aabbccddeef0", "0112233445566778899aabbccddeef000",
        "01122334-4556-6778-899a-abbccddeef0", "0112233-44556-6778-899a-abbccddeef00",
        "01122334-4556-6778-899a-abbccddeef0g", "{01122334455667788899aabbccddeef00",
        "01122334+4556+6778+899a+abbccddeef00"]],
    *[("firmware", t, "standard base64 text") for t in [
        "AAH", "AAH+/w=", "A===", "AA=A", "AA==AAAA", "AAH-_w==", "AAH+ /w=="]],
])
def test_malformed_uuid_and_base64_text(demo_db, zarnith_tool, field, text, expected):
    done = zarnith_tool("query", demo_db, f"SELECT * FROM devices WHERE {field} = ?", json.dumps(text))
    kind = "a uuid" if field == "key" else "a bytes"
    assert_usage_error(done, f"parameter 0 for {field}: expected {expected} for {kind} field, got {json.dumps(text)}")


@pytest.mark.parametrize("params, number", [(["x", "1"], 0), (["1", "[1"], 1), (["1", ""], 1)])
def test_a_parameter_that_is_not_json(demo_db, zarnith_tool, params, number):
    done = zarnith_tool("query", demo_db, "SELECT * FROM people WHERE id = ? OR id = ?", *params)
    assert (done.returncode, done.stdout) == (2, "")
    first_line, rest = done.stderr.split("\n", 1)
    assert first_line.startswith(f"zarnith query: parameter {number} is not JSON: parse error at line 1, column ")
    assert rest.startswith("\nusage: zarnith query FILE SQL")


def test_unclean_tail_is_refused(demo_db, zarnith_tool):
    clean_len = demo_db.stat().st_size
    with open(demo_db, "ab") as f:
        f.write(segment("TxnBegin", txn_marker(7)))
    damaged = demo_db.read_bytes()
    done = zarnith_tool("query", demo_db, "SELECT * FROM people")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == ("format error: unclean log tail (strict open): uncommitted_transaction; safe truncate end "
                           f"offset {clean_len}\n")
    assert demo_db.read_bytes() == damaged


@pytest.mark.parametrize("args, error", [
    (["query"], "zarnith query: missing FILE\n"),
    (["query", "{db}"], "zarnith query: missing SQL\n"),
    (["query", "{db}", "--explain"], "zarnith query: missing SQL\n"),
    (["query", "{db}", "SELECT * FROM people", "--bogus"], "zarnith query: unknown option '--bogus'\n"),
    (["query", "{db}", "SELECT * FROM people", "--explain=no"], "zarnith query: option '--explain' takes no value\n"),
    (["query", "{missing}", "SELECT * FROM people"],
     "zarnith query: cannot read {missing}: i/o error: No such file or directory (os error 2)\n"),
])
def test_usage_errors_exit_2(demo_db, zarnith_tool, args, error):
    names = {"db": demo_db, "missing": demo_db.parent / "missing.zdb"}
    done = zarnith_tool(*[a.format(**names) for a in args])
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith(error.format(**names))
    if "cannot read" not in error:
        assert "\n\nusage: zarnith query FILE SQL" in done.stderr
    assert not names["missing"].exists()
