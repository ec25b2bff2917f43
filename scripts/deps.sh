#!/usr/bin/env bash
# Installs the Debian packages needed to build, test, screenshot and run the updater.
# QPIX_QT_MAJOR=6 asks for Qt 6's packages instead of Qt 5's.
set -euo pipefail

case "${QPIX_QT_MAJOR:-5}" in
    5) qt=(qtbase5-dev qtbase5-dev-tools) ;;
    6) qt=(qt6-base-dev qt6-base-dev-tools) ;;
    *) echo "QPIX_QT_MAJOR must be 5 or 6, not '$QPIX_QT_MAJOR'" >&2; exit 2 ;;
esac

packages=(
    cmake g++ make pkg-config
    "${qt[@]}"
    libhidapi-dev libhidapi-hidraw0 libusb-1.0-0-dev
    ttf-bitstream-vera
    xvfb xauth
    dpkg-dev appstream desktop-file-utils lintian poppler-utils dbus-daemon
    at-spi2-core python3-pyatspi
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg -s "$package" >/dev/null 2>&1; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them with:" >&2
    echo "    sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
fi

apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
