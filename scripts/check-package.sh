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
need lintian lintian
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
validates() {
    appstreamcli validate --pedantic --no-net "$1" >"$work/validate.out" 2>&1 || { cat "$work/validate.out"; return 1; }
    ! grep -E '^[EWIP]: ' "$work/validate.out"
}
newest_change_is() {
    local first
    first="$(gzip -dc "$root/usr/share/doc/qpix-updater/changelog.gz" | head -n 1)"
    case "$first" in
    "qpix-updater ($1) "*) ;;
    *) echo "$first"; return 1 ;;
    esac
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
    /usr/share/doc/qpix-updater/examples/69-qpix-headless.rules.example \
    /usr/share/icons/hicolor/48x48/apps/qpix-updater.png \
    /usr/share/icons/hicolor/256x256/apps/qpix-updater.png \
    /usr/share/man/man1/qpix-cli.1.gz \
    /usr/share/man/man1/qpix-updater.1.gz \
    /usr/share/doc/qpix-updater/copyright \
    /usr/share/doc/qpix-updater/changelog.gz \
    /usr/share/doc-base/qpix-updater; do
    check "contains $path" has_file "$path"
done
check "contains an AppStream metainfo file" has_match '/usr/share/metainfo/.*\.metainfo\.xml'
check "contains the manual PDF" has_match '/usr/share/doc/qpix-updater/.*\.pdf'

shopt -s nullglob
metainfo=("$root"/usr/share/metainfo/*.metainfo.xml)
pdfs=("$root"/usr/share/doc/qpix-updater/*.pdf)
shopt -u nullglob
# The desktop matches a window to its menu entry, and the software centre its entry to the desktop file, by
# the AppStream id.
desktop=/dev/null
if [ ${#metainfo[@]} -eq 1 ]; then
    id="$(sed -n 's|.*<id>\(.*\)</id>.*|\1|p' "${metainfo[0]}")"
    check "the metainfo file is named after its id '$id'" test "${metainfo[0]##*/}" = "$id.metainfo.xml"
    check "appstreamcli validate --pedantic has nothing to say" validates "${metainfo[0]}"
    launchable="$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "${metainfo[0]}")"
    check "the metainfo launches the desktop file named after its id" test "$launchable" = "$id.desktop"
    desktop="$root/usr/share/applications/$id.desktop"
    check "contains /usr/share/applications/$id.desktop" test -f "$desktop"
    check "the metainfo's newest release is $version" grep -q "<release version=\"$version\"" "${metainfo[0]}"
else
    check "exactly one metainfo file" false
fi
check "desktop-file-validate accepts the desktop file" desktop-file-validate "$desktop"
check "the changelog's newest entry is $version" newest_change_is "$version"
icon="$(sed -n 's/^Icon=//p' "$desktop" 2>/dev/null)"
check "the desktop file's icon '$icon' is packaged" \
    test -n "$icon" -a -f "$root/usr/share/icons/hicolor/48x48/apps/$icon.png"
check "the udev rule is the one in packaging/" \
    cmp "$source_dir/packaging/69-qpix.rules" "$root/usr/lib/udev/rules.d/69-qpix.rules"
check "the rule for a computer without a seat is the one in packaging/" \
    cmp "$source_dir/packaging/69-qpix-headless.rules.example" \
    "$root/usr/share/doc/qpix-updater/examples/69-qpix-headless.rules.example"
check "the rule for a computer without a seat is not active as installed" \
    test ! -e "$root/usr/lib/udev/rules.d/69-qpix-headless.rules"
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

# A Q-PIX, a boot loader, another vendor's device and an interface already plugged in, in a sysfs of our own:
# postinst triggers the first two, each by the subsystem its rule matches, and nothing else.
sysfs="$work/sys/bus/usb/devices"
plugged() {
    mkdir -p "$sysfs/$1"
    [ $# -lt 3 ] || { echo "$2" >"$sysfs/$1/idVendor"; echo "$3" >"$sysfs/$1/idProduct"; }
}
plugged 1-1 1f6a 15ad
plugged 1-2 04b4 00f3
plugged 1-3 046d c077
plugged 1-1:1.0
sed "s|/sys/bus/usb/devices|$sysfs|g" "$control/postinst" >"$work/postinst-sysfs"
triggers_plugged() {
    grep -q "$sysfs" "$work/postinst-sysfs" || { echo "postinst no longer walks /sys/bus/usb/devices"; return 1; }
    rm -f "$work/udevadm.calls"
    env -i PATH="$failing_udevadm" /bin/sh "$work/postinst-sysfs" configure || return 1
    local device
    device="$(readlink -f "$sysfs")"
    printf 'trigger --action=change --subsystem-match=%s --parent-match=%s\n' \
        hidraw "$device/1-1" usb "$device/1-2" >"$work/triggers.expected"
    grep '^trigger' "$work/udevadm.calls" >"$work/triggers" || true
    diff "$work/triggers.expected" "$work/triggers"
}
check "postinst triggers a plugged-in Q-PIX's hidraw node and a boot loader's USB device" triggers_plugged

# Debian's own checks. Errors and warnings fail, and so do the information tags this package has been
# cleared of. Random bytes in a release's firmware could spell a word, so the spelling counts only where
# the images are our stand-ins; "Verison" is the window's own text.
lintian_log="$out_dir/lintian.txt"
lintian_clean() {
    lintian -EvIL +pedantic --fail-on none "$deb" >"$lintian_log" 2>&1 || { cat "$lintian_log"; return 1; }
    local cleared='hardening-no-|binary-has-unneeded-section|possible-documentation-but-no-doc-base-registration'
    if grep -q 'stand-in firmware' "$work/fields"; then
        cleared="$cleared|spelling-error-in-binary (?!Verison Version )"
    fi
    ! grep -P "^[EW]: |^[IPX]: qpix-updater: ($cleared)" "$lintian_log"
}
check "lintian reports no error, no warning and none of the cleared tags" lintian_clean
# lintian cannot tell a fortified program whose every bound is proved from one never fortified: the package
# overrides that tag, which holds only while every compile of the build carries the flags.
hardened_build() {
    local commands="$build_dir/compile_commands.json"
    [ -f "$commands" ] || { echo "no $commands"; return 1; }
    grep '"command":' "$commands" >"$work/commands"
    [ -s "$work/commands" ] || { echo "$commands lists no compile"; return 1; }
    local flag
    for flag in -D_FORTIFY_SOURCE=2 -fstack-protector-strong; do
        ! grep -v -e "$flag" "$work/commands" | head -n 1 | grep . || { echo "(without $flag)"; return 1; }
    done
}
check "every compile of the build is fortified and stack-protected" hardened_build

if [ "$failures" -ne 0 ]; then
    echo "$failures package check(s) failed for $deb." >&2
    exit 1
fi
echo "Every package check passed for $deb."
