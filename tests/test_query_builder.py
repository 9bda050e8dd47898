"""Query: every predicate kind, the three forms of a path, ordering with missing values, limits,
field selection, the explain texts byte for byte, and every message of the builder."""

import inspect
import json

import pytest

import zarnith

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
])
PEOPLE_INDEXES = json.dumps([
    {"name": "by_age", "path": ["age"], "kind": "non_unique"},
    {"name": "by_name", "path": ["name"], "kind": "unique"},
])
ROWS = [
    {"id": 1, "name": "Ada", "age": 36, "score": 9.5, "address": {"city": "London", "zip": "N1"}, "team": "a"},
    {"id": 2, "name": "Bob", "age": None, "score": 7.0, "address": None, "team": "b"},
    {"id": 3, "name": "Cy", "age": 20, "score": 7.0, "address": {"city": "Paris", "zip": None}, "team": "a"},
    {"id": 4, "name": "Di", "age": 50, "score": 3.25, "address": {"city": "London", "zip": None}, "team": "c"},
    {"id": 5, "name": "Ed", "age": 20, "score": 8.0, "address": None, "team": "b"},
]


@pytest.fixture(scope="module")
def db():
    db = zarnith.Database.open_in_memory()
    db.register_collection("people", PEOPLE, "id", PEOPLE_INDEXES)
    db.register_collection("pets", json.dumps([{"path": ["id"], "type": "int64"}]), "id")
    for row in ROWS:
        db.insert("people", row)
    return db


@pytest.fixture
def people(db):
    return db.collection("people")


def ids(rows):
    return [row["id"] for row in rows]


class Ref:
    """A field reference as the typed models give one: an object with a `path` attribute."""

    def __init__(self, path):
        self.path = path


# --- Interface ----------------------------------------------------------------------------------

QUERY_SIGNATURES = {
    "and_where": "(path, value)",
    "gt_where": "(path, value)",
    "gte_where": "(path, value)",
    "lt_where": "(path, value)",
    "lte_where": "(path, value)",
    "or_where": "(other)",
    "order_by": "(path, *, desc=False)",
    "limit": "(n)",
    "explain": "()",
    "all": "(fields=None)",
}


def test_text_signatures_cover_every_method(people):
    query = people.where("id", 1)
    assert {name for name in vars(zarnith.Query) if not name.startswith("_")} == set(QUERY_SIGNATURES)
    for name, signature in QUERY_SIGNATURES.items():
        assert str(inspect.signature(getattr(query, name))) == signature, name


def test_query_has_no_constructor():
    with pytest.raises(TypeError):
        zarnith.Query()


# --- Predicates ---------------------------------------------------------------------------------

@pytest.mark.parametrize("build, expected", [
    (lambda c: c.where("name", "Cy"), [3]),
    (lambda c: c.where("age", 20), [3, 5]),
    (lambda c: c.gte_where("age", 36), [1, 4]),
    (lambda c: c.where("team", "a").gt_where("age", 20), [1]),
    (lambda c: c.where("team", "a").gte_where("age", 20), [1, 3]),
    (lambda c: c.where("team", "b").lt_where("score", 8.0), [2]),
    (lambda c: c.where("team", "b").lte_where("score", 8.0), [2, 5]),
    (lambda c: c.where("score", 7.0).and_where("team", "b"), [2]),
    (lambda c: c.where("name", "Ada").or_where(c.where("name", "Di")), [1, 4]),
    (lambda c: c.where("age", 20).or_where(c.gte_where("age", 50)).and_where("score", 8.0), [5]),
    # a missing or Null value satisfies no comparison, not even one that bounds it from below
    (lambda c: c.gte_where("age", -(2**63)), [1, 3, 4, 5]),
    (lambda c: c.gte_where("address.zip", ""), [1]),
])
def test_each_predicate_kind_selects_its_rows(people, build, expected):
    assert sorted(ids(build(people).all())) == expected


@pytest.mark.parametrize("path", [
    "address.city", "  address.city\t", ["address", "city"], ("address", "city"), Ref(["address", "city"]),
    Ref(("address", "city")),
])
def test_the_three_forms_of_a_path_address_one_field(people, path):
    assert sorted(ids(people.where(path, "London").all())) == [1, 4]


def test_a_path_attribute_that_is_no_path_leaves_the_object_to_be_read_itself(people):
    class Odd(list):
        path = ["nope", ""]

    assert sorted(ids(people.where(Odd(["address", "city"]), "London").all())) == [1, 4]


def test_comparison_values_convert_against_the_type_at_the_path(people):
    # inside an optional object: the member's type, a str
    with pytest.raises(TypeError):
        people.where("address.city", 1)
    # an optional int64 compares as an int64; a bool is an int there
    assert ids(people.where("id", True).all()) == [1]
    with pytest.raises(TypeError):
        people.where("age", None)


