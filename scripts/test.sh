#!/usr/bin/env bash
# Runs every test: the C++ tests of the middleware (ctest) and the Python
# tests (pytest, with real server processes). Run scripts/setup.sh first.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/.venv/bin:$PATH"

cmake -S . -B build/ctest -G Ninja -DORV_BUILD_TESTS=ON -DORV_BUILD_PYTHON=OFF \
  -DORV_BUILD_BENCH=OFF > build-ctest.log 2>&1 || { cat build-ctest.log; exit 1; }
cmake --build build/ctest -j "$(nproc)" >> build-ctest.log 2>&1 || { tail -80 build-ctest.log; exit 1; }
ctest --test-dir build/ctest --output-on-failure -j "$(nproc)"

python -m pytest tests -q -p no:cacheprovider "$@"
