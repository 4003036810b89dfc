#!/usr/bin/env bash
# Installs the dependencies, builds the programs and plug-ins, and runs the gateway's
# main job on the built-in demo inside the sandbox (the board stand-in).
# Options are passed to the demo: --duration SECONDS (default: until Ctrl-C).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-dependencies.sh
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" >/dev/null
exec /usr/bin/python3 -B sandbox/demo/demo.py --build build/demo "$@"
