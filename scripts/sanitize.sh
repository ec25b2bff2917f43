#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in a second folder and runs the
# whole suite there; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${QPIX_SANITIZE_BUILD_DIR:-build-sanitize}"
root="$PWD"

bash scripts/deps.sh

# The tools that draw the pictures and render the manual run during the build, so the options apply there too.
# Qt's offscreen platform leaks a little at exit (suppressed by name, nothing else); the virtual Q-PIX
# preloaded under an instrumented program cannot come first in the library order.
export ASAN_OPTIONS="detect_leaks=1:verify_asan_link_order=0:abort_on_error=0:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

cmake -S . -B "$build_dir" -DQPIX_WERROR="${QPIX_WERROR:-OFF}" -DQPIX_SANITIZE=ON -DQPIX_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g"
cmake --build "$build_dir" -j"$(nproc)"
# The package test builds a .deb of these instrumented binaries: it checks packaging, not memory.
ctest --test-dir "$build_dir" --output-on-failure -j3 -E '^tst_debpackage$'
