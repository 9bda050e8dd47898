"""End-to-end figures of the Python module against Python's sqlite3, in one run.

Workloads, each on a fresh file in one scratch directory (so every fsync lands on the same file
system):
  durable insert     one row per commit: zarnith; sqlite3 in WAL with synchronous=FULL; sqlite3 in
                     its default rollback journal; and the same inserts through the engine alone
                     (the C++ program durable_insert), so that the module's own cost shows
  bulk insert        100,000 rows in one transaction (sqlite3: executemany in one transaction)
  point get          by primary key (sqlite3: one prepared, cached statement)

Usage: python bench/python_vs_sqlite.py [--durable-rows N] [--bulk-rows N] [--gets N]
                                        [--engine-program PATH] [--dir DIR]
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
    if engine_program is None:
        print("\n(engine alone left out: build with -DZARNITH_BUILD_BENCH=ON or pass --engine-program)", file=sys.stderr)


if __name__ == "__main__":
    main()
