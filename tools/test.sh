#!/usr/bin/env bash
# Installs what the tests need and runs every test: the C++ unit tests through ctest, then the
# Python tests against the installed module. Fails when a suite fails or runs no test.
# First checks the C++ formatting (tools/check_format.sh). With --full it then
# runs both suites again under AddressSanitizer and UBSan (tools/sanitize.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
full=0
if [ "${1:-}" = "--full" ]; then full=1; fi

if [ ! -f /usr/include/gtest/gtest.h ]; then
  apt-get update -qq
  apt-get install -y -qq libgtest-dev
fi
python3 -m pip install -q --disable-pip-version-check numpy pytest mypy
bash tools/check_format.sh
python3 -m pip install -q --disable-pip-version-check ".[ray]"

cmake -S . -B build/cpp-tests -DORVANEL_BUILD_TESTS=ON -DORVANEL_BUILD_MODULE=OFF \
  -DCMAKE_BUILD_TYPE=Release
cmake --build build/cpp-tests -j2
ctest --test-dir build/cpp-tests --output-on-failure --no-tests=error -j2

# Run from the tests folder so the installed module, not the source tree, is imported.
cd tests/python
status=0
python3 -m pytest -q -p no:cacheprovider . || status=$?
if [ "$status" -eq 5 ]; then
  echo "pytest collected no tests" >&2
  exit 1
fi
if [ "$status" -ne 0 ] || [ "$full" -eq 0 ]; then exit "$status"; fi
cd ../..
bash tools/sanitize.sh
