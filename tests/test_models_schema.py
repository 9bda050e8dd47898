"""zarnith.models, the declaration side: how a dataclass or pydantic class becomes a collection name,
a primary field, field definitions (read back from the file with `zarnith info`), indexes and
constraints; the declaration objects; the messages of every refusal; and the submodule without
pydantic."""

import dataclasses
import datetime
import enum
import inspect
import json
import subprocess
import sys
import typing
import uuid
from typing import Annotated, List, Optional, Union

import pytest

import zarnith
from zarnith import models

M = models


class Color(enum.Enum):
    RED = "red"
    GREEN = "green"


class Mixed(enum.Enum):
    ONE = 1
    HALF = 0.5
    WHOLE = 4.0
    PAIR = (1, 2)


@dataclasses.dataclass
class Address:
    city: str
    zip: Optional[str] = None


ADDRESS_JSON = {"object": [{"path": ["city"], "type": "string"},
                           {"path": ["zip"], "type": {"optional": "string"}}]}

# Every supported kind of annotation and the field type it gives, as `zarnith info` writes it.
SUPPORTED = [
    ("str", str, "string"),
    ("int", int, "int64"),
    ("float", float, "float64"),
    ("bool", bool, "bool"),
    ("bytes", bytes, "bytes"),
    ("uuid", uuid.UUID, "uuid"),
    ("datetime", datetime.datetime, "timestamp"),
    ("optional", Optional[int], {"optional": "int64"}),
    ("union with none first", Union[None, str], {"optional": "string"}),
    ("list", list[str], {"list": "string"}),
    ("typing list", List[Optional[float]], {"list": {"optional": "float64"}}),
    ("annotated without specs", Annotated[bool, "other metadata"], "bool"),
    ("str enum", Color, {"enum": ["red", "green"]}),
    ("enum of other values", Mixed, {"enum": ["1", "0.5", "4", "PAIR"]}),
    ("dataclass", Address, ADDRESS_JSON),
    ("optional dataclass", Optional[Address], {"optional": ADDRESS_JSON}),
    ("list of dataclasses", list[Address], {"list": ADDRESS_JSON}),
]
if sys.version_info >= (3, 10):
    SUPPORTED.append(("union operator", eval("int | None"), {"optional": "int64"}))


def dataclass_with(fields, name="Model", primary="id", namespace=None):
    """A dataclass with an `id: str` primary key followed by `fields` ((name, annotation) pairs)."""
    ns = {"__zarnith_primary_key__": primary, **(namespace or {})}
    return dataclasses.make_dataclass(name, [("id", str), *fields], namespace=ns)


def info_of(path, zarnith_tool):
    done = zarnith_tool("info", path, "--json")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)["collections"]


def test_every_supported_annotation_gives_its_field(tmp_path, zarnith_tool):
    model = dataclass_with([(f"f{i}", annotation) for i, (_, annotation, _) in enumerate(SUPPORTED)])
    db = zarnith.Database.open(str(tmp_path / "m.zdb"))
    M.collection(db, model)
    del db
    [collection] = info_of(tmp_path / "m.zdb", zarnith_tool)
    assert collection["name"] == "models" and collection["primary_field"] == "id"
    fields = {f["path"][0]: f for f in collection["fields"]}
    assert list(fields) == ["id"] + [f"f{i}" for i in range(len(SUPPORTED))]
    for i, (case, _, expected) in enumerate(SUPPORTED):
        assert fields[f"f{i}"] == {"path": [f"f{i}"], "type": expected}, case


