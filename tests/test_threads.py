"""Database from several Python threads: reads run together, an open transaction belongs to its
thread (the others are refused until it ends), the interpreter lock is released during engine
work, and a mix of readers, writers and transactions finishes without deadlock."""

import json
import random
import sys
import threading
import time

import pytest

import zarnith

FIELDS = json.dumps([{"path": ["id"], "type": "int64"}, {"path": ["name"], "type": "string"}])
BLOCKED = ("operation blocked: a transaction is open on this database handle; "
           "finish or roll back the transaction first")


def row(n):
    return {"id": n, "name": f"row {n}"}


@pytest.fixture
def db(tmp_path):
    db = zarnith.Database.open(str(tmp_path / "db.zdb"))
    db.register_collection("rows", FIELDS, "id")
    with db.transaction():
        for n in range(100):
            db.insert("rows", row(n))
    return db


def in_thread(call):
    """Runs `call` on a new thread; returns ("ok", result) or ("raised", exception)."""
    outcome = []

    def run():
        try:
            outcome.append(("ok", call()))
        except BaseException as error:  # noqa: B036 (reported to the test)
            outcome.append(("raised", error))

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(timeout=30)
    assert not thread.is_alive()
    return outcome[0]


def test_threads_read_at_once(db):
    errors = []

    def reader(seed):
        rng = random.Random(seed)
        try:
            for _ in range(2000):
                n = rng.randrange(120)
                assert db.get("rows", n) == (row(n) if n < 100 else None)
        except BaseException as error:  # noqa: B036
            errors.append(error)

    threads = [threading.Thread(target=reader, args=(seed,)) for seed in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []


def test_open_transaction_blocks_other_threads_until_it_ends(db, tmp_path):
    transaction = db.transaction()
    transaction.__enter__()
    db.insert("rows", row(500))
    calls = {
        "get": lambda: db.get("rows", 1),
        "insert": lambda: db.insert("rows", row(501)),
        "delete": lambda: db.delete("rows", 1),
        "collection_names": db.collection_names,
        "path": db.path,
        "recovery_info": lambda: db.recovery_info,
        "register_collection": lambda: db.register_collection("more", FIELDS, "id"),
        "checkpoint": db.checkpoint,
        "compact_to": lambda: db.compact_to(str(tmp_path / "copy.zdb")),
        "exit of the owner's transaction": lambda: transaction.__exit__(None, None, None),
    }
    for name, call in calls.items():
        outcome, error = in_thread(call)
        assert outcome == "raised" and type(error) is RuntimeError and str(error) == BLOCKED, name

    # Beginning a second transaction is the engine's refusal, and leaves the first one as it was:
    # still the owner's, still refusing the other thread.
    outcome, error = in_thread(lambda: db.transaction().__enter__())
    assert outcome == "raised" and type(error) is zarnith.ZarnithTransactionError
    assert str(in_thread(lambda: db.get("rows", 1))[1]) == BLOCKED
    assert db.get("rows", 500) == row(500)  # the owner reads its own uncommitted write

    transaction.__exit__(None, None, None)
    assert in_thread(lambda: db.get("rows", 500)) == ("ok", row(500))
    assert in_thread(lambda: db.insert("rows", row(501))) == ("ok", None)


def test_rolled_back_transaction_releases_the_other_threads(db):
    with pytest.raises(KeyError):
        with db.transaction():
            db.insert("rows", row(500))
            assert type(in_thread(lambda: db.get("rows", 500))[1]) is RuntimeError
            raise KeyError
    assert in_thread(lambda: db.get("rows", 500)) == ("ok", None)


def test_durable_commits_let_other_threads_run(db):
    """While one thread commits (two fsyncs each), a counter thread keeps running. The switch
    interval is made long, so a thread that kept the interpreter lock through its engine calls
    would starve the counter; the counter only yields the lock briefly between its steps."""
    count = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0.0002)

    def rate_while(work):
        start_count, start = count[0], time.perf_counter()
        work()
        return (count[0] - start_count) / (time.perf_counter() - start)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1.0)
    thread = threading.Thread(target=counter)
    thread.start()
    try:
        idle_rate = rate_while(lambda: time.sleep(0.3))

        def commits():
            for n in range(1000, 1040):
                db.insert("rows", row(n))

        commit_rate = rate_while(commits)
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
    assert idle_rate > 100
    assert commit_rate > 0.3 * idle_rate, (commit_rate, idle_rate)
    assert db.get("rows", 1039) == row(1039)


def test_mixed_readers_writers_and_transactions_finish(db):
    errors = []
    refused = [0]
    committed = []

    def guarded(body):
        def run(seed):
            rng = random.Random(seed)
            try:
                for step in range(150):
                    try:
                        body(rng, step, seed)
                    except RuntimeError as error:
                        if str(error) != BLOCKED:
                            raise
                        refused[0] += 1
            except BaseException as error:  # noqa: B036
                errors.append(error)
        return run

    def reader(rng, step, seed):
        n = rng.randrange(100)
        assert db.get("rows", n) == row(n)
        if step % 10 == 0:
            assert db.collection_names() == ["rows"]

    def writer(rng, step, seed):
        n = 10_000 * seed + rng.randrange(20)
        db.insert("rows", row(n))
        if rng.random() < 0.3:
            db.delete("rows", n)

    def transactions(rng, step, seed):
        with db.transaction():
            n = 100_000 + step
            db.insert("rows", row(n))
            assert db.get("rows", n) == row(n)
        committed.append(n)
        if step % 50 == 0:
            db.checkpoint()

    bodies = [reader, reader, writer, writer, transactions]
    threads = [threading.Thread(target=guarded(body), args=(seed,)) for seed, body in enumerate(bodies, 1)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads), "deadlock"
    assert errors == []
    assert len(committed) == 150
    assert all(db.get("rows", n) == row(n) for n in committed)
