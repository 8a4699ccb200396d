#!/usr/bin/env bash
# Reading a large CodeResources: verify of a bundle whose CodeResources is about MB MiB, in the
# plain form, with one comment line, and with one CDATA section (a form only libplist reads, so
# refused past its bound); then HELPERS nested helpers with such a file each, verified with the
# usual workers. Each line gives the fastest wall time of BENCH_RUNS (default 3), the peak memory,
# and the memory against the file's size; the last line is what libplist's tree of the commented
# file alone takes, the way every form the streaming reader did not take was once read.
#
#   bench/coderesources.sh [BUILD_DIR] [--mb MB] [--helpers-mb MB] [--helpers K]
#   (defaults: 126 MiB, four helpers of 60 MiB)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_options "" "" "$@"
mb=126 helpers=4 helpers_mb=60
set -- "${rest[@]}"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --mb) mb=$2; shift 2 ;;
    --helpers) helpers=$2; shift 2 ;;
    --helpers-mb) helpers_mb=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
runs=${BENCH_RUNS:-3}
bench_workdir coderesources
gen=$build/bench/bench_coderesources
tool=$build/quorvel-codesign

# case LABEL SIZE_MIB GENERATOR_OPTIONS...
case_line() {
  local label=$1 size=$2 dir best="" t status=valid
  shift 2
  dir=$(mktemp -d "$work/case.XXXXXX")
  "$gen" make "$dir" "$@" >/dev/null
  "$tool" verify "$dir/Big.app" >/dev/null 2>&1 || status=refused
  for ((i = 0; i < runs; i++)); do
    local start=$EPOCHREALTIME
    "$tool" verify "$dir/Big.app" >/dev/null 2>&1 || true  # a refusal is timed too
    t=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }')
    best=$(bench_min "$best" "$t")
  done
  local f peak
  f=$(mktemp)
  /usr/bin/time -f %M -o "$f" "$tool" verify "$dir/Big.app" >/dev/null 2>&1 || true
  peak=$(tail -n 1 "$f" | awk '{ printf "%.1f", $1 / 1024 }')
  rm -f "$f"
  printf 'info %-44s %8.2f s %8.1f MiB  %5.2fx file  %s  load %s\n' "$label" "$best" "$peak" \
    "$(awk -v p="$peak" -v s="$size" 'BEGIN { print p / s }')" "$status" "$(bench_load)"
  last_dir=$dir
}

case_line "plain ($mb MiB)" "$mb" --mb "$mb"
plain_dir=$last_dir
case_line "one comment line ($mb MiB)" "$mb" --mb "$mb" --comment
comment_dir=$last_dir
rm -rf "$plain_dir"
case_line "one CDATA section ($mb MiB)" "$mb" --mb "$mb" --cdata
rm -rf "$last_dir"
case_line "$helpers helpers, comment line ($helpers_mb MiB each)" "$((helpers * helpers_mb))" \
  --mb "$helpers_mb" --comment --helpers "$helpers"
rm -rf "$last_dir"
printf 'info %-44s %s\n' "libplist's tree of the commented file alone" \
  "$("$gen" libplist "$comment_dir/Big.app/Contents/_CodeSignature/CodeResources")"
