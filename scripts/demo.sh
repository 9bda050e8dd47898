#!/usr/bin/env bash
# Sets up the machine, builds Zarnith and shows what works so far: the Python module's quickstart
# (a file, a collection, inserts, gets, transactions, a reopen), a typed model and a DB-API query,
# then the engine end to end on a real file (writes, a reopen, a schema change with a backfill, a
# compaction, queries) through the example programs and the zarnith tool.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ZARNITH_ROOT"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARNITH_BUILD_EXAMPLES=ON >/dev/null
cmake --build build/release -j 2 --target zarnith_cli engine_demo schema_evolution_demo
"$ZARNITH_VENV/bin/pip" install -q --no-build-isolation .

examples=build/release/examples
tool="$ZARNITH_VENV/bin/zarnith"
demo_dir="$(mktemp -d)"
trap 'rm -rf "$demo_dir"' EXIT
db="$demo_dir/demo.zdb"

echo "== the Python module: the quickstart of the README"
"$ZARNITH_VENV/bin/python" -c "import zarnith; print('zarnith', zarnith.__version__)"
"$ZARNITH_VENV/bin/python" examples/quickstart.py "$demo_dir"
echo
echo "== typed models on a dataclass, and read-only SQL through zarnith.dbapi"
"$ZARNITH_VENV/bin/python" examples/models_and_sql.py "$demo_dir"
echo
echo "== first run of the engine demo: a new file"
"$examples/engine_demo" "$db"
echo
echo "== second run: the rows of the first run survived the reopen"
"$examples/engine_demo" "$db"
echo
echo "== zarnith info"
"$tool" info "$db"
echo
echo "== a schema change: plan, forced version, backfill"
"$examples/schema_evolution_demo" "$db"
echo
echo "== zarnith check"
"$tool" check "$db"
echo
echo "== zarnith compact"
"$tool" compact "$db"
echo
echo "== zarnith dump --collection people"
"$tool" dump "$db" --collection people
echo
echo "== zarnith query: the plan, then the rows"
sql='SELECT name, city FROM people WHERE active = ? OR id >= ? ORDER BY name DESC LIMIT 5'
"$tool" query "$db" "$sql" true 14 --explain
"$tool" query "$db" "$sql" true 14
echo
echo "== a torn tail: the last 10 bytes cut away, then recovered"
truncate -s -10 "$db"
"$tool" check "$db" || true
"$tool" recover "$db"
"$tool" check "$db"
