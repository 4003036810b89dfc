#!/usr/bin/env bash
# Builds with ThreadSanitizer and runs the tests that exercise several threads
# (labelled "threaded" in CTest).
set -euo pipefail
exec "$(dirname "$0")/build-and-test.sh" thread build/tsan 900 -L threaded "$@"
