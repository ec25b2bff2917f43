#!/usr/bin/env bash
# Installs what is missing, then configures and builds everything in ./build.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${QPIX_BUILD_DIR:-build}"

bash scripts/deps.sh
cmake -S . -B "$build_dir"
cmake --build "$build_dir" -j"$(nproc)"