def test_constraints_and_indexes_are_derived_and_enforced(tmp_path, zarnith_tool):
    @dataclasses.dataclass
    class Person:
        __zarnith_primary_key__ = "id"
        __zarnith_indexes__ = [M.unique("email", name="by_email"), M.index("address.city"), M.index("age")]
        id: int
        email: Annotated[str, M.constrained(email=True), "ignored", M.constrained(max_length=40)]
        age: Annotated[int, M.constrained(min_i64=0, max_i64=10)]
        nick: Annotated[str, M.constrained(nonempty=None, regex="^[a-z]+$")]
        score: Annotated[float, M.constrained(min_f64=0, max_f64=1.5)]
        address: Address

    db = zarnith.Database.open(str(tmp_path / "p.zdb"))
    people = M.collection(db, Person)
    people.insert(Person(1, "ada@example.com", 10, "ada", 1.5, Address("Oslo")))
    with pytest.raises(zarnith.ZarnithSchemaError, match="unique index violation"):
        people.insert(Person(2, "ada@example.com", 3, "bob", 0.0, Address("Rome")))
    for bad in [dict(age=11), dict(age=-1), dict(email="nope"), dict(nick="Bob"), dict(score=1.6)]:
        row = dict(id=3, email="cy@example.com", age=3, nick="cy", score=0.5, address=Address("Rome"))
        row.update(bad)
        with pytest.raises(zarnith.ZarnithValidationError):
            people.insert(Person(**row))
    assert [p.id for p in people.where(Person.age, 10).all()] == [1]
    del people, db

    [collection] = info_of(tmp_path / "p.zdb", zarnith_tool)
    constraints = {f["path"][0]: f.get("constraints") for f in collection["fields"]}
    assert constraints == {
        "id": None,
        "email": [{"email": True}, {"max_length": 40}],
        "age": [{"min_i64": 0}, {"max_i64": 10}],
        "nick": [{"nonempty": True}, {"regex": "^[a-z]+$"}],
        "score": [{"min_f64": 0.0}, {"max_f64": 1.5}],
        "address": None,
    }
    assert collection["indexes"] == [
        {"kind": "unique", "name": "by_email", "path": ["email"]},
        {"kind": "index", "name": "address.city_idx", "path": ["address", "city"]},
        {"kind": "index", "name": "age_idx", "path": ["age"]},
    ]


def test_the_other_constraint_kinds(tmp_path, zarnith_tool):
    # No annotation gives a uint64 field, so the engine refuses rows under the u64 bounds; the
    # derivation still writes what was declared.
    @dataclasses.dataclass
    class Counter:
        __zarnith_primary_key__ = "id"
        id: int
        count: Annotated[int, M.constrained(min_u64=1, max_u64=9), M.constrained(non_empty=None, url=0)]
        link: Annotated[Optional[str], M.constrained(url="ignored")] = None

    db = zarnith.Database.open(str(tmp_path / "c.zdb"))
    counters = M.collection(db, Counter)
    with pytest.raises(zarnith.ZarnithValidationError, match="MinU64 constraint requires uint64"):
        counters.insert(Counter(1, 2))
    del counters, db
    [collection] = info_of(tmp_path / "c.zdb", zarnith_tool)
    assert [f.get("constraints") for f in collection["fields"]] == [
        None, [{"min_u64": 1}, {"max_u64": 9}, {"nonempty": True}, {"url": True}], [{"url": True}]]


def nested_lists(depth):
    annotation = int
    for _ in range(depth):
        annotation = list[annotation]
    return annotation


@dataclasses.dataclass
class Node:
    __zarnith_primary_key__ = "id"
    id: str
    child: "Node"


