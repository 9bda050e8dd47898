"""The asyncio classes: every method awaited, the split between errors of the call and errors of
the await, transactions, reads that run side by side on workers, a loop that keeps running while a
worker works, cancellation, and a stress of many tasks and threads that must end."""

import asyncio
import inspect
import json
import random
import threading
import uuid

import pytest

import zarnith

PEOPLE = json.dumps([
    {"path": ["id"], "type": "int64"},
    {"path": ["name"], "type": "string"},
    {"path": ["token"], "type": {"optional": "uuid"}},
    {"path": ["team", "lead"], "type": {"optional": "string"}},
])
PEOPLE_INDEXES = json.dumps([{"name": "by_name", "path": ["name"], "kind": "unique"}])
ADA = {"id": 1, "name": "Ada", "token": uuid.UUID(int=1), "team": {"lead": "Cy"}}
BOB = {"id": 2, "name": "Bob", "token": None, "team": {"lead": None}}

A = zarnith.AsyncDatabase


async def people_db(db):
    await db.register_collection("people", PEOPLE, "id", PEOPLE_INDEXES)
    await db.insert("people", ADA)
    await db.insert("people", BOB)
    return db


def names(rows):
    return sorted(row["name"] for row in rows)


# --- Interface ----------------------------------------------------------------------------------

def public(cls):
    return {name for name in vars(cls) if not name.startswith("_")}


@pytest.mark.parametrize("sync_class, async_class", [
    (zarnith.Collection, zarnith.AsyncCollection),
    (zarnith.Query, zarnith.AsyncQuery),
])
def test_async_builders_have_the_synchronous_signatures(sync_class, async_class):
    assert public(async_class) == public(sync_class)
    for name in public(sync_class):
        assert inspect.signature(getattr(async_class, name)) == inspect.signature(getattr(sync_class, name)), name


def test_async_database_has_the_synchronous_signatures_but_no_recovery_info():
    assert public(A) == public(zarnith.Database) - {"recovery_info"}
    for name in public(A):
        assert str(inspect.signature(getattr(A, name))) == str(inspect.signature(getattr(zarnith.Database, name))), name
    assert str(inspect.signature(zarnith.AsyncTransaction.__aenter__)) == "(self, /)"
    assert str(inspect.signature(zarnith.AsyncTransaction.__aexit__)) == (
        "(self, /, exc_type=None, _exc_value=None, _traceback=None)")
    assert zarnith.AsyncTransaction.__doc__ == "Async context manager for ``AsyncDatabase.transaction()``."
    assert "asyncio" in A.__doc__
    for cls in (A, zarnith.AsyncTransaction, zarnith.AsyncCollection, zarnith.AsyncQuery):
        with pytest.raises(TypeError):
            cls()


def test_an_awaitable_method_needs_a_running_loop():
    async def open_in_memory():
        return await A.open_in_memory()

    db = asyncio.run(open_in_memory())
    with pytest.raises(RuntimeError, match="no running event loop"):
        db.collection_names()


# --- Every method -------------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_every_database_method_awaited(tmp_path):
    path = str(tmp_path / "db.zdb")
    db = await people_db(await A.open(path))
    assert await db.path() == path
    assert await db.collection_names() == ["people"]
    assert await db.register_collection("pets", json.dumps([{"path": ["id"], "type": "int64"}]), "id") == (2, 1)
    assert await db.get("people", 1) == {"id": 1, "name": "Ada", "token": uuid.UUID(int=1), "team": {"lead": "Cy"}}
    assert await db.get("people", 3) is None
    assert await db.delete("people", 2) is None
    assert await db.get("people", 2) is None

    widened = json.dumps(json.loads(PEOPLE) + [{"path": ["age"], "type": "int64"}])
    plan = await db.plan_schema_version("people", widened)
    assert plan["change"] == "needs_migration" and plan["steps"] == ["backfill_top_level_field:age"]
    assert await db.register_schema_version("people", widened, force=True) == 2
    assert await db.backfill_top_level_field("people", "age", 36) is None
    assert await db.backfill_field_at_path("people", ["team", "lead"], "Di") is None
    assert await db.rebuild_indexes("people") is None
    assert (await db.get("people", 1))["age"] == 36

    assert await db.checkpoint() is None
    assert await db.export_snapshot(str(tmp_path / "snap.zdb")) is None
    assert await db.compact_to(str(tmp_path / "compact.zdb")) is None
    assert await db.compact() is None
    copy = await A.open_snapshot(str(tmp_path / "snap.zdb"))
    assert (await copy.get("people", 1))["age"] == 36
    image = await copy.snapshot_bytes()
    assert (await (await A.open_snapshot_bytes(image)).collection_names()) == ["people", "pets"]
    del db  # the file's writer lock goes with the last reference
    assert await A.restore_snapshot(str(tmp_path / "compact.zdb"), path) is None
    assert (await (await A.open(path, read_only=True)).get("people", 1))["age"] == 36


