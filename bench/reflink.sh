#!/usr/bin/env bash
# The install on a file system that clones: an XFS loop image with reflink.
#
#   bench/reflink.sh [BUILD_DIR]      (environment: BENCH_ROUNDS=3)
#
# There `cp -a` clones the 500 MB bundle in a fraction of a second, and so does the install's
# copy; but the install then proves the copy valid, and the clone's pages are not in the cache
# (the cache belongs to the source's files), so the check reads every byte from the device. The
# loop device bypasses the page cache of its backing file (direct I/O), so those reads are real
# disk reads. bench_install runs in the image and reports cp -a, cp -a + sync -f, the install
# with and without its flush, and a read of every file of the cp -a copy, which is that cold read.
#
# Needs root (loop devices, mount) and mkfs.xfs (xfsprogs, installed here when missing and
# apt-get is at hand); skips with a message otherwise. No target: the figures are for the README.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build=${1:-build}
skip() { echo "skip 5. reflink case: $*"; exit 0; }

[[ $(id -u) == 0 ]] || skip "needs root for a loop device and a mount"
if ! command -v mkfs.xfs >/dev/null; then
  command -v apt-get >/dev/null || skip "mkfs.xfs (xfsprogs) is missing"
  echo "bench: installing xfsprogs for the XFS image" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends xfsprogs >/dev/null 2>&1 ||
    skip "mkfs.xfs (xfsprogs) is missing and could not be installed"
fi

work=$(mktemp -d /tmp/qv-bench-reflink.XXXXXX)
dev=
cleanup() {
  mountpoint -q "$work/mnt" && umount "$work/mnt"
  [[ -n $dev ]] && losetup -d "$dev"
  rm -rf "$work"
}
trap cleanup EXIT
truncate -s 4G "$work/xfs.img"
mkfs.xfs -q -m reflink=1 "$work/xfs.img"
dev=$(losetup --direct-io=on -f --show "$work/xfs.img") || skip "no loop device"
mkdir "$work/mnt"
mount "$dev" "$work/mnt" || skip "cannot mount the XFS image"

out=$("$build/bench/bench_install" --rounds "${BENCH_ROUNDS:-3}" --scratch "$work/mnt")
grep -v '^result ' <<<"$out" | sed 's/^/     /'
ratio=$(awk '$1 == "result" && $2 == "install/cp-sync" { print $3 }' <<<"$out")
printf 'info %-58s %6sx  (no target: the price of checking a clone)  load %s\n' \
  "5. install on XFS with reflink / (cp -a + sync -f)" "$(printf '%.2f' "$ratio")" "$(bench_load)"
