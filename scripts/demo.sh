#!/usr/bin/env bash
# Sets up the machine, builds Zarnith and shows what works so far.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ZARNITH_ROOT"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARNITH_BUILD_EXAMPLES=ON >/dev/null
cmake --build build/release -j 2 --target zarnith_cli segment_log_demo
"$ZARNITH_VENV/bin/pip" install -q --no-build-isolation .

demo_dir="$(mktemp -d)"
trap 'rm -rf "$demo_dir"' EXIT
echo "== the Python module"
"$ZARNITH_VENV/bin/python" -c "import zarnith; print('zarnith', zarnith.__version__)"
echo
echo "== a database file built from the engine's storage layer"
./build/release/examples/segment_log_demo "$demo_dir/demo.zdb"
echo
echo "== zarnith inspect"
"$ZARNITH_VENV/bin/zarnith" inspect "$demo_dir/demo.zdb"
echo
echo "== a torn tail: the last 10 bytes cut away"
truncate -s -10 "$demo_dir/demo.zdb"
"$ZARNITH_VENV/bin/zarnith" inspect "$demo_dir/demo.zdb" --json
