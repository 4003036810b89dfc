#!/usr/bin/env bash
# Builds with ThreadSanitizer and runs the tests that exercise several threads
# (labelled "threaded" in CTest).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-dependencies.sh
jobs="$(nproc)"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DTARVO_SANITIZER=thread >/dev/null
cmake --build build/tsan -j "$jobs"
ctest --test-dir build/tsan --output-on-failure --no-tests=error -j "$jobs" --timeout 900 -L threaded "$@"
