#!/usr/bin/env bash
# Installs the dependencies, builds the library and boots the bundled demo disk with the
# built-in ROM, then prints the guest's text screen.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${1:-}" = "--no-install" ] || ./tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build
build/tools/pellorn-run --floppy build/tools/demo/demo-floppy.img --ticks 30000000 --type 'hello from the host\n' --screen
