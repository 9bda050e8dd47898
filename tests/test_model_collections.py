"""zarnith.models, the collection side: ModelCollection and ModelQuery (and their asyncio forms)
storing and returning model objects, round trips through files with reopen, update's merge, enum and
datetime conversions, projections, and plan/apply of changed model classes."""

import dataclasses
import datetime
import enum
import gc
import inspect
import sys
import uuid
import weakref
from typing import Annotated, Optional

import pytest

import zarnith
from zarnith import models as M

UTC = datetime.timezone.utc


class Color(enum.Enum):
    RED = "red"
    GREEN = "green"


class Size(enum.Enum):
    SMALL = 1
    LARGE = 2.5
    ODD = (1, 2)


@dataclasses.dataclass
class Address:
    city: str
    zip: Optional[str] = None


@dataclasses.dataclass
class Person:
    __zarnith_primary_key__ = "id"
    __zarnith_indexes__ = [M.unique("email"), M.index("address.city", name="by_city")]
    id: int
    email: str
    born: datetime.datetime
    color: Color
    size: Size
    token: uuid.UUID
    address: Address
    tags: list[str]
    score: Annotated[Optional[float], M.constrained(min_f64=0)] = None


def ada(**changes):
    fields = dict(id=1, email="ada@example.com", born=datetime.datetime(1815, 12, 10, tzinfo=UTC), color=Color.RED,
                  size=Size.SMALL, token=uuid.UUID(int=7), address=Address("London"), tags=["math"], score=9.5)
    fields.update(changes)
    return Person(**fields)


PEOPLE = [
    ada(),
    ada(id=2, email="bob@example.com", color=Color.GREEN, size=Size.LARGE, address=Address("Paris", "75001"),
        tags=[], score=None),
    ada(id=3, email="cy@example.com", size=Size.ODD, address=Address("London", "N1"), score=1.0),
]


@pytest.fixture
def people():
    db = zarnith.Database.open_in_memory()
    collection = M.collection(db, Person)
    for person in PEOPLE:
        collection.insert(person)
    return collection


def ids(objects):
    return sorted(o.id for o in objects)


def test_a_dataclass_round_trips_through_a_file_and_reopen(tmp_path):
    path = str(tmp_path / "people.zdb")
    people = M.collection(zarnith.Database.open(path), Person)
    for person in PEOPLE:
        people.insert(person)
    del people
    db = zarnith.Database.open(path)
    raw = db.get("persons", 1)
    # Enum members are stored as the text the schema lists; the datetime as microseconds.
    assert (raw["color"], raw["size"], raw["born"]) == ("red", "1", round(PEOPLE[0].born.timestamp() * 1e6))
    people = M.collection(db, Person)
    for person in PEOPLE:
        back = people.get(person.id)
        # Nested dataclasses come back as dicts; everything else as it went in, the enums as their
        # members' values and the datetime aware in UTC.
        expected = dataclasses.replace(person, address=dataclasses.asdict(person.address),
                                       color=person.color.value, size=person.size.value)
        assert back == expected
        assert back.born.tzinfo is not None and back.born == person.born


def test_get_and_delete_take_a_key_or_a_model_object(people):
    first = people.get(1)
    assert first.email == "ada@example.com"
    assert people.get(ada(email="other")).email == "ada@example.com"  # the object's primary key counts
    assert people.get(99) is None
    people.delete(ada())
    people.delete(2)
    assert ids(people.all()) == [3]
    with pytest.raises(TypeError):
        people.get("1")  # converted like Database.get: an int64 key


def test_update_merges_nested_dicts_and_needs_a_row(people):
    people.update(2, {"address": {"zip": "75002"}, "tags": ["x"]})
    bob = people.get(2)
    assert bob.address == {"city": "Paris", "zip": "75002"} and bob.tags == ["x"] and bob.email == "bob@example.com"
    people.update(3, ada(id=3, email="cy2@example.com", color=Color.GREEN))  # a model object patch: every field
    cy = people.get(3)
    assert (cy.email, cy.color, cy.size) == ("cy2@example.com", "green", 1)
    with pytest.raises(ValueError, match="^cannot update missing row$"):
        people.update(42, {"email": "x"})
    with pytest.raises(zarnith.ZarnithSchemaError, match="unique index violation"):
        people.update(3, {"email": "ada@example.com"})
    with pytest.raises(ValueError, match='^unknown field "nope"$'):
        people.update(3, {"nope": 1})
    with pytest.raises(zarnith.ZarnithValidationError):
        people.update(3, {"score": -1.0})
    assert people.get(3) == cy


