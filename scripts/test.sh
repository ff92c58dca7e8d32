#!/usr/bin/env bash
# Runs every test: the C++ tests of the middleware (ctest) and the Python
# tests (pytest, with real server processes). Run scripts/setup.sh first.
# With ORV_SANITIZE=ON (after ORV_SANITIZE=ON scripts/setup.sh) both run
# built with ASan and UBSan: the C++ tests in build/ctest-asan, the Python
# tests in .venv-asan, whose interpreter loads the ASan runtime first (leak
# checks off there: the interpreter keeps memory to the end).
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=.venv
BUILD=build/ctest
SANITIZE=OFF
if [ "${ORV_SANITIZE:-OFF}" = "ON" ]; then
  VENV=.venv-asan
  BUILD=build/ctest-asan
  SANITIZE=ON
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
fi
export PATH="$PWD/$VENV/bin:$PATH"

cmake -S . -B $BUILD -G Ninja -DORV_BUILD_TESTS=ON -DORV_BUILD_PYTHON=OFF \
  -DORV_BUILD_BENCH=OFF -DORV_SANITIZE=$SANITIZE > build-ctest.log 2>&1 || { cat build-ctest.log; exit 1; }
cmake --build $BUILD -j "$(nproc)" >> build-ctest.log 2>&1 || { tail -80 build-ctest.log; exit 1; }
ctest --test-dir $BUILD --output-on-failure -j "$(nproc)"

python -m pytest tests -q -p no:cacheprovider "$@"
