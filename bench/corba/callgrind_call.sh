#!/usr/bin/env bash
# Instructions the server spends on one 64-byte ExecuteEvent call, ours and the bare echo,
# whatever the machine's load: bench_corba runs its 1-thread 64-byte row under callgrind,
# counting only inside the broker's request workers, once with short and once with long
# slices; the difference of the counts over the difference of the calls leaves out what both
# runs spend once (start, engines, a session's first event). One server at a time runs under
# callgrind, the other natively, so that ours starts within the bench's time.
# With --cache the simulated caches' misses a call are printed too (data reads and writes
# missing the first-level cache, and the last level), a sign of how much memory a call
# touches; the simulation is single-core and knows nothing of other threads.
#
#   bench/corba/callgrind_call.sh [--cache] [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cache=no
if [ "${1:-}" = --cache ]; then
  cache=yes
  shift
fi
build=${1:-$root/build}
bench=$build/bench/corba/bench_corba
[ -x "$bench" ] || { echo "build bench_corba first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# count <server: ours|echo> <slice seconds>: prints "<calls> <event totals...>" (events as in
# the callgrind files: Ir, and with --cache Dr Dw I1mr D1mr D1mw ILmr DLmr DLmw)
count() {
  local who=$1 slice=$2 skip dir
  [ "$who" = ours ] && skip='*bench_corba_echo' || skip='*eqir3-server'
  dir=$(mktemp -d "$work/run.XXXXXX")
  FIREBIRD_LOCK=$(mktemp -d "$work/lock.XXXXXX") valgrind --tool=callgrind --cache-sim=$cache \
    --trace-children=yes --trace-children-skip="$skip" --callgrind-out-file="$dir/cg.%p" \
    '--toggle-collect=omni::giopWorker::execute*' "$bench" "$slice" 1 1 64 >"$dir/out" 2>/dev/null ||
    true
  local calls file
  calls=$(sed -n "s/.*calls: ours \([0-9]*\), echo \([0-9]*\).*/\1 \2/p" "$dir/out")
  [ -n "$calls" ] || { cat "$dir/out" >&2; echo "the bench did not run" >&2; exit 1; }
  [ "$who" = ours ] && calls=${calls% *} || calls=${calls#* }
  local totals=() one i
  for file in "$dir"/cg.*; do
    if grep -qE "^cmd: .*(eqir3-server|bench_corba_echo)" "$file"; then
      read -r -a one < <(sed -n 's/^totals: *//p' "$file")
      for i in "${!one[@]}"; do
        totals[i]=$((${totals[i]:-0} + one[i]))
      done
    fi
  done
  [ "${#totals[@]}" -gt 0 ] || { echo "no callgrind file of the server" >&2; exit 1; }
  echo "$calls ${totals[*]}"
}

for who in ours echo; do
  # On a loaded machine the server under callgrind can get too little processor for the
  # longer run to make clearly more calls: such a pair is run again.
  for attempt in 1 2 3; do
    read -r -a short < <(count "$who" 0.3)
    read -r -a long < <(count "$who" 1.5)
    calls=$((long[0] - short[0]))
    [ "$calls" -ge 500 ] && break
  done
  [ "$calls" -ge 500 ] || { echo "too few calls counted for $who" >&2; exit 1; }
  line="$who: $(((long[1] - short[1]) / calls)) instructions a call ($calls calls)"
  if [ "$cache" = yes ]; then
    # Dr Dw I1mr D1mr D1mw ILmr DLmr DLmw follow Ir
    per() { awk -v a="$1" -v b="$2" -v n="$calls" 'BEGIN { printf "%.1f", (b - a) / n }'; }
    line+=", first-level misses: code $(per "${short[4]}" "${long[4]}"), data read $(per "${short[5]}" "${long[5]}"), data write $(per "${short[6]}" "${long[6]}")"
    line+=", last level: code $(per "${short[7]}" "${long[7]}"), data read $(per "${short[8]}" "${long[8]}"), data write $(per "${short[9]}" "${long[9]}")"
  fi
  echo "$line"
done