# Every refused annotation and its message.
REFUSED = [
    ("dict", dict, ValueError, "unsupported model field type: <class 'dict'>"),
    ("typed dict", dict[str, int], ValueError, "unsupported model field type: dict[str, int]"),
    ("tuple", tuple[int, int], ValueError, "unsupported model field type: tuple[int, int]"),
    ("union of two", Union[int, str], ValueError, "unsupported model field type: typing.Union[int, str]"),
    ("literal", typing.Literal["a"], ValueError, "unsupported model field type: typing.Literal['a']"),
    ("bare list class", list, ValueError, "unsupported model field type: <class 'list'>"),
    ("bare typing list", List, ValueError, "List must have one type argument"),
    ("plain class", object, ValueError, "unsupported model field type: <class 'object'>"),
    ("too deep", nested_lists(33), ValueError, "model type nesting too deep"),
    ("deep enough", nested_lists(32), None, None),
    ("no value", Annotated[int, M.constrained(min_i64=None)], ValueError, "min_i64 requires a value"),
    ("no regex", Annotated[str, M.constrained(regex=None)], ValueError, "regex requires a value"),
    ("unknown kind", Annotated[int, M.constrained(minimum=1)], ValueError, 'unknown constraint kind "minimum"'),
    ("i64 of a str", Annotated[int, M.constrained(max_i64="9")], TypeError, None),
    ("i64 out of range", Annotated[int, M.constrained(max_i64=2**63)], OverflowError, None),
    ("u64 below zero", Annotated[int, M.constrained(min_u64=-1)], OverflowError, None),
    ("length of a float", Annotated[str, M.constrained(max_length=1.0)], TypeError, None),
    ("f64 of a str", Annotated[float, M.constrained(min_f64="x")], TypeError, None),
    ("regex of an int", Annotated[str, M.constrained(regex=1)], TypeError, None),
]
if sys.version_info >= (3, 10):
    REFUSED.append(("union operator of two", eval("int | str"), ValueError, "unsupported model field type: int | str"))


@pytest.mark.parametrize("annotation, error, message", [pytest.param(*r[1:], id=r[0]) for r in REFUSED])
def test_each_refused_annotation_and_its_message(annotation, error, message):
    db = zarnith.Database.open_in_memory()
    model = dataclass_with([("value", annotation)])
    if error is None:
        M.collection(db, model)
        return
    with pytest.raises(error) as caught:
        M.collection(db, model)
    if message is not None:
        assert str(caught.value) == message
    assert db.collection_names() == []  # nothing is registered when derivation fails


def test_a_class_that_contains_itself_ends_in_the_nesting_error():
    with pytest.raises(ValueError, match="^model type nesting too deep$"):
        M.collection(zarnith.Database.open_in_memory(), Node)


@pytest.mark.parametrize("class_name, declared, expected", [
    ("OrderItem", None, "order_items"),
    ("Status", None, "statuses"),
    ("Address", None, "addresses"),
    ("UserProfile", None, "user_profiles"),
    ("XMLNode", None, "x_m_l_nodes"),
    ("lower", None, "lowers"),
    ("ÉtatCivil", None, "État_civils"),
    ("Anything", "people", "people"),
])
def test_collection_names(class_name, declared, expected):
    db = zarnith.Database.open_in_memory()
    model = dataclass_with([], name=class_name, namespace={"__zarnith_collection__": declared})
    assert M.collection(db, model).name == expected
    assert db.collection_names() == [expected]


@pytest.mark.parametrize("namespace, error, message", [
    ({"__zarnith_collection__": 5}, TypeError, None),
    ({"__zarnith_primary_key__": 5}, ValueError, "__zarnith_primary_key__ must be a string field name"),
    ({"__zarnith_primary_key__": " \t"}, ValueError, "__zarnith_primary_key__ cannot be empty"),
    ({"__zarnith_indexes__": (M.index("id"),)}, ValueError,
     "__zarnith_indexes__ must be a list of zarnith.models.index/unique specs"),
    ({"__zarnith_indexes__": [M.index("id"), "id"]}, ValueError,
     "__zarnith_indexes__ must contain IndexSpec values from zarnith.models.index/unique"),
    ({"__zarnith_indexes__": [M.index("a..b")]}, ValueError, "invalid index field a..b: schema error: "),
])
def test_class_attribute_refusals(namespace, error, message):
    db = zarnith.Database.open_in_memory()
    with pytest.raises(error) as caught:
        M.collection(db, dataclass_with([], namespace=namespace))
    if message is not None:
        assert str(caught.value).startswith(message)
    assert db.collection_names() == []


