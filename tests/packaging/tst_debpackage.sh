#!/usr/bin/env bash
# Builds the Debian package into a folder of its own and checks it with scripts/check-package.sh.
# Usage: tst_debpackage.sh <check-package.sh> <build-dir>
set -euo pipefail

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
bash "$1" "$2" "$out"
