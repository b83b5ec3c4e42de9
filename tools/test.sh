#!/usr/bin/env bash
# Installs what the tests need and runs every test: first the C++ formatting check
# (tools/check_format.sh), then the C++ unit tests through ctest and the Python tests against the
# installed module, then both suites again under AddressSanitizer and UBSan (tools/sanitize.sh).
# Fails when a check fails or a suite runs no test. --quick skips the sanitizer pass, for
# development loops; CI runs the whole.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; fi

if [ ! -f /usr/include/gtest/gtest.h ]; then
  apt-get update -qq
  apt-get install -y -qq libgtest-dev
fi
python3 -m pip install -q --disable-pip-version-check numpy "pytest>=9" mypy
bash tools/check_format.sh

# The module's build tree compiles the C++ tests too, so the sources are compiled once for both
# suites.
python3 -m pip install -q --disable-pip-version-check ".[ray]" -Cbuild-dir=build/module \
  -Ccmake.define.ORVANEL_BUILD_TESTS=ON
ctest --test-dir build/module --output-on-failure --no-tests=error --timeout 900 -j2

# Run from the tests folder so the installed module, not the source tree, is imported.
cd tests/python
status=0
python3 -m pytest -q -p no:cacheprovider . || status=$?
if [ "$status" -eq 5 ]; then
  echo "pytest collected no tests" >&2
  exit 1
fi
if [ "$status" -ne 0 ] || [ "$quick" -eq 1 ]; then exit "$status"; fi
cd ../..
bash tools/sanitize.sh
