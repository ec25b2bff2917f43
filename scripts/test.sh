#!/usr/bin/env bash
# Builds, then runs every test; the exit status is ctest's.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${QPIX_BUILD_DIR:-build}"

bash scripts/build.sh
# Most tests wait on the virtual device rather than compute, so one more runs than there are cores.
ctest --test-dir "$build_dir" --output-on-failure -j"$(($(nproc) + 1))"