def test_model_kind_and_primary_key_are_required():
    db = zarnith.Database.open_in_memory()

    class Plain:
        __zarnith_primary_key__ = "id"
        id: str

    with pytest.raises(ValueError) as caught:
        M.collection(db, Plain)
    assert str(caught.value) == "model must be a dataclass or a pydantic.BaseModel subclass"

    @dataclasses.dataclass
    class Keyless:
        id: str

    with pytest.raises(ValueError) as caught:
        M.collection(db, Keyless)
    assert str(caught.value) == 'model must define __zarnith_primary_key__ = "field"'
    assert db.collection_names() == []


def test_collection_registers_once_then_validates():
    db = zarnith.Database.open_in_memory()
    first = dataclass_with([("city", str)], name="Place")
    M.collection(db, first)
    M.collection(db, first)  # unchanged: validated only
    assert db.collection_names() == ["places"]
    with pytest.raises(zarnith.ZarnithSchemaError):
        M.collection(db, dataclass_with([("city", str), ("extra", int)], name="Place"))
    with pytest.raises(zarnith.ZarnithSchemaError):
        M.collection(db, dataclass_with([("city", str)], name="Place", primary="city"))
    with pytest.raises(zarnith.ZarnithSchemaError, match="model index definitions do not match"):
        M.collection(db, dataclass_with([("city", str)], name="Place",
                                        namespace={"__zarnith_indexes__": [M.index("city")]}))


def test_field_refs_stand_for_fields_without_a_default():
    model = dataclass_with([("city", str), ("zip", Optional[str], dataclasses.field(default=None))])
    M.collection(zarnith.Database.open_in_memory(), model)
    assert isinstance(model.city, M.FieldRef) and model.city.path == ["city"]
    assert model.id.path == ["id"]
    assert model.zip is None  # a class-level default stays
    model.city.path.append("changed")  # `path` is a fresh list each time
    assert model.city.path == ["city"]
    assert model("a", "Oslo").city == "Oslo"


def test_declaration_objects():
    spec = M.index("address.city")
    assert (spec.field, spec.name, spec.unique) == ("address.city", None, False)
    spec = M.unique("email", "by_email")
    assert (spec.field, spec.name, spec.unique) == ("email", "by_email", True)
    specs = M.constrained(min_i64=0, email=None, regex=r"\d")
    assert [type(s) for s in specs] == [M.ConstraintSpec] * 3
    assert [(s.kind, s.value) for s in specs] == [("min_i64", 0), ("email", None), ("regex", r"\d")]
    assert M.constrained() == []
    with pytest.raises(AttributeError):
        spec.unique = False


def test_text_signatures_and_docstrings():
    expected = {
        "collection": "(db, model_cls)",
        "async_collection": "(db, model_cls)",
        "plan": "(db, model_cls)",
        "apply": "(db, model_cls, *, force=False)",
        "async_plan": "(db, model_cls)",
        "async_apply": "(db, model_cls, *, force=False)",
        "index": "(field, name=None)",
        "unique": "(field, name=None)",
        "constrained": "(**kwargs)",
    }
    for name, signature in expected.items():
        assert str(inspect.signature(getattr(M, name))) == signature, name
    assert M.constrained.__doc__.startswith("Create a constraint spec for `typing.Annotated` metadata.")
    assert "year: Annotated[int, zarnith.models.constrained(min_i64=0)]" in M.constrained.__doc__
    public = [name for name in vars(M) if not name.startswith("_")]
    assert public == [*expected, "ModelCollection", "ModelQuery", "AsyncModelCollection", "AsyncModelQuery",
                      "IndexSpec", "ConstraintSpec", "FieldRef"]
    assert M.__name__ == "models" and zarnith.models is M


@pytest.mark.parametrize("cls", ["ModelCollection", "ModelQuery", "AsyncModelCollection", "AsyncModelQuery",
                                 "IndexSpec", "ConstraintSpec", "FieldRef"])