@pytest.mark.asyncio
async def test_collection_and_query_methods_awaited():
    db = await people_db(await A.open_in_memory())
    people = db.collection("people")
    assert isinstance(people, zarnith.AsyncCollection)
    assert names(await people.all()) == ["Ada", "Bob"]
    assert await people.all(fields="team.lead") == [{"team": {"lead": "Cy"}}, {"team": {"lead": None}}]
    query = people.gte_where("id", 0).order_by("name", desc=True).limit(1)
    assert isinstance(query, zarnith.AsyncQuery)
    assert await query.all(fields=["name"]) == [{"name": "Bob"}]
    assert await people.where("name", "Ada").explain() == 'Plan:\n  IndexLookup index="by_name" kind=Unique\n'
    either = people.where("name", "Ada").or_where(people.where("id", 2))
    assert names(await either.and_where("id", 2).all()) == ["Bob"]
    with pytest.raises(TypeError, match="must be zarnith.AsyncQuery, not zarnith.Query"):
        people.where("id", 1).or_where(_sync_query())


def _sync_query():
    db = zarnith.Database.open_in_memory()
    db.register_collection("people", PEOPLE, "id")
    return db.collection("people").where("id", 1)


# --- Errors: at the call or at the await --------------------------------------------------------

@pytest.mark.parametrize("call, error, message", [
    (lambda db: A.open("x", recovery="Strict"), ValueError, "recovery must be 'strict' or 'auto_truncate', got \"Strict\""),
    (lambda db: A.open(1), TypeError, "open() argument 'path' must be str, not int"),
    (lambda db: A.open_snapshot_bytes("x"), TypeError, "open_snapshot_bytes() argument 'data' must be bytes, not str"),
    (lambda db: db.register_collection("c", "not json", "id"), ValueError, None),
    (lambda db: db.plan_schema_version("people", PEOPLE, "[{}]"), ValueError, 'index missing "name" or name is not a string'),
    (lambda db: db.insert("people", {"id": 3, "nope": 1}), ValueError, 'unknown field "nope"'),
    (lambda db: db.insert("people", [1]), TypeError, "insert() argument 'row' must be dict, not list"),
    (lambda db: db.insert("nope", {}), zarnith.ZarnithSchemaError, 'schema error: unknown collection name "nope"'),
    (lambda db: db.get("people", "1"), TypeError, None),
    (lambda db: db.delete("nope", 1), zarnith.ZarnithSchemaError, 'schema error: unknown collection name "nope"'),
    (lambda db: db.backfill_top_level_field("people", "nope", 1), ValueError, 'unknown field "nope"'),
    (lambda db: db.backfill_field_at_path("people", ["team", "x"], 1), ValueError, 'unknown field path ["team", "x"]'),
    (lambda db: db.register_schema_version("people", PEOPLE, force=1), TypeError,
     "register_schema_version() argument 'force' must be bool, not int"),
    (lambda db: db.collection("nope"), zarnith.ZarnithSchemaError, 'schema error: unknown collection name "nope"'),
    (lambda db: db.collection("people").where("nope", 1), ValueError, "unknown field path"),
    (lambda db: db.collection("people").all(fields=[]), ValueError, "fields must list at least one schema path"),
    (lambda db: db.collection("people").where("id", 1).limit(-1), OverflowError, None),
])
@pytest.mark.asyncio
async def test_call_time_errors_are_raised_by_the_call(call, error, message):
    db = await people_db(await A.open_in_memory())
    with pytest.raises(error) as caught:
        call(db)
    if message is not None:
        assert str(caught.value) == message


