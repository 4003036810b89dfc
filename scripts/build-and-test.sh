#!/usr/bin/env bash
# Installs the dependencies, builds everything with one sanitizer into a build
# folder and runs the tests there with CTest:
#   scripts/build-and-test.sh SANITIZER BUILD_DIR TIMEOUT [ctest arguments...]
# TIMEOUT is each test's limit in seconds. scripts/test.sh and scripts/tsan.sh
# are the two ways it is used. TARVO_JOBS caps the parallel jobs (default: every core).
set -euo pipefail
sanitizer="$1"
build="$2"
timeout="$3"
shift 3
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-dependencies.sh
jobs="${TARVO_JOBS:-$(nproc)}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTARVO_SANITIZER="$sanitizer" >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" --timeout "$timeout" "$@"
