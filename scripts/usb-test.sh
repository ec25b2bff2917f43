#!/usr/bin/env bash
# Runs the USB tests (ctest -L usb), or the command after "--", as root inside a Debian 12 kernel booted under
# qemu's software emulation, with dummy_hcd and the USB gadget modules loaded. The guest sees the host's root
# filesystem read-only under a throw-away overlay, so the build is used as it is; results come back through
# $build_dir/usb-results. The exit status is the command's.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd -P)

usage() {
    cat >&2 <<'EOF'
Usage: bash scripts/usb-test.sh [--controllers N] [--timeout SECONDS] [-- COMMAND ...]

Without a command, builds (scripts/build.sh) and runs `ctest -L usb` in the guest. A single COMMAND argument
is a shell line for /bin/sh; several are run as one command with these arguments.
  --controllers N    dummy_hcd controllers dummy_udc.0 .. dummy_udc.N-1 (default 4, QPIX_USB_CONTROLLERS)
  --timeout SECONDS  stop the guest this long after starting it (default 1800, QPIX_USB_TIMEOUT)
Environment: QPIX_BUILD_DIR (default build), QPIX_USB_CACHE (default ~/.cache/qpix-usb),
QPIX_USB_KERNEL_ARGS (more kernel arguments, such as loglevel=7 to see the kernel's messages).
EOF
    exit "${1:-2}"
}

controllers="${QPIX_USB_CONTROLLERS:-4}"
timeout_s="${QPIX_USB_TIMEOUT:-1800}"
command=()
while [ $# -gt 0 ]; do
    case "$1" in
        --controllers) [ $# -ge 2 ] || usage; controllers=$2; shift 2 ;;
        --controllers=*) controllers=${1#*=}; shift ;;
        --timeout) [ $# -ge 2 ] || usage; timeout_s=$2; shift 2 ;;
        --timeout=*) timeout_s=${1#*=}; shift ;;
        --) shift; command=("$@"); [ ${#command[@]} -gt 0 ] || usage; break ;;
        -h | --help) usage 0 ;;
        *) echo "usb-test: unknown argument '$1'" >&2; usage ;;
    esac
done
# dummy_hcd accepts at most 32 controllers.
if ! [[ "$controllers" =~ ^[1-9][0-9]*$ ]] || [ "$controllers" -gt 32 ]; then
    echo "usb-test: --controllers must be a number from 1 to 32, not '$controllers'" >&2
    exit 2
fi
if ! [[ "$timeout_s" =~ ^[1-9][0-9]*$ ]]; then
    echo "usb-test: --timeout must be a positive number of seconds, not '$timeout_s'" >&2
    exit 2
fi

build_dir=$(realpath -m "${QPIX_BUILD_DIR:-build}")
home=~
cache="${QPIX_USB_CACHE:-$home/.cache/qpix-usb}"

# --- Host packages -------------------------------------------------------------------------------------------
packages=(qemu-system-x86 busybox-static)
missing=()
for package in "${packages[@]}"; do
    if ! dpkg -s "$package" >/dev/null 2>&1; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages: ${missing[*]}" >&2
        echo "Install them with:" >&2
        echo "    sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qpix-usb.XXXXXX")
fetch_dir=
cleanup() {
    rm -rf "$tmp"
    if [ -n "$fetch_dir" ]; then
        rm -rf "$fetch_dir"
    fi
}
trap cleanup EXIT

# --- The guest kernel, fetched once into the cache ----------------------------------------------------------

