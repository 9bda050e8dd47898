"""Collection: made by Database.collection for an existing collection, its where, gte_where and
all, and the current definition it reads on every call."""

import inspect
import json

import pytest

import zarnith

TEAMS = json.dumps([
    {"path": ["code"], "type": "string"},
    {"path": ["lead", "name"], "type": "string"},
    {"path": ["lead", "level"], "type": {"optional": "uint64"}},
])
TEAM_ROWS = [
    {"code": "a", "lead": {"name": "Ada", "level": 3}},
    {"code": "b", "lead": {"name": "Bob", "level": None}},
    {"code": "c", "lead": {"name": "Cy", "level": 7}},
]


@pytest.fixture
def db():
    db = zarnith.Database.open_in_memory()
    db.register_collection("teams", TEAMS, "code")
    for row in TEAM_ROWS:
        db.insert("teams", row)
    return db


def codes(rows):
    return sorted(row["code"] for row in rows)


def test_text_signatures_cover_every_method(db):
    teams = db.collection("teams")
    signatures = {"where": "(path, value)", "gte_where": "(path, value)", "all": "(fields=None)"}
    assert {name for name in vars(zarnith.Collection) if not name.startswith("_")} == set(signatures)
    for name, signature in signatures.items():
        assert str(inspect.signature(getattr(teams, name))) == signature, name
    assert str(inspect.signature(db.collection)) == "(name)"


def test_collection_of_an_unknown_name_is_the_engines_schema_error(db):
    with pytest.raises(zarnith.ZarnithSchemaError) as caught:
        db.collection("nope")
    assert str(caught.value) == 'schema error: unknown collection name "nope"'
    with pytest.raises(TypeError, match=r"^collection\(\) argument 'name' must be str, not int$"):
        db.collection(1)
    with pytest.raises(TypeError):
        zarnith.Collection()


def test_all_returns_every_row_whole_or_projected(db):
    teams = db.collection("teams")
    assert sorted(teams.all(), key=lambda row: row["code"]) == TEAM_ROWS
    assert sorted(teams.all(fields="lead.name"), key=lambda row: row["lead"]["name"]) == [
        {"lead": {"name": "Ada"}}, {"lead": {"name": "Bob"}}, {"lead": {"name": "Cy"}}]


def test_where_and_gte_where_reach_declared_nested_fields(db):
    teams = db.collection("teams")
    assert codes(teams.where("lead.name", "Bob").all()) == ["b"]
    assert codes(teams.gte_where(["lead", "level"], 3).all()) == ["a", "c"]
    assert isinstance(teams.where("code", "a"), zarnith.Query)


def test_where_converts_against_the_declared_type(db):
    teams = db.collection("teams")
    with pytest.raises(TypeError):
        teams.where("code", 1)
    with pytest.raises(OverflowError):
        teams.gte_where("lead.level", -1)
    with pytest.raises(ValueError, match="^unknown field path$"):
        teams.where("lead", "x")


def test_a_collection_reads_the_current_definition_on_every_call(db):
    teams = db.collection("teams")
    before = teams.where("code", "a")
    widened = json.loads(TEAMS) + [{"path": ["size"], "type": {"optional": "int64"}}]
    db.register_schema_version("teams", json.dumps(widened))
    db.insert("teams", {"code": "d", "lead": {"name": "Di", "level": None}, "size": 4})
    assert codes(teams.gte_where("size", 1).all()) == ["d"]
    # a query made before the change keeps its converted values and runs on the new catalog
    assert codes(before.all()) == ["a"]


def test_a_collection_keeps_its_database_alive():
    teams = zarnith.Database.open_in_memory()
    teams.register_collection("teams", TEAMS, "code")
    teams.insert("teams", TEAM_ROWS[0])
    query = teams.collection("teams").where("code", "a")
    del teams
    assert codes(query.all()) == ["a"]
