# Shared by the benchmark scripts (sourced, not run): timing, peak memory, big test executables,
# and the result lines.
#
# Timing: the two sides of a comparison run interleaved, several times, and the fastest run of each
# counts, so a burst of load from elsewhere lands on both sides alike and mostly drops out. Every
# result line carries the one-minute load average at the time it was printed.

export LC_ALL=C

# Seconds since the epoch with microseconds.
bench_clock() { echo "$EPOCHREALTIME"; }

# Wall seconds of one run of "$@" (output discarded); returns the command's failure.
bench_time() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || return 1
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }'
}

bench_min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }'; }
bench_ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
bench_load() { cut -d' ' -f1 /proc/loadavg; }

# Peak resident memory of one run of "$@", in MiB.
bench_peak_mib() {
  local f
  f=$(mktemp)
  /usr/bin/time -f %M -o "$f" "$@" >/dev/null 2>&1 || { rm -f "$f"; return 1; }
  awk '{ printf "%.1f", $1 / 1024 }' "$f"
  rm -f "$f"
}

# bench_best RUNS VAR_A VAR_B -- CMD_A... -- CMD_B...
# Runs A and B alternately RUNS times; sets VAR_A and VAR_B to the fastest wall time of each.
bench_best() {
  local _runs=$1 _va=$2 _vb=$3
  shift 3
  [[ $1 == -- ]] && shift
  local _cmd_a=() _cmd_b=()
  while [[ $# -gt 0 && $1 != -- ]]; do _cmd_a+=("$1"); shift; done
  shift
  _cmd_b=("$@")
  local _best_a="" _best_b="" _t _i
  for ((_i = 0; _i < _runs; _i++)); do
    _t=$(bench_time "${_cmd_a[@]}") || { echo "bench: failed: ${_cmd_a[*]}" >&2; return 1; }
    _best_a=$(bench_min "$_best_a" "$_t")
    _t=$(bench_time "${_cmd_b[@]}") || { echo "bench: failed: ${_cmd_b[*]}" >&2; return 1; }
    _best_b=$(bench_min "$_best_b" "$_t")
  done
  printf -v "$_va" '%s' "$_best_a"
  printf -v "$_vb" '%s' "$_best_b"
}

# bench_report LABEL RATIO TARGET [DETAIL]: one result line, marked when over its target.
bench_report() {
  local label=$1 ratio=$2 target=$3 detail=${4:-}
  local mark
  mark=$(awk -v r="$ratio" -v t="$target" 'BEGIN { print (r + 0 <= t + 0) ? "ok  " : "OVER" }')
  printf '%s %-58s %6sx  (target <= %sx)  load %s%s\n' "$mark" "$label" "$ratio" "$target" "$(bench_load)" \
    "${detail:+  $detail}"
}

# bench_info LABEL RATIO [DETAIL]: a result line laid out like bench_report's, for a figure that
# has no target.
bench_info() {
  local label=$1 ratio=$2 detail=${3:-}
  printf '%s %-58s %6sx  %-17s  load %s%s\n' "info" "$label" "$ratio" "(no target)" "$(bench_load)" \
    "${detail:+  $detail}"
}

# bench_memory LABEL MIB [TARGET_MIB] [DETAIL]: the peak memory line against its target (32 MiB
# unless given).
bench_memory() {
  local mark target=${3:-32} detail=${4:-}
  mark=$(awk -v m="$2" -v t="$target" 'BEGIN { print (m + 0 < t + 0) ? "ok  " : "OVER" }')
  printf '%s %-58s %6s MiB (target < %s MiB)  load %s%s\n' "$mark" "$1" "$2" "$target" "$(bench_load)" \
    "${detail:+  $detail}"
}

# bench_macho ARCH MIB OUT: links an executable for ARCH (arm64 or x86_64) of about MIB MiB with
# clang-14 and ld64.lld-14: a little code and a __DATA section of random bytes, so nothing about
# its contents makes hashing cheaper. Signed ad hoc by the linker; the caller signs it again.
bench_macho() {
  local arch=$1 mib=$2 out=$3 dir
  dir=$(mktemp -d)
  head -c "$((mib * 1024 * 1024))" /dev/urandom >"$dir/blob.bin"
  local code
  if [[ $arch == arm64 ]]; then
    code=$'  mov w0, #0\n  ret'
  else
    code=$'  xorl %eax, %eax\n  retq'
  fi
  cat >"$dir/big.s" <<S
  .section __TEXT,__text,regular,pure_instructions
  .globl _main
  .p2align 2
_main:
$code
  .section __DATA,__data
  .p2align 4
_payload:
  .incbin "$dir/blob.bin"
S
  clang-14 -target "$arch-apple-macos11" -c "$dir/big.s" -o "$dir/big.o"
  ld64.lld-14 -arch "$arch" -platform_version macos 11.0 11.0 -adhoc_codesign -e _main -o "$out" "$dir/big.o"
  rm -rf "$dir"
}

# bench_workdir NAME: a scratch folder in $work, removed when the script ends, also the benchmark's
# home folder so that nothing it runs writes into the real one.
bench_workdir() {
  work=$(mktemp -d "/tmp/qv-bench-$1.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  export HOME=$work
}

# bench_options LABEL TARGET "$@": the arguments every comparison takes. Sets build (the first
# argument when it is a folder, else "build"), label and target (--label, --target, else the
# defaults given) and rest, the other arguments in their order, for the script's own options.
bench_options() {
  label=$1 target=$2
  shift 2
  build=build
  if [[ $# -gt 0 && -d "$1" ]]; then build=$1; shift; fi
  rest=()
  while [[ $# -gt 0 ]]; do
    case "$1" in
      --label) label=$2; shift 2 ;;
      --target) target=$2; shift 2 ;;
      *) rest+=("$1"); shift ;;
    esac
  done
}
