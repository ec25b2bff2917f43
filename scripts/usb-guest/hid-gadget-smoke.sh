#!/usr/bin/env bash
# Checks the guest's USB stack end to end without the project's programs: a HID gadget with the Q-PIX's
# identity and report descriptor on dummy_udc.0 must show up as /dev/hidgN and as a hidraw node, and one
# report must cross in each direction. Run it through the guest:
#   bash scripts/usb-test.sh -- bash scripts/usb-guest/hid-gadget-smoke.sh
set -euo pipefail

if [ "${QPIX_USB_GUEST:-}" != 1 ]; then
    echo "hid-gadget-smoke: run this inside the USB test guest (scripts/usb-test.sh)" >&2
    exit 2
fi

udc=${1:-dummy_udc.0}
gadget=/sys/kernel/config/usb_gadget/qpix-smoke
serial=SMOKE$$
work=$(mktemp -d)

cleanup() {
    if [ -d "$gadget" ]; then
        echo "" >"$gadget/UDC" 2>/dev/null || true
        rm -f "$gadget/configs/c.1/hid.usb0"
        rmdir "$gadget/configs/c.1/strings/0x409" "$gadget/configs/c.1" \
            "$gadget/functions/hid.usb0" "$gadget/strings/0x409" "$gadget" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "hid-gadget-smoke: FAILED: $*" >&2
    exit 1
}

mkdir "$gadget"
echo 0x1f6a >"$gadget/idVendor"
echo 0x15ad >"$gadget/idProduct"
echo 0x0200 >"$gadget/bcdUSB"
mkdir "$gadget/strings/0x409"
echo ODREX >"$gadget/strings/0x409/manufacturer"
echo "Q-PIX smoke test" >"$gadget/strings/0x409/product"
echo "$serial" >"$gadget/strings/0x409/serialnumber"

function=$gadget/functions/hid.usb0
mkdir "$function"
echo 0 >"$function/protocol"
echo 0 >"$function/subclass"
echo 64 >"$function/report_length"
# Vendor page 0xFF00: one 64-byte input and one 64-byte output report, no report IDs.
descriptor="06 00 ff 09 01 a1 01 09 02 15 00 26 ff 00 75 08 95 40 81 02 09 03 15 00 26 ff 00 75 08 95 40 91 02 c0"
for byte in $descriptor; do
    printf "\\x$byte"
done >"$work/descriptor"
# configfs takes the descriptor in one write.
cat "$work/descriptor" >"$function/report_desc"
# Read through a pipe: configfs files claim a size of 4096 bytes, which cmp would trust.
[ "$(od -An -tx1 "$function/report_desc" | tr -d ' \n')" = "${descriptor// /}" ] || fail "configfs did not keep the 34-byte report descriptor"

mkdir -p "$gadget/configs/c.1/strings/0x409"
echo "HID" >"$gadget/configs/c.1/strings/0x409/configuration"
ln -s "$function" "$gadget/configs/c.1/"
echo "$udc" >"$gadget/UDC"
echo "hid-gadget-smoke: gadget bound to $udc after $(cut -d' ' -f1 /proc/uptime) s of uptime"

hidg=/dev/hidg$(cut -d: -f2 "$function/dev")
[ -c "$hidg" ] || fail "no $hidg"

# The host side enumerates on its own time; find the node by the serial number, as the tests do.
hidraw=
for _ in $(seq 100); do
    for node in /sys/class/hidraw/hidraw*; do
        [ -e "$node" ] || continue
        if grep -qx "HID_UNIQ=$serial" "$node/device/uevent" 2>/dev/null; then
            hidraw=/dev/${node##*/}
        fi
    done
    [ -z "$hidraw" ] || break
    sleep 0.1
done
[ -n "$hidraw" ] || fail "no hidraw node with the serial number $serial within 10 s"
[ -c "$hidraw" ] || fail "$hidraw is not a character device"
echo "hid-gadget-smoke: $hidg (gadget side) and $hidraw (host side):"
sed 's/^/    /' "/sys/class/hidraw/${hidraw##*/}/device/uevent"
ls -l "$hidg" "$hidraw"

# Both ends are open before anything is sent: hidraw keeps reports only for readers that have it open.
exec 3<>"$hidraw" 4<>"$hidg"

# Host to device: hidraw takes the report number (0, none) in front of the 64 bytes.
{ printf '\x00'; head -c 64 /dev/urandom; } >"$work/out"
dd if="$work/out" bs=65 count=1 status=none >&3
timeout 10 dd bs=64 count=1 status=none <&4 >"$work/received" || fail "no output report arrived on $hidg"
cmp -s <(tail -c 64 "$work/out") "$work/received" || fail "the output report arrived changed"

# Device to host.
head -c 64 /dev/urandom >"$work/in"
dd if="$work/in" bs=64 count=1 status=none >&4
timeout 10 dd bs=64 count=1 status=none <&3 >"$work/received" || fail "no input report arrived on $hidraw"
cmp -s "$work/in" "$work/received" || fail "the input report arrived changed"
exec 3>&- 4>&-

echo "hid-gadget-smoke: one report each way through $hidraw and $hidg: OK"