@pytest.mark.parametrize("call, error, message", [
    (lambda db: db.register_collection("people", PEOPLE, "id"), zarnith.ZarnithSchemaError, None),
    (lambda db: db.rebuild_indexes("nope"), zarnith.ZarnithSchemaError, 'schema error: unknown collection name "nope"'),
    (lambda db: db.insert("people", {"id": 3}), zarnith.ZarnithSchemaError,
     'schema error: insert row missing field "name"'),
    (lambda db: db.insert("people", {"id": 3, "name": "Ada", "token": None, "team": {"lead": None}}),
     zarnith.ZarnithSchemaError, "schema error: unique index violation"),
    (lambda db: db.compact(), ValueError, "compact_in_place is only supported for file-backed databases"),
    (lambda db: db.compact_to("x"), ValueError, "compact_to is only supported for file-backed databases"),
    (lambda db: A.open_snapshot_bytes(b"junk"), zarnith.ZarnithFormatError,
     "format error: truncated header: got 4 bytes, expected 32"),
    (lambda db: A.open_snapshot("/nonexistent/zarnith.zdb"), OSError, None),
    (lambda db: db.collection("people").where("id", 1).limit(1048577).all(), zarnith.ZarnithQueryError,
     "query error: query limit 1048577 exceeds maximum 1048576"),
    (lambda db: db.collection("people").where("id", 1).limit(1048577).explain(), zarnith.ZarnithQueryError,
     "query error: query limit 1048577 exceeds maximum 1048576"),
    (lambda db: db.transaction().__aexit__(), zarnith.ZarnithTransactionError,
     "transaction error: no active transaction"),
])
@pytest.mark.asyncio
async def test_worker_errors_are_raised_by_the_await(call, error, message):
    db = await people_db(await A.open_in_memory())
    awaitable = call(db)
    with pytest.raises(error) as caught:
        await awaitable
    if message is not None:
        assert str(caught.value) == message


@pytest.mark.asyncio
async def test_snapshot_bytes_of_a_file_is_refused_at_the_await(tmp_path):
    db = await A.open(str(tmp_path / "db.zdb"))
    awaitable = db.snapshot_bytes()
    with pytest.raises(ValueError, match="^snapshot_bytes is only supported for in-memory databases$"):
        await awaitable


# --- Transactions -------------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_transaction_commits_at_the_end_and_rolls_back_on_an_exception():
    db = await people_db(await A.open_in_memory())
    async with db.transaction() as bound:
        assert bound is None
        await db.insert("people", {"id": 3, "name": "Cy", "token": None, "team": {"lead": None}})
        assert (await db.get("people", 3))["name"] == "Cy"
    assert (await db.get("people", 3))["name"] == "Cy"

    with pytest.raises(KeyError):
        async with db.transaction():
            await db.insert("people", {"id": 4, "name": "Di", "token": None, "team": {"lead": None}})
            raise KeyError("undo")
    assert await db.get("people", 4) is None


@pytest.mark.asyncio
async def test_transaction_steps_awaited_directly():
    db = await people_db(await A.open_in_memory())
    transaction = db.transaction()
    assert await transaction.__aenter__() is None
    with pytest.raises(zarnith.ZarnithTransactionError, match="nested transactions are not supported"):
        await db.transaction().__aenter__()
    await db.delete("people", 1)
    assert await transaction.__aexit__(KeyError, KeyError("x"), None) is False
    assert (await db.get("people", 1))["name"] == "Ada"
    # a new transaction can begin on the same object once the first has ended
    assert await transaction.__aenter__() is None
    await db.delete("people", 1)
    assert await transaction.__aexit__(None, None, None) is False
    assert await db.get("people", 1) is None


@pytest.mark.asyncio
async def test_dropping_an_open_transaction_rolls_it_back():
    db = await people_db(await A.open_in_memory())
    transaction = db.transaction()
    await transaction.__aenter__()
    await db.delete("people", 1)
    del transaction
    assert (await db.get("people", 1))["name"] == "Ada"
    async with db.transaction():  # the handle is free again
        pass


# --- Threads ------------------------------------------------------------------------------------