def test_insert_refuses_what_is_no_model_object(people):
    with pytest.raises(TypeError):
        people.insert({"id": 5})  # dataclasses.asdict's own refusal
    with pytest.raises(ValueError, match='^expected string for enum$'):
        people.insert(dataclasses.replace(ada(id=5), color=3))


def test_queries_return_model_objects(people):
    london = people.where("address.city", "London")
    assert isinstance(london, M.ModelQuery)
    assert ids(london.all()) == [1, 3]
    assert ids(london.and_where(["color"], "red").all()) == [1, 3]
    assert ids(people.where(Person.color, Color.GREEN).all()) == [2]  # a member compares as its text
    assert ids(people.where("size", Size.ODD).all()) == ids(people.where("size", "ODD").all()) == [3]
    assert ids(london.and_where(Person.id, 3).all()) == [3]
    ordered = people.where(Person.color, "red").order_by(Person.id, desc=True)
    assert [p.id for p in ordered.all()] == [3, 1]
    assert [p.id for p in ordered.limit(1).all()] == [3]
    assert "by_city" in london.explain()
    with pytest.raises(ValueError, match="^unknown field path$"):
        people.where("nope", 1)
    with pytest.raises(TypeError, match=r"^order_by\(\) argument 'desc' must be bool, not int$"):
        london.order_by("id", desc=1)
    with pytest.raises(OverflowError):
        london.limit(-1)


def test_projections_build_without_validation(people):
    with pytest.raises(TypeError):  # the dataclass refuses a row without its other fields
        people.all(fields=["id"])
    with pytest.raises(TypeError):
        people.where("color", "red").select("email").all()
    with pytest.raises(ValueError, match="^fields must list at least one schema path$"):
        people.where("color", "red").all(fields=[])


def test_pydantic_models_round_trip_and_validate(tmp_path):
    pydantic = pytest.importorskip("pydantic")

    class Place(pydantic.BaseModel):
        city: str
        zip: Optional[str] = None

    class Visit(pydantic.BaseModel):
        __zarnith_primary_key__ = "id"
        id: int
        when: datetime.datetime
        color: Color
        size: Size
        place: Place
        note: Optional[str] = None

    path = str(tmp_path / "visits.zdb")
    visits = M.collection(zarnith.Database.open(path), Visit)
    first = Visit(id=1, when=datetime.datetime(2024, 1, 1, tzinfo=UTC), color=Color.GREEN, size=Size.LARGE,
                  place=Place(city="Oslo"))
    second = Visit(id=2, when=datetime.datetime(2024, 5, 1, 12, tzinfo=UTC), color=Color.RED, size=Size.SMALL,
                   place=Place(city="Rome", zip="00100"), note="hi")
    visits.insert(first)
    visits.insert(second)
    del visits
    visits = M.collection(zarnith.Database.open(path), Visit)
    assert visits.get(1) == first and visits.get(second) == second  # enums and nested models rebuilt
    assert sorted(visits.all(), key=lambda v: v.id) == [first, second]
    assert visits.where(Visit.color, "red").all() == [second]

    partial = visits.where("id", 2).all(fields=["id", "note"])
    assert len(partial) == 1 and (partial[0].id, partial[0].note) == (2, "hi")
    assert "color" not in partial[0].model_fields_set  # built without validation, other fields missing
    assert visits.where("id", 2).select(["place.city"]).all()[0].place == {"city": "Rome"}

    visits.update(1, {"place": {"zip": "0150"}, "note": "later"})
    assert visits.get(1) == first.model_copy(update={"place": Place(city="Oslo", zip="0150"), "note": "later"})
    visits.update(2, second.model_copy(update={"note": None}))
    assert visits.get(2).note is None

    class Strict(pydantic.BaseModel):
        __zarnith_primary_key__ = "id"
        id: int
        note: Annotated[str, pydantic.Field(min_length=3)]  # metadata of pydantic's own, not the engine's

    raw = zarnith.Database.open_in_memory()
    strict = M.collection(raw, Strict)
    raw.insert("stricts", {"id": 1, "note": "x"})
    with pytest.raises(pydantic.ValidationError):
        strict.get(1)
    assert strict.all(fields="note")[0].note == "x"  # not validated


