#!/usr/bin/env bash
# Prepares this checkout on a fresh Debian machine: installs the system
# packages the build needs (only those missing), creates the virtual
# environment .venv with the build and test tools, and builds and installs
# the orvane module and orvadmin into it.
# With ORV_SANITIZE=ON it builds them with ASan and UBSan instead, into
# .venv-asan (see scripts/test.sh), and leaves .venv as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
VENV=.venv
SANITIZE=()
if [ "${ORV_SANITIZE:-OFF}" = "ON" ]; then
  VENV=.venv-asan
  SANITIZE=(-C cmake.define.ORV_SANITIZE=ON -C "build-dir=build/asan-{wheel_tag}")
fi
SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi

pkgs=(g++ make git pkg-config libssl-dev nlohmann-json3-dev libgtest-dev libsqlite3-dev libxml2-dev)
# the interpreter needs its headers and venv support
if ! "$PYTHON" -c 'import sysconfig, os, sys; sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")) else 1)' 2>/dev/null; then
  pkgs+=(python3-dev)
fi
if ! "$PYTHON" -c 'import venv, ensurepip' 2>/dev/null; then
  pkgs+=(python3-venv)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing system packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

if [ ! -x $VENV/bin/python ]; then
  "$PYTHON" -m venv $VENV
fi
PY=$VENV/bin/python
[ -x $VENV/bin/python-real ] && PY=$VENV/bin/python-real  # the build runs without the ASan runtime
$PY -m pip install -q --upgrade pip
$PY -m pip install -q "scikit-build-core>=0.9" "pybind11>=2.11" "cmake>=3.18" ninja \
  "pytest>=7" pytest-timeout "mypy>=1.10"
$PY -m pip install -q --no-build-isolation "${SANITIZE[@]}" .

if [ "$VENV" = .venv-asan ] && [ ! -e $VENV/bin/python-real ]; then
  # Every interpreter of this environment loads the ASan runtime first (with
  # libstdc++, whose throw ASan intercepts), also one that a test starts with
  # a cleared environment: python is a wrapper that runs the real one under
  # its own name, so that sys.executable is the wrapper again. No leak checks
  # (the interpreter keeps memory to its end) and a small quarantine, so that
  # the tests of flat memory measure the program rather than ASan.
  ln -s "$(readlink -f $VENV/bin/python)" $VENV/bin/python-real
  rm $VENV/bin/python
  preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
  cat > $VENV/bin/python <<WRAPPER
#!/bin/bash
export LD_PRELOAD="$preload\${LD_PRELOAD:+ \$LD_PRELOAD}"
export ASAN_OPTIONS="\${ASAN_OPTIONS:-detect_leaks=0:quarantine_size_mb=1}"
export UBSAN_OPTIONS="\${UBSAN_OPTIONS:-print_stacktrace=1}"
exec -a "\$0" "\$(dirname "\$0")/python-real" "\$@"
WRAPPER
  chmod +x $VENV/bin/python
  for alias in $VENV/bin/python3*; do
    if [ -L "$alias" ]; then ln -sf python "$alias"; fi
  done
fi
echo "setup: orvane installed in $VENV"
