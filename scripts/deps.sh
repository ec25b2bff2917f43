#!/usr/bin/env bash
# Installs the Debian packages needed to build, test, screenshot and run the updater.
set -euo pipefail

packages=(
    cmake g++ make pkg-config
    qtbase5-dev qtbase5-dev-tools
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
