"""End-to-end figures of the Python module against Python's sqlite3, in one run.

Workloads, each on a fresh file in one scratch directory (so every fsync lands on the same file
system):
  durable insert     one row per commit: zarnith; sqlite3 in WAL with synchronous=FULL; sqlite3 in
                     its default rollback journal; and the same inserts through the engine alone
                     (the C++ program durable_insert), so that the module's own cost shows
  bulk insert        100,000 rows in one transaction (sqlite3: executemany in one transaction)
  point get          by primary key (sqlite3: one prepared, cached statement)
  queries            over 1,000,000 rows with the same indexes on both sides (zarnith: Query.all;
                     sqlite3: SELECT ... fetchall): an indexed equality (100 rows), a 1% range of an
                     indexed field, the top 10 of the whole table ordered by an indexed field, and a
                     filtered scan on a field without an index (1% of the rows match)

Usage: python bench/python_vs_sqlite.py [--durable-rows N] [--bulk-rows N] [--gets N]
                                        [--query-rows N] [--engine-program PATH] [--dir DIR]
The engine program defaults to build/release/bench/durable_insert (a build with
-DZARNITH_BUILD_BENCH=ON); without it that row is left out.
"""
import argparse
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import zarnith

FIELDS = json.dumps([
    {"path": ["id"], "type": "int64"},
    {"path": ["name"], "type": "string"},
    {"path": ["score"], "type": "float64"},
])
ROOT = Path(__file__).resolve().parent.parent


def row(i):
    return {"id": i, "name": f"name-{i}", "score": i * 0.5}


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def zarnith_db(directory, name):
    path = os.path.join(directory, name)
    db = zarnith.Database.open(path)
    db.register_collection("items", FIELDS, "id")
    return db


def sqlite_db(directory, name, journal):
    conn = sqlite3.connect(os.path.join(directory, name), isolation_level=None)
    if journal == "wal":
        conn.execute("PRAGMA journal_mode=WAL")
        conn.execute("PRAGMA synchronous=FULL")
    conn.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, score REAL NOT NULL)")
    return conn


def sqlite_insert_each(conn, n):
    for i in range(n):
        conn.execute("INSERT INTO items (id, name, score) VALUES (?, ?, ?)", (i, f"name-{i}", i * 0.5))


def durable_inserts(directory, n, engine_program):
    figures = {}
    db = zarnith_db(directory, "durable.zdb")
    figures["zarnith"] = timed(lambda: [db.insert("items", row(i)) for i in range(n)]) / n
    for journal, label in (("wal", "sqlite3 WAL, synchronous=FULL"), ("delete", "sqlite3 rollback journal")):
        conn = sqlite_db(directory, f"durable-{journal}.sqlite", journal)
        figures[label] = timed(lambda: sqlite_insert_each(conn, n)) / n
        conn.close()
    if engine_program:
        out = subprocess.run([engine_program, directory, str(n)], check=True, capture_output=True, text=True).stdout
        figures["engine alone (C++)"] = json.loads(out)["us_per_insert"] / 1e6
    return figures


def bulk_insert(directory, n):
    db = zarnith_db(directory, "bulk.zdb")
    rows = [row(i) for i in range(n)]

    def zarnith_bulk():
        with db.transaction():
            for r in rows:
                db.insert("items", r)

    conn = sqlite_db(directory, "bulk.sqlite", "delete")
    values = [(r["id"], r["name"], r["score"]) for r in rows]

    def sqlite_bulk():
        conn.execute("BEGIN")
        conn.executemany("INSERT INTO items (id, name, score) VALUES (?, ?, ?)", values)
        conn.execute("COMMIT")

    figures = {"zarnith": timed(zarnith_bulk) / n, "sqlite3": timed(sqlite_bulk) / n}
    conn.close()
    return figures, db


def point_gets(directory, db, rows, gets):
    keys = [random.randrange(rows) for _ in range(gets)]
    conn = sqlite3.connect(os.path.join(directory, "bulk.sqlite"), isolation_level=None)
    select = "SELECT id, name, score FROM items WHERE id = ?"

    def sqlite_gets():
        for k in keys:
            conn.execute(select, (k,)).fetchone()

    figures = {"zarnith": timed(lambda: [db.get("items", k) for k in keys]) / gets, "sqlite3": timed(sqlite_gets) / gets}
    conn.close()
    return figures


QUERY_FIELDS = json.dumps([
    {"path": ["id"], "type": "int64"},
    {"path": ["k"], "type": "int64"},
    {"path": ["score"], "type": "int64"},
    {"path": ["tag"], "type": "string"},
])
QUERY_INDEXES = json.dumps([
    {"name": "by_k", "path": ["k"], "kind": "non_unique"},
    {"name": "by_score", "path": ["score"], "kind": "unique"},
])
GROUPS = 10_000  # distinct values of k
TAGS = 100  # distinct values of tag


def query_row(i, score):
    return {"id": i, "k": i % GROUPS, "score": score, "tag": f"t{i % TAGS}"}


