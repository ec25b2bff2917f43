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

# One shot per line: output file, then the environment that sets the scene. The screen is 1024x768 unless
# screen= says otherwise.
screen=1024x768
shoot() {
    local output="$1"
    shift
    # Only the updater gets the virtual Q-PIX, not the X server.
    # A desktop's usual 96 DPI, for which the forms are drawn (Xvfb alone reports 100).
    xvfb-run -a -s "-screen 0 ${screen}x24 -dpi 96" \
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
mkdir -p docs/screenshots
# The permission box of an account refused the Q-PIX, on a desktop-sized screen; the node is the virtual one's.
nodes="$(mktemp -d)"
screen=1600x1200
shoot docs/screenshots/permission-box.png QPIX_VIRTUAL_DEVICES=hdmi QPIX_VIRTUAL_OPEN_DENIED=1 \
    QPIX_VIRTUAL_NODE_DIR="$nodes" QPIX_SCREENSHOT_SCAN=box
rm -rf "$nodes"
# The device page at a font resolution of 144 DPI, a common desktop setting.
shoot docs/screenshots/window-144dpi.png QT_FONT_DPI=144 QPIX_VIRTUAL_DEVICES=hdmi QPIX_SCREENSHOT_SCAN=1
