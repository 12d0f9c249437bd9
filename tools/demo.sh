#!/usr/bin/env bash
# Installs the dependencies, builds what the demo needs (the library, pellorn-run and the demo
# disk; not the tests, benchmarks or fuzz targets), boots the bundled demo disk with the
# built-in ROM, types a line into it and prints the guest's text screen.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${1:-}" = "--no-install" ] || ./tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --target pellorn-run pellorn_demo_disk
build/tools/pellorn-run --floppy build/tools/demo/demo-floppy.img --read-only --type 'hello from the host\n' --screen
