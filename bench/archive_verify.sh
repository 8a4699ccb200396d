#!/usr/bin/env bash
# Verifying a release zip against unpacking it with unzip.
#
#   bench/archive_verify.sh [BUILD_DIR] [--label TEXT] [--target RATIO] [generator options...]
#
# Generates a signed bundle with bench_gen_bundle (small by default; the full size is
# "--total-mb 500 --main-mb 120 --frameworks 40 --resources 3000"), packs it with `zip -r -y` as a
# release pipeline does, then times `quorvel-codesign verify` of the zip (which unpacks, verifies
# and removes its temporary folder) against `unzip -q` of it into a fresh folder, interleaved
# (BENCH_RUNS, default 5), fastest of each, the zip read from the page cache; the folder unzip
# made is removed between runs, untimed. Prints the ratio against --target (default 0.35) and
# the verifier's peak memory against 64 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_options "verify a release zip" 0.35 "$@"
gen=("${rest[@]}")
runs=${BENCH_RUNS:-5}
bench_workdir zip
mkdir "$work/gen" "$work/tmp"
"$build/bench/bench_gen_bundle" "$work/gen" "${gen[@]}" >/dev/null
(cd "$work/gen" && zip -q -r -y "$work/Bench.zip" Bench.app)
rm -rf "$work/gen"
zip=$work/Bench.zip
mib=$(du -sm "$zip" | cut -f1)
export TMPDIR=$work/tmp
"$build/quorvel-codesign" verify "$zip" >/dev/null || { echo "bench: the zip does not verify" >&2; exit 1; }
cat "$zip" >/dev/null
best_verify="" best_unzip=""
for ((i = 0; i < runs; i++)); do
  rm -rf "$work/x"
  t=$(bench_time unzip -q "$zip" -d "$work/x") || { echo "bench: unzip failed" >&2; exit 1; }
  best_unzip=$(bench_min "$best_unzip" "$t")
  rm -rf "$work/x"
  t=$(bench_time "$build/quorvel-codesign" verify "$zip") || { echo "bench: verify failed" >&2; exit 1; }
  best_verify=$(bench_min "$best_verify" "$t")
done
bench_report "$label ($mib MiB zip) / unzip -q" "$(bench_ratio "$best_verify" "$best_unzip")" "$target" \
  "verify ${best_verify}s, unzip ${best_unzip}s, fastest of $runs"
bench_memory "$label: peak memory" "$(bench_peak_mib "$build/quorvel-codesign" verify "$zip")" 64
