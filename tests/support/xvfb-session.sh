#!/usr/bin/env bash
# Runs a command on a private X server of its own, and with --dbus on a private D-Bus session bus too, so
# that tests in parallel never share a display or a bus. Xvfb picks a free display itself (-displayfd).
# Usage: xvfb-session.sh [--screen WIDTHxHEIGHTxDEPTH] [--dbus] -- command [arguments...]
set -euo pipefail

screen=1920x1200x24
dbus=0
while [ $# -gt 0 ]; do
    case "$1" in
    --screen) screen="$2"; shift 2 ;;
    --dbus) dbus=1; shift ;;
    --) shift; break ;;
    *) echo "xvfb-session.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
[ $# -gt 0 ] || { echo "xvfb-session.sh: no command given" >&2; exit 2; }
command -v Xvfb >/dev/null || { echo "xvfb-session.sh: Xvfb is missing: install the Debian package xvfb." >&2; exit 1; }

work="$(mktemp -d)"
server=""
cleanup() {
    if [ -n "$server" ]; then
        kill "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
server=$!
# The server writes its display number once it accepts clients; it closes the pipe if it fails.
if ! read -r -t 60 number <"$work/display" || [ -z "$number" ]; then
    echo "xvfb-session.sh: Xvfb did not start:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
fi
export DISPLAY=":$number"
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb
# No test draws with OpenGL; Mesa's software driver, once loaded, keeps memory past its unload, which
# LeakSanitizer reports against no module it can name.
export QT_XCB_GL_INTEGRATION=none

status=0
if [ "$dbus" -eq 1 ]; then
    command -v dbus-run-session >/dev/null || { echo "xvfb-session.sh: dbus-run-session is missing: install the Debian package dbus-daemon." >&2; exit 1; }
    dbus-run-session -- "$@" || status=$?
else
    "$@" || status=$?
fi
exit "$status"
