#!/usr/bin/env bash
# Sets up the machine and runs every test: the check of the engine's layering, the engine suites,
# the engine suites again under AddressSanitizer and UndefinedBehaviorSanitizer, and the Python
# suites against the installed module and command-line tool, twice: with pydantic installed, and in
# a second environment without it (the typed models take pydantic as optional).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ZARNITH_ROOT"
jobs=2

echo "== layering"
python3 scripts/check_layers.py

echo "== engine tests"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARNITH_BUILD_TESTS=ON -DZARNITH_BUILD_BENCH=ON \
  -DZARNITH_BUILD_EXAMPLES=ON >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure --no-tests=error -j "$jobs"

echo "== engine tests under ASan and UBSan"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DZARNITH_BUILD_TESTS=ON -DZARNITH_SANITIZE=ON \
  -DZARNITH_BUILD_TOOL=OFF >/dev/null
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan --output-on-failure --no-tests=error -j "$jobs"

echo "== Python tests"
"$ZARNITH_VENV/bin/pip" install -q --no-build-isolation .
PATH="$ZARNITH_VENV/bin:$PATH" ZARNITH_EXAMPLES_DIR="$ZARNITH_ROOT/build/release/examples" \
  "$ZARNITH_VENV/bin/python" -m pytest -q tests

echo "== Python tests without pydantic"
bare_venv="$ZARNITH_ROOT/.venv-without-pydantic"
[ -x "$bare_venv/bin/python" ] || python3 -m venv "$bare_venv"
"$bare_venv/bin/python" -c "import scikit_build_core, pytest, pytest_asyncio, hypothesis" 2>/dev/null ||
  "$bare_venv/bin/pip" install -q "scikit-build-core>=1.1" pytest pytest-asyncio hypothesis
"$bare_venv/bin/pip" uninstall -q -y pydantic 2>/dev/null || true
"$bare_venv/bin/pip" install -q --no-build-isolation .
PATH="$bare_venv/bin:$PATH" ZARNITH_EXAMPLES_DIR="$ZARNITH_ROOT/build/release/examples" \
  "$bare_venv/bin/python" -m pytest -q tests
