#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs all tests.
# PELLORN_BUILD_DIR and PELLORN_CMAKE_ARGS select another build (CI uses them for sanitizers).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${1:-}" = "--no-install" ] || ./tools/install-deps.sh
build=${PELLORN_BUILD_DIR:-build}
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja ${PELLORN_CMAKE_ARGS:--DCMAKE_BUILD_TYPE=Release}
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
