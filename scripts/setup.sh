#!/usr/bin/env bash
# Installs what building and testing Zarnith needs on a fresh Debian machine: the system packages
# (apt-get) and a virtual environment with the Python packages (pip). Safe to run again: it only
# installs what is missing. Source it to get ZARNITH_VENV and the ccache settings.
set -euo pipefail
ZARNITH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export ZARNITH_ROOT

apt_packages=(g++ cmake ninja-build ccache pkg-config libfmt-dev libre2-dev nlohmann-json3-dev libgtest-dev
  libbenchmark-dev libsqlite3-dev)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

ZARNITH_VENV="$ZARNITH_ROOT/.venv"
export ZARNITH_VENV
if [ ! -x "$ZARNITH_VENV/bin/python" ]; then
  python3 -m venv "$ZARNITH_VENV"
fi
if ! "$ZARNITH_VENV/bin/python" -c "import scikit_build_core, pytest, pytest_asyncio, hypothesis, pydantic" 2>/dev/null; then
  "$ZARNITH_VENV/bin/pip" install -q --upgrade pip
  "$ZARNITH_VENV/bin/pip" install -q "scikit-build-core>=1.1" pytest pytest-asyncio hypothesis "pydantic>=2"
fi

# ccache keys on paths relative to the checkout, so a fresh clone elsewhere reuses the cache.
export CCACHE_BASEDIR="$ZARNITH_ROOT"
export CCACHE_NOHASHDIR=true
export CMAKE_GENERATOR=Ninja
