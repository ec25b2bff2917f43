#!/usr/bin/env bash
# Builds the Debian package of a configured build folder with cpack, then checks what it carries.
# Usage: scripts/check-package.sh <build-dir> [<output-dir>]   (the package lands in <build-dir> unless given)
# Exit status: 0 every check passed, 1 a check failed, 2 the package could not be built or checked at all.
set -uo pipefail

source_dir="$(cd "$(dirname "$0")/.." && pwd)"

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "Usage: $0 <build-dir> [<output-dir>]" >&2
    exit 2
fi
build_dir="$(cd "$1" 2>/dev/null && pwd)" || { echo "No build folder '$1'." >&2; exit 2; }
out_dir="${2:-$build_dir}"

missing=()
need() {
    command -v "$1" >/dev/null 2>&1 || missing+=("$1 (Debian package $2)")
}
need cpack cmake
need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev
need desktop-file-validate desktop-file-utils
need appstreamcli appstream
if [ ${#missing[@]} -gt 0 ]; then
    echo "Cannot check the package; these tools are missing:" >&2
    printf '    %s\n' "${missing[@]}" >&2
    exit 2
fi

if [ ! -f "$build_dir/CPackConfig.cmake" ]; then
    echo "$build_dir has no CPackConfig.cmake: configure it with cmake first." >&2
    exit 2
fi
version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")"
# The Qt the folder was configured with; a folder from before the choice existed built with Qt 5.
qt_major="$(sed -n 's/^QPIX_QT_MAJOR:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null)"
qt_major="${qt_major:-5}"

mkdir -p "$out_dir"
out_dir="$(cd "$out_dir" && pwd)"
cpack_log="$out_dir/cpack-deb.log"
echo "Building the package with cpack -G DEB into $out_dir ..."
if ! (cd "$build_dir" && cpack -G DEB -B "$out_dir") >"$cpack_log" 2>&1; then
    cat "$cpack_log" >&2
    echo "cpack -G DEB failed (log: $cpack_log)." >&2
    exit 2
fi
deb="$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' "$cpack_log" | tail -n 1)"
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
    cat "$cpack_log" >&2
    echo "cpack reported no .deb file (log: $cpack_log)." >&2
    exit 2
fi
echo "Package: $deb"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
root="$work/root"
control="$work/control"
if ! dpkg-deb -x "$deb" "$root" || ! dpkg-deb -e "$deb" "$control" \
    || ! dpkg-deb -I "$deb" control >"$work/fields" || ! dpkg-deb -c "$deb" >"$work/listing"; then
    echo "dpkg-deb cannot read $deb." >&2
    exit 2
fi
awk '{ print $6 }' "$work/listing" | sed 's|^\./|/|' >"$work/contents"

failures=0
check() {
    local what="$1"
    shift
    if "$@" >"$work/check.out" 2>&1; then
        echo "ok   $what"
    else
        echo "FAIL $what"
        sed 's/^/     /' "$work/check.out"
        failures=$((failures + 1))
    fi
}

# The first line of a control field.
field() {
    sed -n "s/^$1: //p" "$work/fields" | head -n 1
}
field_is() {
    [ "$(field "$1")" = "$2" ] || { echo "$1 is '$(field "$1")'"; return 1; }
}
field_set() {
    [ -n "$(field "$1")" ] || { echo "$1 is empty or missing"; return 1; }
}
depends_on() {
    field Depends | grep -Eq "(^|[ ,|])$1" || { echo "Depends: $(field Depends)"; return 1; }
}
depends_not_on() {
    ! field Depends | grep -Eq "(^|[ ,|])$1" || { echo "Depends: $(field Depends)"; return 1; }
}
has_file() {
    grep -qx -- "$1" "$work/contents" || { echo "not in the package"; return 1; }
}
has_match() {
    grep -qx -- "$1" "$work/contents" || { echo "nothing matches $1"; return 1; }
}

check "Package is qpix-updater" field_is Package qpix-updater
check "Version is $version" field_is Version "$version"
check "Section is utils" field_is Section utils
for name in Maintainer Description Depends; do
    check "$name is set" field_set "$name"
done
check "Depends names libhidapi-hidraw0" depends_on libhidapi-hidraw0
check "Depends names libusb-1.0-0" depends_on libusb-1.0-0
check "Depends names the Qt $qt_major libraries" depends_on "libqt$qt_major"
other_qt=$((qt_major == 5 ? 6 : 5))
check "Depends names no Qt $other_qt library" depends_not_on "libqt$other_qt"

for path in \
    /usr/bin/qpix-updater \
    /usr/bin/qpix-cli \
    /usr/lib/udev/rules.d/69-qpix.rules \
    /usr/share/applications/qpix-updater.desktop \
    /usr/share/icons/hicolor/48x48/apps/qpix-updater.png \
    /usr/share/icons/hicolor/256x256/apps/qpix-updater.png \
    /usr/share/man/man1/qpix-cli.1.gz \
    /usr/share/man/man1/qpix-updater.1.gz; do
    check "contains $path" has_file "$path"
done
check "contains an AppStream metainfo file" has_match '/usr/share/metainfo/.*\.metainfo\.xml'
check "contains the manual PDF" has_match '/usr/share/doc/qpix-updater/.*\.pdf'

desktop="$root/usr/share/applications/qpix-updater.desktop"
check "desktop-file-validate accepts the desktop file" desktop-file-validate "$desktop"
shopt -s nullglob
metainfo=("$root"/usr/share/metainfo/*.metainfo.xml)
pdfs=("$root"/usr/share/doc/qpix-updater/*.pdf)
shopt -u nullglob
if [ ${#metainfo[@]} -eq 1 ]; then
    check "appstreamcli validate --no-net accepts the metainfo" appstreamcli validate --no-net "${metainfo[0]}"
    launchable="$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "${metainfo[0]}")"
    check "the metainfo launches a packaged desktop file" test -f "$root/usr/share/applications/$launchable"
else
    check "exactly one metainfo file" false
fi
icon="$(sed -n 's/^Icon=//p' "$desktop" 2>/dev/null)"
check "the desktop file's icon '$icon' is packaged" \
    test -n "$icon" -a -f "$root/usr/share/icons/hicolor/48x48/apps/$icon.png"
check "the udev rule is the one in packaging/" \
    cmp "$source_dir/packaging/69-qpix.rules" "$root/usr/lib/udev/rules.d/69-qpix.rules"
for page in qpix-cli qpix-updater; do
    check "man page $page.1.gz is valid gzip" gzip -t "$root/usr/share/man/man1/$page.1.gz"
done
if [ ${#pdfs[@]} -ge 1 ]; then
    check "the manual is a PDF" grep -q '^%PDF-' "${pdfs[0]}"
fi

# Maintainer scripts run where udevadm is missing (a chroot) or fails; neither may fail the install.
sandbox() {
    local dir="$work/$1"
    mkdir -p "$dir"
    local tool
    for tool in cat readlink; do
        ln -sf "$(command -v "$tool")" "$dir/$tool"
    done
    echo "$dir"
}
no_udevadm="$(sandbox no-udevadm)"
failing_udevadm="$(sandbox failing-udevadm)"
printf '#!/bin/sh\necho "$*" >>"%s"\nexit 1\n' "$work/udevadm.calls" >"$failing_udevadm/udevadm"
chmod 755 "$failing_udevadm/udevadm"
run_script() {
    env -i PATH="$1" /bin/sh "$control/$2" "$3"
}
reloaded() {
    rm -f "$work/udevadm.calls"
    run_script "$failing_udevadm" "$1" "$2" || return 1
    grep -qx "control --reload-rules" "$work/udevadm.calls" || { echo "udevadm was not asked to reload"; return 1; }
}
check "postinst is executable" test -x "$control/postinst"
check "postinst succeeds without udevadm" run_script "$no_udevadm" postinst configure
check "postinst reloads the rules and survives a failing udevadm" reloaded postinst configure
check "postrm succeeds without udevadm" run_script "$no_udevadm" postrm remove
check "postrm reloads the rules and survives a failing udevadm" reloaded postrm remove

if [ "$failures" -ne 0 ]; then
    echo "$failures package check(s) failed for $deb." >&2
    exit 1
fi
echo "Every package check passed for $deb."