# Writes the ELF kernel inside a bzImage to $2: the payload starts at a compressor's magic number.
extract_vmlinux() {
    local image=$1 out=$2 magic tool offset
    for entry in '\xfd\x37\x7a\x58\x5a\x00:xz' '\x1f\x8b\x08:gzip' '\x28\xb5\x2f\xfd:zstd'; do
        magic=${entry%%:*}
        tool=${entry#*:}
        if ! command -v "$tool" >/dev/null; then
            tool="busybox $tool"
        fi
        while IFS=: read -r offset _; do
            # The payload is followed by the rest of the image, which the decompressors complain about.
            tail -c "+$((offset + 1))" "$image" | $tool -dc >"$out" 2>/dev/null || true
            if [ "$(head -c 4 "$out" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
                return 0
            fi
        done < <(LC_ALL=C grep -aboP "$magic" "$image" || true)
    done
    return 1
}

# The newest linux-image-6.1.0-N-amd64 that apt-get can download, into the current folder.
download_kernel_package() {
    local name
    while read -r name; do
        if apt-get download "$name" >/dev/null 2>&1; then
            echo "$name"
            return 0
        fi
    done < <(apt-cache pkgnames linux-image-6.1.0- | grep -E '^linux-image-6\.1\.0-[0-9]+-amd64(-unsigned)?$' |
        sort -V -r)
    return 1
}

fetch_kernel() {
    local name deb kver
    fetch_dir=$(mktemp -d "$cache/fetch.XXXXXX")
    echo "usb-test: fetching Debian 12's kernel into $cache (once)" >&2
    # Only downloaded and unpacked: installing it would upgrade the host's systemd.
    if ! name=$(cd "$fetch_dir" && download_kernel_package); then
        if [ "$(id -u)" -eq 0 ]; then
            apt-get update >&2
            name=$(cd "$fetch_dir" && download_kernel_package) || true
        fi
        if [ -z "$name" ]; then
            echo "usb-test: apt-get could not download any linux-image-6.1.0-*-amd64 package" \
                "(run 'apt-get update' first?)" >&2
            exit 1
        fi
    fi
    deb=$(find "$fetch_dir" -maxdepth 1 -name '*.deb' | head -n 1)
    dpkg-deb -x "$deb" "$fetch_dir/unpacked"
    kver=$(ls "$fetch_dir/unpacked/lib/modules")
    mkdir -p "$fetch_dir/kernel/lib/modules"
    mv "$fetch_dir/unpacked/lib/modules/$kver" "$fetch_dir/kernel/lib/modules/"
    cp "$fetch_dir/unpacked/boot/config-$kver" "$fetch_dir/kernel/config"
    # The plain vmlinux boots about 4 s sooner under emulation than the compressed image.
    if ! extract_vmlinux "$fetch_dir/unpacked/boot/vmlinuz-$kver" "$fetch_dir/kernel/vmlinux"; then
        echo "usb-test: found no kernel inside $(basename "$deb")" >&2
        exit 1
    fi
    # Debian makes modules.dep when the package is installed.
    busybox depmod -b "$fetch_dir/kernel" "$kver"
    echo "$kver" >"$fetch_dir/kernel/version"
    dpkg-deb -f "$deb" Package Version >"$fetch_dir/kernel/package"
    rm -rf "$cache/kernel"
    mv "$fetch_dir/kernel" "$cache/kernel"
    rm -rf "$fetch_dir"
    fetch_dir=
}

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if [ ! -f "$cache/kernel/version" ]; then
    fetch_kernel
fi
flock -u 9
exec 9>&-
kernel="$cache/kernel"
kver=$(cat "$kernel/version")
modules="$kernel/lib/modules/$kver"

# --- The initramfs -------------------------------------------------------------------------------------------

# Module paths in load order, dependencies first, as modules.dep gives them.
declare -A module_path=() module_deps=() module_listed=()
while IFS= read -r line; do
    path=${line%%:*}
    name=${path##*/}
    name=${name%.ko}
    module_path[${name//-/_}]=$path
    module_deps[$path]=${line#*:}
done <"$modules/modules.dep"

list_module() {
    local path=$1 dep
    [ -z "${module_listed[$path]:-}" ] || return 0
    for dep in ${module_deps[$path]}; do
        list_module "$dep"
    done
    module_listed[$path]=1
    echo "$path"
}

list_modules() {
    local name
    for name in "$@"; do
        if [ -z "${module_path[$name]:-}" ]; then
            echo "usb-test: the guest kernel has no module $name" >&2
            exit 1
        fi
        list_module "${module_path[$name]}"
    done
}

# Checking a module's signature costs tens of milliseconds under emulation; unsigned modules load all the same.
strip_signature() {
    local file=$1 size sig_len
    [ "$(tail -c 28 "$file")" = "~Module signature appended~" ] || return 0
    size=$(stat -c %s "$file")
    # The signature's length is the last field of the 12-byte trailer in front of the marker.
    sig_len=$(tail -c 32 "$file" | head -c 4 | od -An -tu1 | awk '{ print (($1 * 256 + $2) * 256 + $3) * 256 + $4 }')
    truncate -s $((size - 28 - 12 - sig_len)) "$file"
}

initramfs="$tmp/initramfs"
mkdir -p "$initramfs/bin" "$initramfs/lib/modules/$kver"
cp "$(command -v busybox)" "$initramfs/bin/busybox"
cp scripts/usb-guest/init "$initramfs/init"
echo "$kver" >"$initramfs/kver"
# What the root filesystem needs, then the USB stack; there is no udev to load the HID drivers on demand.
list_modules virtio_pci 9pnet_virtio 9p overlay >"$initramfs/root.load"
list_modules usbcore usbhid hid_generic udc_core dummy_hcd configfs libcomposite usb_f_hid usb_f_fs \
    >"$initramfs/usb.load"
while read -r path; do
    mkdir -p "$initramfs/lib/modules/$kver/${path%/*}"
    cp "$modules/$path" "$initramfs/lib/modules/$kver/$path"
    strip_signature "$initramfs/lib/modules/$kver/$path"
done < <(cat "$initramfs/root.load" "$initramfs/usb.load")
(cd "$initramfs" && find . | busybox cpio -o -H newc 2>/dev/null) >"$tmp/initramfs.cpio"

# --- The command ---------------------------------------------------------------------------------------------

quote() {
    local arg out=
    for arg in "$@"; do
        out+="${out:+ }'${arg//\'/\'\\\'\'}'"
    done
    printf '%s' "$out"
}

if [ ${#command[@]} -eq 0 ]; then
    bash scripts/build.sh
    # The udev rule's test runs Debian's udevadm, unpacked here: the guest has no network.
    QPIX_BUILD_DIR="$build_dir" bash tests/usb/fetch-udev.sh
    command=("ctest --test-dir $(quote "$build_dir") -L usb --output-on-failure")
fi
ctl="$tmp/ctl"
mkdir -p "$ctl"
{
    printf 'cd %s || exit 125\n' "$(quote "$repo")"
    if [ ${#command[@]} -eq 1 ]; then
        printf '%s\n' "${command[0]}"
    else
        quote "${command[@]}"
        echo
    fi
} >"$ctl/script"
{
    echo "controllers=$controllers"
    echo "repo=$(quote "$repo")"
    echo "build_dir=$(quote "$build_dir")"
    echo "modules_dir=$(quote "$(realpath "$modules")")"
} >"$ctl/config"

mkdir -p "$build_dir/usb-results"
find "$build_dir/usb-results" -mindepth 1 -delete

# --- The guest -----------------------------------------------------------------------------------------------

# Under emulation PCI interrupt routing through ACPI and the crypto self-tests cost seconds of boot, the
# PCI hot-plug AML a tenth of one; the HPET clock, which the kernel picks when it distrusts the emulated TSC,
# makes every clock read slow.
kernel_args=(
    console=ttyS0 quiet panic=-1 rdinit=/init
    pci=noacpi cryptomgr.notests rodata=off mitigations=off tsc=reliable clocksource=tsc
)
qemu_args=(
    -machine pc -accel tcg -cpu max -smp 2 -m 3072
    -global PIIX4_PM.acpi-pci-hotplug-with-bridge-support=off -global PIIX4_PM.acpi-root-pci-hotplug=off
    -nodefaults -no-user-config -display none -monitor none -no-reboot
    -chardev stdio,id=console,signal=on -serial chardev:console
    -kernel "$kernel/vmlinux" -initrd "$tmp/initramfs.cpio"
    -append "${kernel_args[*]} ${QPIX_USB_KERNEL_ARGS:-}"
)
share() {
    # $1 tag, $2 host folder, $3 extra options; qemu reads ",," as a comma inside a value.
    qemu_args+=(-fsdev "local,id=$1,path=${2//,/,,},security_model=none,multidevs=remap${3:-}")
    qemu_args+=(-device "virtio-9p-pci,fsdev=$1,mount_tag=$1")
}
share hostroot / ,readonly=on
share qpixctl "$ctl"
share qpixresults "$build_dir/usb-results"

qemu_pid=
interrupted=
on_signal() {
    interrupted=yes
    if [ -n "$qemu_pid" ]; then
        kill -TERM "$qemu_pid" 2>/dev/null || true
    fi
}
trap on_signal INT TERM HUP

start=$(date +%s)
timeout --foreground -k 10 "$timeout_s" qemu-system-x86_64 "${qemu_args[@]}" </dev/null &
qemu_pid=$!
while :; do
    rc=0
    wait "$qemu_pid" || rc=$?
    if ! kill -0 "$qemu_pid" 2>/dev/null; then
        break
    fi
done
qemu_pid=
elapsed=$(($(date +%s) - start))

if [ -n "$interrupted" ]; then
    echo "usb-test: interrupted; the guest was stopped" >&2
    exit 130
fi
# 137: qemu ignored the TERM and timeout had to kill it.
if [ "$rc" -eq 124 ] || { [ "$rc" -eq 137 ] && [ "$elapsed" -ge "$timeout_s" ]; }; then
    echo "usb-test: the guest did not finish within $timeout_s s (--timeout); it was stopped" >&2
    exit 124
fi
status=$(cat "$ctl/status" 2>/dev/null || true)
if ! [[ "$status" =~ ^[0-9]+$ ]]; then
    echo "usb-test: the guest ended without reporting the command's exit status" \
        "(qemu's exit status $rc, after $elapsed s; see the messages above)" >&2
    exit 125
fi
echo "usb-test: the command exited with status $status (the guest ran $elapsed s)" >&2
exit "$status"
