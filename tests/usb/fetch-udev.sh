#!/usr/bin/env bash
# Unpacks Debian's udevadm (the packages udev and libsystemd-shared) into a folder for the udev rule's test,
# which runs in the USB guest without a network: run this on the host before the guest boots. Only downloaded
# and unpacked: installing udev would upgrade the host's systemd. Does nothing when the folder is complete.
#
# Usage: bash tests/usb/fetch-udev.sh [FOLDER]    (default: ${QPIX_BUILD_DIR:-build}/usb-udev)
# FOLDER/udevadm then runs the unpacked udevadm with its own library.
set -euo pipefail
cd "$(dirname "$0")/../.."

dir=$(realpath -m "${1:-${QPIX_BUILD_DIR:-build}/usb-udev}")
if [ -x "$dir/udevadm" ] && "$dir/udevadm" --version >/dev/null 2>&1; then
    exit 0
fi

mkdir -p "$(dirname "$dir")"
tmp=$(mktemp -d "$(dirname "$dir")/usb-udev.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

download() {
    (cd "$tmp" && apt-get download udev libsystemd-shared >/dev/null 2>&1)
}
echo "fetch-udev: downloading udev and libsystemd-shared into $dir" >&2
if ! download; then
    # A fresh machine's package lists may name versions the mirror has dropped.
    if [ "$(id -u)" -eq 0 ]; then
        apt-get update >&2
    fi
    if ! download; then
        echo "fetch-udev: apt-get could not download udev and libsystemd-shared (run 'apt-get update' first?)" >&2
        exit 1
    fi
fi
for deb in "$tmp"/*.deb; do
    dpkg-deb -x "$deb" "$tmp/root"
    rm "$deb"
done

udevadm=$(cd "$tmp/root" && find . -path '*bin/udevadm' -type f | head -n 1)
library=$(cd "$tmp/root" && find . -name 'libsystemd-shared-*.so' | head -n 1)
if [ -z "$udevadm" ] || [ -z "$library" ]; then
    echo "fetch-udev: the packages hold no udevadm or no libsystemd-shared" >&2
    exit 1
fi
library_dir=$(dirname "${library#./}")
cat >"$tmp/udevadm" <<EOF
#!/bin/sh
# Debian's udevadm as unpacked by tests/usb/fetch-udev.sh, with the systemd library it was built with.
here=\$(dirname "\$(readlink -f "\$0")")
LD_LIBRARY_PATH="\$here/root/$library_dir" exec "\$here/root/${udevadm#./}" "\$@"
EOF
chmod 755 "$tmp/udevadm"
"$tmp/udevadm" --version >/dev/null

rm -rf "$dir"
mv "$tmp" "$dir"
chmod 755 "$dir"
trap - EXIT
echo "fetch-udev: $dir/udevadm is udevadm $("$dir/udevadm" --version)" >&2
