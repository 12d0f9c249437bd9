#!/usr/bin/env bash
# Installs what building and testing pellorn needs on a Debian machine (run as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  cmake ninja-build g++ nasm zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev mtools dosfstools
# The fuzz targets: clang with libFuzzer (Debian 12 ships it in the compiler runtime package).
apt-get install -y --no-install-recommends clang libclang-rt-14-dev