def query_databases(directory, n):
    """The same n rows in zarnith and in sqlite3, indexed alike: k (non-unique), score (unique)."""
    scores = list(range(n))
    random.shuffle(scores)
    rows = [query_row(i, scores[i]) for i in range(n)]
    db = zarnith.Database.open(os.path.join(directory, "query.zdb"))
    db.register_collection("items", QUERY_FIELDS, "id", QUERY_INDEXES)
    with db.transaction():
        for r in rows:
            db.insert("items", r)
    conn = sqlite3.connect(os.path.join(directory, "query.sqlite"), isolation_level=None)
    conn.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, k INTEGER NOT NULL, score INTEGER NOT NULL, "
                 "tag TEXT NOT NULL)")
    conn.execute("BEGIN")
    conn.executemany("INSERT INTO items (id, k, score, tag) VALUES (?, ?, ?, ?)",
                     [(r["id"], r["k"], r["score"], r["tag"]) for r in rows])
    conn.execute("CREATE INDEX by_k ON items (k)")
    conn.execute("CREATE UNIQUE INDEX by_score ON items (score)")
    conn.execute("COMMIT")
    conn.execute("ANALYZE")
    return db.collection("items"), conn


def query_workloads(directory, n):
    """Seconds per query of each workload, zarnith beside sqlite3, and the rows each returned."""
    items, conn = query_databases(directory, n)
    span = n // 100
    workloads = {
        "indexed equality (100 rows)": (
            200,
            lambda: items.where("k", random.randrange(GROUPS)).all(),
            lambda: conn.execute("SELECT id, k, score, tag FROM items WHERE k = ?",
                                 (random.randrange(GROUPS),)).fetchall()),
        f"1% range of an index ({span:,} rows)": (
            20,
            lambda lo=None: items.gte_where("score", lo := random.randrange(n - span)).lt_where("score", lo + span).all(),
            lambda lo=None: conn.execute("SELECT id, k, score, tag FROM items WHERE score >= ? AND score < ?",
                                         (lo := random.randrange(n - span), lo + span)).fetchall()),
        "top 10 by an indexed field": (
            5,
            lambda: items.gte_where("score", 0).order_by("score", desc=True).limit(10).all(),
            lambda: conn.execute("SELECT id, k, score, tag FROM items WHERE score >= 0 ORDER BY score DESC LIMIT 10")
            .fetchall()),
        f"filtered scan, no index ({n // TAGS:,} rows)": (
            3,
            lambda: items.where("tag", f"t{random.randrange(TAGS)}").all(),
            lambda: conn.execute("SELECT id, k, score, tag FROM items WHERE tag = ?",
                                 (f"t{random.randrange(TAGS)}",)).fetchall()),
    }
    figures = {}
    for name, (repeats, zarnith_query, sqlite_query) in workloads.items():
        counts = {len(zarnith_query()), len(sqlite_query())}  # warm both, and check they agree
        assert len(counts) == 1, (name, counts)
        figures[name] = {
            "zarnith": timed(lambda: [zarnith_query() for _ in range(repeats)]) / repeats,
            "sqlite3": timed(lambda: [sqlite_query() for _ in range(repeats)]) / repeats,
        }
    conn.close()
    return figures


def report(title, figures, baseline):
    print(f"\n{title}")
    base = figures[baseline]
    for label, seconds in figures.items():
        ratio = base / seconds
        print(f"  {label:<34} {seconds * 1e6:>10.2f} us/op   {ratio:>6.2f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--durable-rows", type=int, default=500)
    parser.add_argument("--bulk-rows", type=int, default=100_000)
    parser.add_argument("--gets", type=int, default=100_000)
    parser.add_argument("--query-rows", type=int, default=1_000_000)
    parser.add_argument("--engine-program", default=str(ROOT / "build/release/bench/durable_insert"))
    parser.add_argument("--dir", default=None, help="scratch directory (default: a new one under the current one)")
    args = parser.parse_args()
    engine_program = args.engine_program if os.access(args.engine_program, os.X_OK) else None
    directory = args.dir or tempfile.mkdtemp(prefix="zarnith-bench-", dir=os.getcwd())
    os.makedirs(directory, exist_ok=True)
    random.seed(7)
    try:
        durable = durable_inserts(directory, args.durable_rows, engine_program)
        bulk, db = bulk_insert(directory, args.bulk_rows)
        gets = point_gets(directory, db, args.bulk_rows, args.gets)
        del db
        queries = query_workloads(directory, args.query_rows)
    finally:
        if args.dir is None:
            shutil.rmtree(directory, ignore_errors=True)
    print("Speed ratios: how many times faster the row's figure is than the row named in each heading")
    report("durable single-row insert (ratio: sqlite3 rollback journal time / this time)", durable,
           "sqlite3 rollback journal")
    if "engine alone (C++)" in durable:
        print(f"  module cost: zarnith / engine alone = "
              f"{durable['zarnith'] / durable['engine alone (C++)']:.3f}x")
    report(f"{args.bulk_rows:,} inserts in one transaction (ratio: sqlite3 time / this time)", bulk, "sqlite3")
    report(f"point get by primary key, {args.gets:,} gets (ratio: sqlite3 time / this time)", gets, "sqlite3")
    for name, figures in queries.items():
        report(f"query over {args.query_rows:,} rows: {name} (ratio: sqlite3 time / this time)", figures, "sqlite3")
    if engine_program is None:
        print("\n(engine alone left out: build with -DZARNITH_BUILD_BENCH=ON or pass --engine-program)", file=sys.stderr)


if __name__ == "__main__":
    main()
