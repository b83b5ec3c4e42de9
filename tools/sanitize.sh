#!/usr/bin/env bash
# Both test suites under AddressSanitizer and UBSan: the C++ tests through ctest, then the Python
# tests against the module built into build/asan (the commands of the README's development
# section). Run by tools/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build/asan -DORVANEL_SANITIZE=ON -DORVANEL_BUILD_TESTS=ON -DORVANEL_BUILD_MODULE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$(command -v python3)"
cmake --build build/asan -j2
ctest --test-dir build/asan --output-on-failure --no-tests=error --timeout 900 -j2

# libstdc++ is preloaded too: ASan must find its exception machinery at start-up. The build
# tree holds an importable package. The tests run from their own folder, as tools/test.sh runs
# them: the source tree's orvanel/ (which has no compiled core) must not shadow the build's.
# The Ray tests are left out: the preload reaches every process Ray starts, and Ray's own native
# code is not clean under ASan (a worker can die at start-up on a use-after-free in its process
# title code, and the build then waits for a worker that never comes). What the shards run is
# the core the other tests cover here.
asan_package="$PWD/build/asan"
cd tests/python
status=0
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 PYTHONMALLOC=malloc \
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
  PYTHONPATH="$asan_package" \
  python3 -m pytest -q -p no:cacheprovider --ignore=test_sharded.py . || status=$?
if [ "$status" -eq 5 ]; then
  echo "pytest collected no tests" >&2
  exit 1
fi
exit "$status"
