#!/usr/bin/env bash
# Verification of one big Mach-O against `openssl dgst -sha256` of the same file.
#
#   bench/macho_verify.sh [BUILD_DIR]      (environment: BENCH_MACHO_MB=150, BENCH_RUNS=7)
#
# Two files of BENCH_MACHO_MB MiB, linked by ld64.lld-14 and signed by `quorvel-codesign sign`
# (ad hoc, SHA-256, 4 KiB pages): a thin arm64 executable, and a universal one with an arm64 and an
# x86_64 slice of half the size each. Each is verified with `quorvel-codesign verify` and hashed
# with `openssl dgst -sha256`, interleaved, the fastest run of each side compared, both from the
# page cache. Targets: at most 0.6x, peak memory under 32 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build=${1:-build}
tool=$build/quorvel-codesign
mib=${BENCH_MACHO_MB:-150}
runs=${BENCH_RUNS:-7}
bench_workdir macho

bench_macho arm64 "$mib" "$work/thin"
bench_macho arm64 "$((mib / 2))" "$work/arm64"
bench_macho x86_64 "$((mib / 2))" "$work/x86_64"
"$tool" universal -o "$work/universal" "$work/arm64" "$work/x86_64" >/dev/null
rm -f "$work/arm64" "$work/x86_64"

for kind in thin universal; do
  f=$work/$kind
  "$tool" sign --hash sha256 --page-size 4096 "$f" >/dev/null
  "$tool" verify "$f" >/dev/null || { echo "bench: $kind does not verify" >&2; exit 1; }
  cat "$f" >/dev/null  # both sides read from the page cache
  bench_best "$runs" t_verify t_dgst -- "$tool" verify "$f" -- openssl dgst -sha256 "$f"
  size=$(awk -v s="$(stat -c %s "$f")" 'BEGIN { printf "%.0f", s / 1048576 }')
  bench_report "1. verify one $size MiB Mach-O ($kind) / openssl dgst" "$(bench_ratio "$t_verify" "$t_dgst")" 0.6 \
    "verify ${t_verify}s, openssl ${t_dgst}s, fastest of $runs"
  bench_memory "1. verify one $size MiB Mach-O ($kind): peak memory" "$(bench_peak_mib "$tool" verify "$f")"
done
