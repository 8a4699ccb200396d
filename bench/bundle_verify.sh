#!/usr/bin/env bash
# Bundle verification against plain hashing of the same files.
#
#   bench/bundle_verify.sh [BUILD_DIR] [--label TEXT] [--target RATIO] [--macho-mb N] [generator options...]
#
# Generates a signed bundle with bench_gen_bundle (small by default; the full size is
# "--total-mb 500 --main-mb 120 --frameworks 40 --resources 3000"), then times
# `quorvel-codesign verify` of it against `find BUNDLE -type f -exec openssl dgst -sha256 {} +`,
# interleaved (BENCH_RUNS, default 5), fastest of each, both from the page cache, and the
# verifier's peak memory. --macho-mb N makes the main executable a real arm64 Mach-O of N MiB
# linked by ld64.lld-14. Prints the ratio against --target (default 0.5) and memory against 32 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_options "verify a bundle" 0.5 "$@"
macho=0
gen=()
set -- "${rest[@]}"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --macho-mb) macho=$2; shift 2 ;;
    *) gen+=("$1"); shift ;;
  esac
done
runs=${BENCH_RUNS:-5}
bench_workdir bundle
if [[ $macho != 0 ]]; then
  bench_macho arm64 "$macho" "$work/main"
  gen+=(--main-executable "$work/main")
fi
"$build/bench/bench_gen_bundle" "$work" "${gen[@]}" >/dev/null
rm -f "$work/main"
app=$work/Bench.app
"$build/quorvel-codesign" verify "$app" >/dev/null || { echo "bench: the bundle does not verify" >&2; exit 1; }
files=$(find "$app" -type f | wc -l)
mib=$(du -sm "$app" | cut -f1)
find "$app" -type f -exec cat {} + >/dev/null  # both sides read from the page cache
bench_best "$runs" t_verify t_dgst -- "$build/quorvel-codesign" verify "$app" \
  -- find "$app" -type f -exec openssl dgst -sha256 {} +
bench_report "$label ($files files, $mib MiB) / openssl dgst" "$(bench_ratio "$t_verify" "$t_dgst")" "$target" \
  "verify ${t_verify}s, openssl ${t_dgst}s, fastest of $runs"
bench_memory "$label: peak memory" "$(bench_peak_mib "$build/quorvel-codesign" verify "$app")"