def test_plan_and_apply_a_changed_model(tmp_path):
    @dataclasses.dataclass
    class Item:
        __zarnith_primary_key__ = "id"
        id: str
        price: int

    path = str(tmp_path / "items.zdb")
    db = zarnith.Database.open(path)
    items = M.collection(db, Item)
    items.insert(Item("a", 3))
    assert M.plan(db, Item) == {"change": "safe", "steps": []}

    @dataclasses.dataclass
    class ItemV2:
        __zarnith_collection__ = "items"
        __zarnith_primary_key__ = "id"
        id: str
        price: int
        note: Optional[str] = None

    assert M.plan(db, ItemV2) == {"change": "safe", "steps": []}
    assert M.apply(db, ItemV2) == 2
    v2 = M.collection(db, ItemV2)
    assert v2.get("a") == ItemV2("a", 3, None)

    @dataclasses.dataclass
    class ItemV3:
        __zarnith_collection__ = "items"
        __zarnith_primary_key__ = "id"
        __zarnith_indexes__ = [M.unique("sku")]
        id: str
        price: int
        note: Optional[str]
        sku: str

    plan = M.plan(db, ItemV3)
    assert plan["change"] == "needs_migration" and plan["steps"] == ["backfill_top_level_field:sku"]
    with pytest.raises(zarnith.ZarnithSchemaError, match="migration required"):
        M.apply(db, ItemV3)
    assert M.apply(db, ItemV3, force=True) == 3
    db.backfill_top_level_field("items", "sku", "sku-a")
    db.rebuild_indexes("items")
    assert M.collection(db, ItemV3).get("a") == ItemV3("a", 3, None, "sku-a")

    @dataclasses.dataclass
    class ItemBroken:
        __zarnith_collection__ = "items"
        __zarnith_primary_key__ = "id"
        id: str
        price: str

    broken = M.plan(db, ItemBroken)
    assert broken["change"] == "breaking" and broken["reason"] and broken["steps"] == []
    with pytest.raises(zarnith.ZarnithSchemaError):
        M.apply(db, ItemBroken)
    del items, v2, db
    db = zarnith.Database.open(path)
    assert M.collection(db, ItemV3).get("a") == ItemV3("a", 3, None, "sku-a")


def test_text_signatures_and_names(people):
    collection_methods = {"insert": "(obj)", "get": "(pk_or_obj)", "delete": "(pk_or_obj)", "update": "(pk, patch)",
                          "where": "(path, value)", "all": "(*, fields=None)"}
    query_methods = {"select": "(fields)", "and_where": "(path, value)", "order_by": "(path, *, desc=False)",
                     "limit": "(n)", "explain": "()", "all": "(*, fields=None)"}
    for cls, expected in [(M.ModelCollection, collection_methods), (M.AsyncModelCollection, collection_methods),
                          (M.ModelQuery, query_methods), (M.AsyncModelQuery, query_methods)]:
        assert {name for name in vars(cls) if not name.startswith("_")} - {"name"} == set(expected), cls
        for name, signature in expected.items():
            unbound = "(self, /" + (", " if signature != "()" else "") + signature[1:]
            assert str(inspect.signature(getattr(cls, name))) == unbound, (cls, name)
    for name, signature in collection_methods.items():
        assert str(inspect.signature(getattr(people, name))) == signature, name
    assert people.name == "persons"
    assert M.ModelCollection.__doc__ == "A registered model-backed collection."
    assert M.ModelQuery.__doc__ == "Query builder that returns model instances."
    assert M.AsyncModelCollection.__doc__ == "Async model-backed collection (see [`AsyncDatabase`])."
    assert M.AsyncModelQuery.__doc__ == "Async query builder returning model instances."
    with pytest.raises(TypeError, match=r"^get\(\) missing required argument 'pk_or_obj' \(pos 1\)$"):
        people.get()
    with pytest.raises(TypeError, match=r"^all\(\) takes exactly 0 positional arguments \(1 given\)$"):
        people.all(["id"])


