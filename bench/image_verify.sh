#!/usr/bin/env bash
# Verifying a release disk image against unpacking it with 7-Zip.
#
#   bench/image_verify.sh [BUILD_DIR] [--label TEXT] [--target RATIO] [generator options...]
#
# Generates a signed bundle with bench_gen_bundle, puts it with an Applications link on an HFS+
# volume (xorriso's HFS+ hybrid, Apple partition map) and writes that disk as a zlib UDIF image
# (bench/make-udif, 1 MiB chunks as hdiutil writes them), then times `quorvel-codesign verify` of
# the image (which unpacks, verifies and removes its temporary folder) against `7zz x` of it into
# a fresh folder, interleaved (BENCH_RUNS, default 5), fastest of each, the image read from the
# page cache. Prints the ratio against --target (default 0.5) and the verifier's peak memory
# against 64 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_options "verify a release disk image" 0.5 "$@"
gen=("${rest[@]}")
runs=${BENCH_RUNS:-5}
for p in xorriso 7zz python3; do
  command -v "$p" >/dev/null || { echo "bench: $p is needed for this case" >&2; exit 1; }
done
bench_workdir dmg
mkdir "$work/gen" "$work/tmp"
"$build/bench/bench_gen_bundle" "$work/gen" "${gen[@]}" >/dev/null
ln -s /Applications "$work/gen/Applications"
xorriso -as mkisofs -quiet -hfsplus -V Bench -o "$work/raw.img" "$work/gen"
rm -rf "$work/gen"
bench/make-udif "$work/raw.img" "$work/Bench.dmg"
rm -f "$work/raw.img"
image=$work/Bench.dmg
mib=$(du -sm "$image" | cut -f1)
export TMPDIR=$work/tmp
"$build/quorvel-codesign" verify "$image" >/dev/null || { echo "bench: the image does not verify" >&2; exit 1; }
cat "$image" >/dev/null
best_verify="" best_7z=""
for ((i = 0; i < runs; i++)); do
  rm -rf "$work/x"
  t=$(bench_time 7zz x -bd -y -o"$work/x" "$image") || { echo "bench: 7zz failed" >&2; exit 1; }
  best_7z=$(bench_min "$best_7z" "$t")
  rm -rf "$work/x"
  t=$(bench_time "$build/quorvel-codesign" verify "$image") || { echo "bench: verify failed" >&2; exit 1; }
  best_verify=$(bench_min "$best_verify" "$t")
done
bench_report "$label ($mib MiB image) / 7zz x" "$(bench_ratio "$best_verify" "$best_7z")" "$target" \
  "verify ${best_verify}s, 7zz ${best_7z}s, fastest of $runs"
bench_memory "$label: peak memory" "$(bench_peak_mib "$build/quorvel-codesign" verify "$image")" 64
