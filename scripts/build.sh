#!/usr/bin/env bash
# Installs what is missing, then configures and builds everything in ./build.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${QPIX_BUILD_DIR:-build}"

bash scripts/deps.sh
# CI sets QPIX_WERROR=ON: a warning in our code fails the build there.
cmake -S . -B "$build_dir" -DQPIX_WERROR="${QPIX_WERROR:-OFF}"
cmake --build "$build_dir" -j"$(nproc)"
