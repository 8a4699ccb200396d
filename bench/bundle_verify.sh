#!/usr/bin/env bash
# Bundle verification against plain hashing of the same bytes.
#
#   bench/bundle_verify.sh [BUILD_DIR] [generator options...]
#
# Generates a synthetic signed bundle (bench_gen_bundle; small by default, e.g.
# "--total-mb 500 --main-mb 120 --frameworks 40 --resources 3000 --macho" for the full size),
# then times `quorvel-codesign verify` and `openssl dgst -sha256` over every file of the bundle
# in one process, and reports the ratio (target <= 0.6) and the verifier's peak memory
# (target < 32 MiB). With --macho the main executable is a Mach-O linked by ld64.lld-14.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [[ $# -gt 0 && -d "$1" ]]; then build=$1; shift; fi
gen=()
macho=0
mainmb=8
while [[ $# -gt 0 ]]; do
  case "$1" in
    --macho) macho=1; shift ;;
    --main-mb) mainmb=$2; gen+=("$1" "$2"); shift 2 ;;
    *) gen+=("$1"); shift ;;
  esac
done
work=$(mktemp -d /tmp/qv-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
if [[ $macho == 1 ]]; then
  words=$((mainmb * 1024 * 1024 / 4))
  printf 'int big[%d] = {1};\nint main(void) { return big[0]; }\n' "$words" > "$work/main.c"
  clang-14 -target arm64-apple-macos11 -c "$work/main.c" -o "$work/main.o"
  ld64.lld-14 -arch arm64 -platform_version macos 11.0 11.0 -e _main -o "$work/main" "$work/main.o"
  gen+=(--main-executable "$work/main")
fi
"$build/bench/bench_gen_bundle" "$work" "${gen[@]}" >/dev/null
app="$work/Bench.app"
bytes=$(du -sb "$app" | cut -f1)
files=$(find "$app" -type f | wc -l)
sync
# Warm the page cache for both runs alike: this measures hashing, not the disk.
find "$app" -type f -print0 | xargs -0 cat >/dev/null
/usr/bin/time -f "%e %U %S %M" -o "$work/verify.time" "$build/quorvel-codesign" verify "$app" >/dev/null
/usr/bin/time -f "%e %U %S %M" -o "$work/openssl.time" \
  sh -c 'find "$1" -type f -print0 | xargs -0 -s 2000000 openssl dgst -sha256 >/dev/null' sh "$app"
read -r vwall vuser vsys vrss < "$work/verify.time"
read -r owall ouser osys _ < "$work/openssl.time"
printf 'bundle: %d files, %.1f MB (%d cores, load %s)\n' "$files" "$(echo "$bytes / 1048576" | bc -l)" "$(nproc)" \
  "$(cut -d' ' -f1 /proc/loadavg)"
printf 'quorvel-codesign verify: %.2f s wall, %.2f s CPU, peak RSS %.1f MiB\n' "$vwall" "$(echo "$vuser + $vsys" | bc -l)" \
  "$(echo "$vrss / 1024" | bc -l)"
printf 'openssl dgst -sha256:    %.2f s wall, %.2f s CPU\n' "$owall" "$(echo "$ouser + $osys" | bc -l)"
printf 'ratio (wall): %.2f (target <= 0.60 on an otherwise idle machine)\n' "$(echo "$vwall / $owall" | bc -l)"
printf 'ratio (CPU):  %.2f (hashing work per byte compared with openssl)\n' \
  "$(echo "($vuser + $vsys) / ($ouser + $osys)" | bc -l)"
