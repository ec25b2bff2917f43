#!/usr/bin/env bash
# Builds, then photographs the real program under Xvfb with the virtual Q-PIX into docs/.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${QPIX_BUILD_DIR:-build}"

bash scripts/build.sh
# Only this build lets the environment photograph the window.
cmake -S . -B "$build_dir" -DQPIX_SCREENSHOT_HOOK=ON
cmake --build "$build_dir" -j"$(nproc)" --target qpix-updater
mkdir -p docs

# One shot per line: output file, then the environment that sets the scene.
shoot() {
    local output="$1"
    shift
    # Only the updater gets the virtual Q-PIX, not the X server.
    xvfb-run -a -s "-screen 0 1024x768x24" \
        env QT_QPA_PLATFORM=xcb \
        LD_PRELOAD="$PWD/$build_dir/virtual-device/libqpix-virtual-hid.so" \
        QPIX_SCREENSHOT="$PWD/$output" \
        "$@" \
        "./$build_dir/app/qpix-updater"
    echo "Wrote $output" >&2
}

shoot docs/screenshot-no-device.png QPIX_VIRTUAL_DEVICES=hdmi
# The device page, once the scan leads there:
shoot docs/screenshot-device.png QPIX_VIRTUAL_DEVICES=hdmi QPIX_SCREENSHOT_SCAN=1
