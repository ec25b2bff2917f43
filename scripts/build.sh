#!/usr/bin/env bash
# Installs what is missing, then configures and builds everything in ./build (QPIX_BUILD_DIR), with Qt 5 or,
# given QPIX_QT_MAJOR=6, Qt 6.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${QPIX_BUILD_DIR:-build}"

bash scripts/deps.sh
# CI sets QPIX_WERROR=ON: a warning in our code fails the build there.
cmake -S . -B "$build_dir" -DQPIX_WERROR="${QPIX_WERROR:-OFF}" -DQPIX_QT_MAJOR="${QPIX_QT_MAJOR:-5}"
cmake --build "$build_dir" -j"$(nproc)"