def test_builder_methods_leave_their_receiver_unchanged(people):
    base = people.where("team", "a")
    narrowed = base.and_where("age", 20)
    base.order_by("age").limit(1)
    assert sorted(ids(base.all())) == [1, 3]
    assert ids(narrowed.all()) == [3]


def test_or_where_requires_the_same_collection(db, people):
    with pytest.raises(ValueError) as caught:
        people.where("id", 1).or_where(db.collection("pets").where("id", 1))
    assert str(caught.value) == "or_where requires the same collection"


def test_or_where_keeps_the_first_querys_limit_and_order_else_the_others(people):
    ordered = people.gte_where("age", 0).order_by("age", desc=True).limit(2)
    plain = people.where("name", "Bob")
    # Bob has no age: first when descending
    assert ids(plain.or_where(ordered).all()) == [2, 4]
    assert ids(ordered.or_where(plain).all()) == [2, 4]
    assert ids(people.where("name", "Bob").limit(0).or_where(ordered).all()) == []


# --- Ordering and limits ------------------------------------------------------------------------

def test_ordering_puts_missing_values_last_ascending_and_first_descending(people):
    everyone = people.gte_where("id", 0)
    assert ids(everyone.order_by("age").all()) == [3, 5, 1, 4, 2]
    assert ids(everyone.order_by("age", desc=True).all()) == [2, 4, 1, 5, 3]
    assert ids(everyone.order_by(["address", "city"]).all()) == [1, 4, 3, 2, 5]
    # a later order_by replaces the earlier one; ties break by primary key
    assert ids(everyone.order_by("age").order_by("score").all()) == [4, 2, 3, 5, 1]


def test_order_by_a_path_that_names_no_field_is_accepted(people):
    assert ids(people.gte_where("id", 0).order_by("nope.deeper").all()) == [1, 2, 3, 4, 5]


@pytest.mark.parametrize("limit, expected", [(0, []), (1, [3]), (3, [3, 5, 1]), (99, [3, 5, 1, 4, 2])])
def test_limit_caps_the_ordered_result(people, limit, expected):
    assert ids(people.gte_where("id", 0).order_by("age").limit(limit).all()) == expected


@pytest.mark.parametrize("ordered", [False, True])
def test_a_limit_above_the_engines_maximum_is_a_query_error(people, ordered):
    query = people.gte_where("id", 0).limit(1048577)
    if ordered:
        query = query.order_by("age")
    with pytest.raises(zarnith.ZarnithQueryError) as caught:
        query.all()
    assert str(caught.value) == "query error: query limit 1048577 exceeds maximum 1048576"
    assert len(people.gte_where("id", 0).limit(1048576).all()) == 5


def test_all_streams_every_row_of_a_large_result():
    db = zarnith.Database.open_in_memory()
    db.register_collection("n", json.dumps([{"path": ["id"], "type": "int64"}, {"path": ["v"], "type": "string"}]),
                           "id")
    with db.transaction():
        for n in range(1000):
            db.insert("n", {"id": n, "v": str(n)})
    rows = db.collection("n").gte_where("id", 10).all(fields="v")
    assert sorted(int(row["v"]) for row in rows) == list(range(10, 1000))
    assert all(list(row) == ["v"] for row in rows)


# --- Field selection ----------------------------------------------------------------------------

@pytest.mark.parametrize("fields, expected", [
    (["name"], {"name": "Ada"}),
    (("name", "age"), {"age": 36, "name": "Ada"}),
    ("address.city", {"address": {"city": "London"}}),
    (Ref(["team"]), {"team": "a"}),
    ([["address", "city"], "address.zip", "score"], {"address": {"city": "London", "zip": "N1"}, "score": 9.5}),
    (None, ROWS[0]),
])
def test_fields_project_each_row_to_the_selected_paths(people, fields, expected):
    assert people.where("id", 1).all(fields=fields) == [expected]


def test_a_selected_field_missing_from_a_row_is_left_out(people):
    assert people.where("id", 2).all(fields=["address.city", "name"]) == [{"name": "Bob"}]


# --- Explain ------------------------------------------------------------------------------------