def test_classes_cannot_be_instantiated(cls):
    with pytest.raises(TypeError):
        getattr(M, cls)()


def test_type_errors_name_their_parameter():
    db = zarnith.Database.open_in_memory()
    model = dataclass_with([])
    cases = [
        (lambda: M.collection(1, model), r"^collection\(\) argument 'db' must be zarnith\.Database, not int$"),
        (lambda: M.async_collection(db, model),
         r"^async_collection\(\) argument 'db' must be zarnith\.AsyncDatabase, not zarnith\.Database$"),
        (lambda: M.plan(None, model), r"^plan\(\) argument 'db' must be zarnith\.Database, not NoneType$"),
        (lambda: M.apply(db, model, force=1), r"^apply\(\) argument 'force' must be bool, not int$"),
        (lambda: M.apply(db, model, True), r"^apply\(\) takes exactly 2 positional arguments \(3 given\)$"),
        (lambda: M.collection(db), r"^collection\(\) missing required argument 'model_cls' \(pos 2\)$"),
        (lambda: M.index(1), r"^index\(\) argument 'field' must be str, not int$"),
        (lambda: M.unique("a", name=2), r"^unique\(\) argument 'name' must be str or None, not int$"),
        (lambda: M.constrained(1), r"^constrained\(\) takes 0 positional arguments but 1 was given$"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError, match=message):
            call()


WITHOUT_PYDANTIC = r'''
import dataclasses, sys
try:
    import pydantic
    class Item(pydantic.BaseModel):
        __zarnith_primary_key__ = "id"
        id: str
except ImportError:
    Item = None
sys.modules["pydantic"] = None   # from here on, pydantic cannot be imported
import zarnith
from zarnith import models

class Plain:
    __zarnith_primary_key__ = "id"

@dataclasses.dataclass
class Thing:
    __zarnith_primary_key__ = "id"
    id: str

db = zarnith.Database.open_in_memory()
things = models.collection(db, Thing)
things.insert(Thing("a"))
assert things.get("a") == Thing("a")
refused = []
for model in [cls for cls in (Item, Plain) if cls is not None]:
    try:
        models.collection(db, model)
    except ValueError as e:
        refused.append(str(e))
print(len(refused), set(refused))
'''


def test_without_pydantic_dataclasses_work_and_other_classes_are_refused():
    done = subprocess.run([sys.executable, "-c", WITHOUT_PYDANTIC], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    count = 2 if "pydantic" in sys.modules or _pydantic_installed() else 1
    assert done.stdout == f"{count} {{'model must be a dataclass or a pydantic.BaseModel subclass'}}\n"


def _pydantic_installed():
    try:
        import pydantic  # noqa: F401
    except ImportError:
        return False
    return True


def test_pydantic_models_derive_like_dataclasses(tmp_path, zarnith_tool):
    pydantic = pytest.importorskip("pydantic")

    class Place(pydantic.BaseModel):
        city: str
        zip: Optional[str] = None

    class Visit(pydantic.BaseModel):
        __zarnith_primary_key__ = "id"
        __zarnith_indexes__ = [M.index("place.city", name="by_city")]
        id: int
        when: datetime.datetime
        color: Color
        place: Place
        tags: list[str] = []

    db = zarnith.Database.open(str(tmp_path / "v.zdb"))
    assert M.collection(db, Visit).name == "visits"
    assert Visit.id.path == ["id"]
    del db
    [collection] = info_of(tmp_path / "v.zdb", zarnith_tool)
    assert collection["fields"] == [
        {"path": ["id"], "type": "int64"},
        {"path": ["when"], "type": "timestamp"},
        {"path": ["color"], "type": {"enum": ["red", "green"]}},
        {"path": ["place"], "type": ADDRESS_JSON},
        {"path": ["tags"], "type": {"list": "string"}},
    ]
    assert collection["indexes"] == [{"kind": "index", "name": "by_city", "path": ["place", "city"]}]
