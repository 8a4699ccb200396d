#!/usr/bin/env bash
# A hostile CodeResources: about MB MiB of empty elements (<true/>, <array/>, <dict/>) under a root
# key validation never reads, in a bundle signed so that its seal holds. Such a file is a few KiB
# compressed, and a reader that builds a node for every element pays some hundred bytes for each
# seven of the file. Peak memory of `verify` and `display` of that bundle, of `verify` when the
# file no longer matches its seal, and of `verify` of a bundle holding HELPERS nested bundles with
# such a file each (validated side by side), each against its target; the wall time and the
# verdict beside it, for information.
#
#   bench/coderesources_hostile.sh [BUILD_DIR] [--mb MB] [--helpers K] [--target MIB]
#   (defaults: 126 MiB, four helpers, 64 MiB)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_options "" "" "$@"
mb=126 helpers=4 target=64
set -- "${rest[@]}"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --mb) mb=$2; shift 2 ;;
    --helpers) helpers=$2; shift 2 ;;
    --target) target=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
bench_workdir coderesources-hostile
gen=$build/bench/bench_coderesources
tool=$build/quorvel-codesign
[[ -x $gen && -x $tool ]] || { echo "bench: $gen or $tool is missing; build first" >&2; exit 1; }

# measure LABEL COMMAND...: one run under /usr/bin/time; its peak memory against the target, with
# its wall time and how it ended (the first line of its output that names a verdict).
measure() {
  local label=$1 f out peak seconds verdict
  shift
  f=$(mktemp "$work/time.XXXXXX")
  out=$(/usr/bin/time -f '%M %e' -o "$f" "$@" 2>&1) || true
  read -r peak seconds < <(tail -n 1 "$f")  # after a line on the command's failure
  peak=$(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }')
  verdict=$(grep -m1 -oE 'valid|OSStatus -?[0-9]+|Sealed Resources[^"]*|"sealedResources":[^}]*}?' <<<"$out" || echo "no verdict")
  bench_memory "$label" "$peak" "$target" "${seconds} s, ${verdict}"
}

dir=$work/sealed
mkdir -p "$dir"
"$gen" make "$dir" --empty-mb "$mb" >/dev/null
size=$(stat -c %s "$dir/Big.app/Contents/_CodeSignature/CodeResources" | awk '{ printf "%.0f", $1 / 1048576 }')
cat "$dir/Big.app/Contents/_CodeSignature/CodeResources" >/dev/null  # every run reads from the page cache
measure "8. verify, $size MiB of empty elements, sealed" "$tool" verify "$dir/Big.app"
measure "8. display of it" "$tool" display "$dir/Big.app"
rm -rf "$dir"

dir=$work/mismatch
mkdir -p "$dir"
"$gen" make "$dir" --empty-mb "$mb" --mismatch >/dev/null
measure "8. verify, the same not matching its seal" "$tool" verify "$dir/Big.app"
rm -rf "$dir"

dir=$work/helpers
mkdir -p "$dir"
"$gen" make "$dir" --empty-mb "$mb" --helpers "$helpers" >/dev/null
measure "8. verify, $helpers nested bundles with such a file each" "$tool" verify "$dir/Big.app"
rm -rf "$dir"