def gated_uuid(gate):
    """A uuid.UUID class whose construction (as rows are converted, on the worker) calls `gate`."""

    class GatedUUID(uuid.UUID):
        def __init__(self, *args, **kwargs):
            gate()
            super().__init__(*args, **kwargs)

    return GatedUUID


@pytest.mark.asyncio
async def test_concurrent_reads_run_on_two_workers_at_once(monkeypatch):
    db = await people_db(await A.open_in_memory())
    people = db.collection("people")
    lock = threading.Lock()
    inside = []
    most = 0
    both_inside = threading.Barrier(2, timeout=20)

    def gate():
        nonlocal most
        with lock:
            inside.append(threading.get_ident())
            most = max(most, len(inside))
        both_inside.wait()  # broken, and the read fails, unless the other read is inside too
        with lock:
            inside.remove(threading.get_ident())

    monkeypatch.setattr(uuid, "UUID", gated_uuid(gate))
    row, rows = await asyncio.gather(db.get("people", 1), people.where("id", 1).all())
    assert most == 2
    assert row == rows[0] and row["token"].int == 1


@pytest.mark.asyncio
async def test_the_loop_runs_other_tasks_while_a_worker_works(monkeypatch):
    db = await people_db(await A.open_in_memory())
    released = threading.Event()

    def gate():
        assert released.wait(20), "the event loop never ran the task that releases the worker"

    monkeypatch.setattr(uuid, "UUID", gated_uuid(gate))
    read = db.get("people", 1)

    async def release():
        await asyncio.sleep(0.01)
        released.set()

    row, _ = await asyncio.gather(read, release())
    assert row["name"] == "Ada"


@pytest.mark.asyncio
async def test_a_cancelled_insert_still_lands(tmp_path):
    db = await people_db(await A.open(str(tmp_path / "db.zdb")))

    async def insert():
        await db.insert("people", {"id": 3, "name": "Cy", "token": None, "team": {"lead": None}})

    task = asyncio.create_task(insert())
    await asyncio.sleep(0)  # the task makes its call: the worker step is queued
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    for _ in range(2000):
        if await db.get("people", 3) is not None:
            break
        await asyncio.sleep(0.005)
    assert (await db.get("people", 3))["name"] == "Cy"


def test_many_tasks_and_threads_mixing_reads_writes_and_transactions_end(tmp_path):
    path = str(tmp_path / "db.zdb")
    db = asyncio.run(people_db_at(path))
    people = db.collection("people")
    failures = []

    async def one(rng, n):
        kind = rng.randrange(5)
        if kind == 0:
            await db.insert("people", {"id": n, "name": f"p{n}", "token": uuid.UUID(int=n), "team": {"lead": None}})
        elif kind == 1:
            await db.get("people", rng.randrange(1, n + 1))
        elif kind == 2:
            await people.gte_where("id", rng.randrange(n)).order_by("name").limit(20).all()
        elif kind == 3:
            await db.delete("people", rng.randrange(3, n + 1))
        else:
            async with db.transaction():
                await db.insert("people", {"id": n, "name": f"t{n}", "token": None, "team": {"lead": "x"}})
                await db.collection_names()

    async def client(seed):
        rng = random.Random(seed)
        calls = [one(rng, 1000 * seed + n) for n in range(3, 200)]
        for outcome in await asyncio.wait_for(asyncio.gather(*calls, return_exceptions=True), 120):
            # Tasks join an open asyncio transaction; a second one begun meanwhile is refused.
            if isinstance(outcome, BaseException) and not (
                    isinstance(outcome, zarnith.ZarnithTransactionError) and "nested" in str(outcome)):
                failures.append(outcome)

    def sync_reader():
        # a synchronous handle on the same file, following the writer's commits meanwhile
        follower = zarnith.Database.open(path, read_only=True).collection("people")
        for n in range(200):
            follower.gte_where("id", n).limit(5).all()

    threads = [threading.Thread(target=asyncio.run, args=(client(seed),)) for seed in range(1, 7)]
    threads.append(threading.Thread(target=sync_reader))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=180)
    assert not any(thread.is_alive() for thread in threads), "deadlock: a client did not finish"
    assert failures == []
    assert asyncio.run(count_rows(people)) > 2


async def people_db_at(path):
    return await people_db(await A.open(path))


async def count_rows(collection):
    return len(await collection.all(fields="id"))
