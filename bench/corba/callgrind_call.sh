#!/usr/bin/env bash
# Instructions the server spends on one 64-byte ExecuteEvent call, ours and the bare echo,
# whatever the machine's load: bench_corba runs its 1-thread 64-byte row under callgrind,
# counting only inside the broker's request workers, once with short and once with long
# slices; the difference of the counts over the difference of the calls leaves out what both
# runs spend once (start, engines, a session's first event). One server at a time runs under
# callgrind, the other natively, so that ours starts within the bench's time.
#
#   bench/corba/callgrind_call.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bench=$build/bench/corba/bench_corba
[ -x "$bench" ] || { echo "build bench_corba first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# count <server: ours|echo> <slice seconds>: prints "<instructions> <calls>"
count() {
  local who=$1 slice=$2 skip dir
  [ "$who" = ours ] && skip='*bench_corba_echo' || skip='*eqir3-server'
  dir=$(mktemp -d "$work/run.XXXXXX")
  FIREBIRD_LOCK=$(mktemp -d "$work/lock.XXXXXX") valgrind --tool=callgrind --trace-children=yes \
    --trace-children-skip="$skip" --callgrind-out-file="$dir/cg.%p" \
    '--toggle-collect=omni::giopWorker::execute*' "$bench" "$slice" 1 1 64 >"$dir/out" 2>/dev/null ||
    true
  local calls total=0 file
  calls=$(sed -n "s/.*calls: ours \([0-9]*\), echo \([0-9]*\).*/\1 \2/p" "$dir/out")
  [ -n "$calls" ] || { cat "$dir/out" >&2; echo "the bench did not run" >&2; exit 1; }
  [ "$who" = ours ] && calls=${calls% *} || calls=${calls#* }
  for file in "$dir"/cg.*; do
    if grep -qE "^cmd: .*(eqir3-server|bench_corba_echo)" "$file"; then
      total=$((total + $(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$file")))
    fi
  done
  echo "$total $calls"
}

for who in ours echo; do
  read -r shortCount shortCalls < <(count "$who" 0.3)
  read -r longCount longCalls < <(count "$who" 1.3)
  calls=$((longCalls - shortCalls))
  [ "$calls" -gt 0 ] || { echo "no calls counted for $who" >&2; exit 1; }
  echo "$who: $(( (longCount - shortCount) / calls )) instructions a call ($calls calls)"
done