@pytest.mark.asyncio
async def test_async_model_collections(tmp_path):
    db = await zarnith.AsyncDatabase.open(str(tmp_path / "a.zdb"))
    people = M.async_collection(db, Person)  # immediate, not awaitable
    assert isinstance(people, M.AsyncModelCollection) and people.name == "persons"
    for person in PEOPLE:
        assert await people.insert(person) is None
    first = await people.get(PEOPLE[0])
    assert first.email == "ada@example.com" and first.born == PEOPLE[0].born
    assert await people.get(99) is None
    await people.update(2, {"address": {"zip": "1"}})
    assert (await people.get(2)).address == {"city": "Paris", "zip": "1"}
    with pytest.raises(ValueError, match="^cannot update missing row$"):
        await people.update(42, {})
    query = people.where(["address", "city"], "London")
    assert isinstance(query, M.AsyncModelQuery)
    assert ids(await query.all()) == [1, 3]
    assert [p.id for p in await query.order_by("id", desc=True).limit(1).all()] == [3]
    assert "by_city" in await query.explain()
    await people.delete(3)
    assert ids(await people.all()) == [1, 2]
    with pytest.raises(TypeError):
        await people.all(fields="email")
    with pytest.raises(ValueError, match="^unknown field path$"):
        people.where("nope", 1)  # raised by the call, before any await

    assert await M.async_plan(db, Person) == {"change": "safe", "steps": []}
    with pytest.raises(TypeError, match=r"^async_plan\(\) argument 'db' must be zarnith\.AsyncDatabase"):
        M.async_plan(zarnith.Database.open_in_memory(), Person)

    @dataclasses.dataclass
    class PersonV2(Person):
        __zarnith_collection__ = "persons"
        nickname: Optional[str] = None

    assert await M.async_apply(db, PersonV2, force=False) == 2
    assert (await M.async_collection(db, PersonV2).get(1)).nickname is None


def test_mixed_model_calls_leak_no_references():
    db = zarnith.Database.open_in_memory()
    people = M.collection(db, Person)
    person = PEOPLE[0]
    people.insert(person)
    patch = {"address": {"zip": "E1"}}
    transaction = db.transaction()

    def rolled_back_writes():
        transaction.__enter__()
        people.insert(person)
        people.update(1, patch)
        people.delete(person)
        transaction.__exit__(KeyError, None, None)

    def expect(error, call, *args):
        with pytest.raises(error):
            call(*args)

    calls = [
        lambda: people.get(person),
        lambda: people.get(99),
        lambda: people.all(),
        lambda: people.where(Person.color, Color.RED).order_by("id", desc=True).limit(2).all(),
        lambda: people.where("id", 1).select("email").explain(),
        lambda: M.collection(db, Person),
        lambda: M.plan(db, Person),
        rolled_back_writes,
        lambda: expect(ValueError, people.update, 99, patch),
        lambda: expect(TypeError, people.insert, patch),
        lambda: expect(TypeError, lambda: people.all(fields=["id"])),
        lambda: expect(ValueError, M.collection, db, dict),
        lambda: expect(TypeError, M.collection, 1, Person),
    ]
    watched = [db, people, person, patch, Person, Color.RED, M.ModelCollection]

    def run(count):
        for i in range(count):
            calls[i % len(calls)]()

    run(2_000)  # warm up caches and free lists
    references = [sys.getrefcount(obj) for obj in watched]
    run(20_000)
    assert [sys.getrefcount(obj) for obj in watched] == references


def test_a_collection_kept_on_its_own_class_is_collected():
    def make():
        @dataclasses.dataclass
        class Note:
            __zarnith_primary_key__ = "id"
            id: int

        db = zarnith.Database.open_in_memory()
        Note.notes = M.collection(db, Note)  # class -> collection -> class
        Note.query = Note.notes.where(Note.id, 1).select("id")
        return weakref.ref(Note)

    ref = make()
    gc.collect()
    assert ref() is None
