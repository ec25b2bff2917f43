#!/usr/bin/env python3
"""The host's instructions per flash page, qpix-cli against a plain C host doing the same update.

Both update the virtual Q-PIX under callgrind twice, with the built-in images and with two small ones; the
difference of the two runs over the difference of their pages is the work per page, start-up and everything
else done once subtracted. The virtual device runs inside the measured process: what its hidapi functions
cost (inclusive) is counted apart and left out of the host's share.

Goal: qpix-cli's host instructions per page at most the plain C host's.

Usage: bench/host-cost.py [--build DIR] [--runs N] [--keep DIR]
"""

import argparse
import os
import random
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

PAGE_SIZE = 256
# A few pages each, so the small run still does everything the full one does once; an FPGA image below
# 1 KiB would be refused.
SMALL_CPU_WORDS = 120
SMALL_FPGA_BYTES = 1100
VIRTUAL_LIBRARY = "libqpix-virtual-hid.so"
ENTRY_POINT = re.compile(r"^\s*([\d,]+)\s.*:((?:hid|libusb)_\w+) \[(.*)\]\s*$")
TOTALS = re.compile(r"^\s*([\d,]+)\s.*PROGRAM TOTALS")


def boot_image(words):
    """A valid CPU boot image with `words` words of program, as the tests build one."""
    load_address = 0x40000000
    body = [(i * 0x9E3779B9) & 0xFFFFFFFF for i in range(words)]
    image = b"CY\x1c\xb0" + struct.pack("<II", words, load_address)
    image += struct.pack("<%dI" % words, *body)
    image += struct.pack("<III", 0, load_address, sum(body) & 0xFFFFFFFF)
    return image


def bitstream(size):
    generator = random.Random(1)
    return bytes(generator.getrandbits(8) for _ in range(size))


def pages(path):
    return (os.path.getsize(path) + PAGE_SIZE - 1) // PAGE_SIZE


def write_images(build, folder):
    generated = os.path.join(build, "resources", "generated")
    sets = {
        "full": (os.path.join(generated, "Q-PIX_1_02.img"), os.path.join(generated, "Q-PIX_1_09.bin")),
        "small": (os.path.join(folder, "small.img"), os.path.join(folder, "small.bin")),
    }
    with open(sets["small"][0], "wb") as out:
        out.write(boot_image(SMALL_CPU_WORDS))
    with open(sets["small"][1], "wb") as out:
        out.write(bitstream(SMALL_FPGA_BYTES))
    return sets


def annotate(out_file):
    """(all instructions, the virtual device's) of one callgrind run."""
    text = subprocess.run(
        ["callgrind_annotate", "--inclusive=yes", "--threshold=100", out_file],
        check=True, capture_output=True, text=True).stdout
    total = device = None
    device = 0
    for line in text.splitlines():
        match = TOTALS.match(line)
        if match:
            total = int(match.group(1).replace(",", ""))
            continue
        match = ENTRY_POINT.match(line)
        if match and match.group(3).endswith(VIRTUAL_LIBRARY):
            device += int(match.group(1).replace(",", ""))
    if total is None:
        raise RuntimeError("no totals in " + out_file)
    return total, device


def run(name, command, env, out_file):
    result = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file] + command,
        env=env, capture_output=True, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stderr[-3000:])
        raise RuntimeError("%s failed with exit status %d" % (name, result.returncode))
    return annotate(out_file)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.environ.get("QPIX_BUILD_DIR", "build"))
    parser.add_argument("--runs", type=int, default=1, help="runs of each measurement; medians are shown")
    parser.add_argument("--keep", help="folder that keeps the callgrind files")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    for tool in ("valgrind", "callgrind_annotate"):
        if not shutil.which(tool):
            sys.exit("%s is missing (Debian package valgrind)" % tool)

    work = tempfile.mkdtemp(prefix="qpix-host-cost-")
    keep = os.path.abspath(args.keep) if args.keep else work
    os.makedirs(keep, exist_ok=True)
    images = write_images(build, work)
    env = dict(os.environ)
    env.update({
        "QPIX_VIRTUAL_DEVICES": "hdmi",
        "QPIX_VIRTUAL_KEEP_TRAFFIC": "0",
        "HOME": work,
        "XDG_DATA_HOME": os.path.join(work, "data"),
        "XDG_RUNTIME_DIR": work,
    })
    for variable in ("QPIX_VIRTUAL_LOG", "QPIX_VIRTUAL_FLASH_FILE", "QPIX_VIRTUAL_CONTROL", "LD_PRELOAD"):
        env.pop(variable, None)
    cli_env = dict(env, LD_PRELOAD=os.path.join(build, "virtual-device", VIRTUAL_LIBRARY))
    hosts = {
        "plain C host": (lambda cpu, fpga: [os.path.join(build, "bench", "qpix-bench-plain-host"), cpu, fpga],
                         env),
        "qpix-cli": (lambda cpu, fpga: [os.path.join(build, "cli", "qpix-cli"), "update", "--wait", "0",
                                        "--cpu", cpu, "--fpga", fpga], cli_env),
    }
    page_delta = sum(pages(p) for p in images["full"]) - sum(pages(p) for p in images["small"])

    rows = {}
    for name, (command, host_env) in hosts.items():
        per_page_host = []
        per_page_all = []
        for index in range(args.runs):
            measured = {}
            for size, (cpu, fpga) in images.items():
                out_file = os.path.join(keep, "%s.%s.%d.callgrind" % (name.split()[0], size, index))
                measured[size] = run(name, command(cpu, fpga), host_env, out_file)
            total_delta = measured["full"][0] - measured["small"][0]
            device_delta = measured["full"][1] - measured["small"][1]
            per_page_all.append(total_delta / page_delta)
            per_page_host.append((total_delta - device_delta) / page_delta)
        rows[name] = (statistics.median(per_page_host), statistics.median(per_page_all),
                      min(per_page_host), max(per_page_host))

    print("Instructions per flash page (callgrind; full images minus small ones, %d pages apart; median of %d)"
          % (page_delta, args.runs))
    print()
    print("| host | host instructions per page | range | with the virtual device |")
    print("|---|---|---|---|")
    for name, (host, everything, low, high) in rows.items():
        print("| %s | %.0f | %.0f-%.0f | %.0f |" % (name, host, low, high, everything))
    ratio = rows["qpix-cli"][0] / rows["plain C host"][0]
    print()
    print("qpix-cli / plain C host: %.2f (goal: at most 1.00, %s)" % (ratio, "met" if ratio <= 1.0 else "missed"))
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
