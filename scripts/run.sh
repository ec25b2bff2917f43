#!/usr/bin/env bash
# Builds the updater and the virtual Q-PIX, then starts the updater; without a real Q-PIX it talks to the
# virtual one. Tests and benchmarks are left to scripts/test.sh, so the window appears in minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${QPIX_BUILD_DIR:-build}"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    cat >&2 <<'MSG'
No display found (neither DISPLAY nor WAYLAND_DISPLAY is set).
The updater is a desktop program. Either
  - run it inside a desktop session, or
  - run it in a virtual X server:   xvfb-run -a bash scripts/run.sh
  - or without any display:         QT_QPA_PLATFORM=offscreen bash scripts/run.sh
MSG
    exit 1
fi

bash scripts/deps.sh
cmake -S . -B "$build_dir"
cmake --build "$build_dir" -j"$(nproc)" --target qpix-updater qpix_virtual_hid

shopt -s nullglob
real_devices=(/sys/bus/hid/devices/*:1F6A:15AD.* /sys/bus/hid/devices/*:1F6A:15AE.*)
shopt -u nullglob

if [ ${#real_devices[@]} -eq 0 ]; then
    export QPIX_VIRTUAL_DEVICES="${QPIX_VIRTUAL_DEVICES:-hdmi}"
    export LD_PRELOAD="$PWD/$build_dir/virtual-device/libqpix-virtual-hid.so${LD_PRELOAD:+:$LD_PRELOAD}"
    echo "No Q-PIX attached: using the virtual Q-PIX (QPIX_VIRTUAL_DEVICES=$QPIX_VIRTUAL_DEVICES)." >&2
    # In a folder of this user alone, which the virtual Q-PIX insists on: the session's runtime folder, or
    # else one in the user's cache folder (kept, so the file's name stays the same from run to run).
    if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -d "$XDG_RUNTIME_DIR" ] && [ -O "$XDG_RUNTIME_DIR" ]; then
        control_dir="$XDG_RUNTIME_DIR"
    else
        control_dir="${XDG_CACHE_HOME:-$HOME/.cache}/qpix-virtual"
        mkdir -p -m 0700 -- "$control_dir"
        if [ -L "$control_dir" ] || [ ! -O "$control_dir" ]; then
            echo "$control_dir is not a folder of this user: no control file for the virtual Q-PIX." >&2
            exit 1
        fi
        chmod 0700 -- "$control_dir"
    fi
    export QPIX_VIRTUAL_CONTROL="$control_dir/qpix-virtual-control"
    rm -f -- "$QPIX_VIRTUAL_CONTROL"
    (set -o noclobber && : > "$QPIX_VIRTUAL_CONTROL")
    cat >&2 <<MSG
To unplug the virtual Q-PIX:     echo unplug > $QPIX_VIRTUAL_CONTROL
To plug it back in:              echo plug > $QPIX_VIRTUAL_CONTROL
(also: stall, unstall, second, reset; see virtual-device/README.md)
MSG
fi

exec "./$build_dir/app/qpix-updater" "$@"