@pytest.mark.parametrize("build, text", [
    (lambda c: c.where("id", 3),
     'Plan:\n  CollectionScan\n  Filter Eq { path: FieldPath(["id"]), value: Int64(3) }\n'),
    (lambda c: c.where("name", "Ada"),
     'Plan:\n  IndexLookup index="by_name" kind=Unique\n'),
    (lambda c: c.where("age", 30).and_where("name", "Ada"),
     'Plan:\n  IndexLookup index="by_name" kind=Unique\n'
     '  ResidualFilter Eq { path: FieldPath(["age"]), value: Int64(30) }\n'),
    (lambda c: c.where("age", 30),
     'Plan:\n  IndexLookup index="by_age" kind=NonUnique\n'),
    (lambda c: c.gte_where("age", 18).lt_where("age", 65).and_where("team", "x").limit(10)
     .order_by("name", desc=True),
     'Plan:\n  IndexRangeLookup index="by_age" kind=NonUnique\n  KeyRange lo >= Int64(18)\n  KeyRange hi < Int64(65)\n'
     '  ResidualFilter And([Gte { path: FieldPath(["age"]), value: Int64(18) }, '
     'Lt { path: FieldPath(["age"]), value: Int64(65) }, '
     'Eq { path: FieldPath(["team"]), value: String("x") }])\n'
     '  Limit 10\n  OrderBy FieldPath(["name"]) Desc\n'),
    (lambda c: c.gte_where("score", 1.5).order_by("age"),
     'Plan:\n  CollectionScan\n  Filter Gte { path: FieldPath(["score"]), value: Float64(1.5) }\n'
     '  OrderBy FieldPath(["age"]) Asc\n'),
    (lambda c: c.where("name", "Ada").or_where(c.where("name", "Bob")).limit(0),
     'Plan:\n  CollectionScan\n  Filter Or([Eq { path: FieldPath(["name"]), value: String("Ada") }, '
     'Eq { path: FieldPath(["name"]), value: String("Bob") }])\n  Limit 0\n'),
])
def test_explain_gives_the_engines_plan_text(people, build, text):
    assert build(people).explain() == text


def test_explain_refuses_a_limit_above_the_maximum(people):
    with pytest.raises(zarnith.ZarnithQueryError, match="query limit 1048577 exceeds maximum 1048576"):
        people.where("id", 1).limit(1048577).explain()


# --- Messages -----------------------------------------------------------------------------------

@pytest.mark.parametrize("call, error, message", [
    (lambda c: c.where("  ", 1), ValueError, "path must be non-empty"),
    (lambda c: c.where([], 1), ValueError, "path must have at least one segment"),
    (lambda c: c.where(["address", ""], 1), ValueError, "path segments must be non-empty"),
    (lambda c: c.where(3, 1), ValueError, 'path must be a dotted string ("a.b") or list[str]'),
    (lambda c: c.where(["a", 1], 1), ValueError, 'path must be a dotted string ("a.b") or list[str]'),
    (lambda c: c.where(Ref([]), 1), ValueError, 'path must be a dotted string ("a.b") or list[str]'),
    (lambda c: c.where("address..city", 1), ValueError, "invalid path"),
    (lambda c: c.where("id", 1).order_by("a."), ValueError, "invalid path"),
    (lambda c: c.where("nope", 1), ValueError, "unknown field path"),
    (lambda c: c.where("name.first", "x"), ValueError, "unknown field path"),
    (lambda c: c.where("address.city.x", "x"), ValueError, "unknown field path"),
    (lambda c: c.where("id", 1).gt_where("address", {}), ValueError,
     "internal: scalar_from_py called on composite type"),
    (lambda c: c.all(fields=["nope.x"]), ValueError, 'unknown field path for this collection: ["nope", "x"]'),
    (lambda c: c.where("id", 1).all(fields=[]), ValueError, "fields must list at least one schema path"),
    (lambda c: c.where("id", 1).all(fields=()), ValueError, "fields must list at least one schema path"),
    (lambda c: c.where("id", 1).all(fields=[" "]), ValueError, "path must be non-empty"),
    (lambda c: c.where("id", 1).or_where(c), TypeError, "or_where() argument 'other' must be zarnith.Query, not zarnith.Collection"),
    (lambda c: c.where("id", 1).order_by("id", desc=1), TypeError, "order_by() argument 'desc' must be bool, not int"),
    (lambda c: c.where("id", 1).order_by("id", True), TypeError,
     "order_by() takes exactly 1 positional argument (2 given)"),
    (lambda c: c.where("id", 1).limit(1.0), TypeError, "limit() argument 'n' must be int, not float"),
    (lambda c: c.where("id", 1).limit(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda c: c.where("id", 1).limit(2**64), OverflowError, "int too big to convert"),
    (lambda c: c.where("id"), TypeError, "where() missing required argument 'value' (pos 2)"),
    (lambda c: c.where("id", 1).lte_where(path="id"), TypeError, "lte_where() missing required argument 'value' (pos 2)"),
    (lambda c: c.where("id", 1).all(fields=None, limit=3), TypeError, "'limit' is an invalid keyword argument for all()"),
    (lambda c: c.where("id", 1).explain(1), TypeError, "Query.explain() takes no arguments (1 given)"),
])
def test_builder_messages(people, call, error, message):
    with pytest.raises(error) as caught:
        call(people)
    assert type(caught.value) is error
    assert str(caught.value) == message

