#!/usr/bin/env bash
# Instructions the real eqir3-server spends on one Connect on a kept-alive connection (8
# clients, each session made staying), whatever the machine's load: bench_session_program makes
# its idle sessions with the server under callgrind, counting only inside the listener's
# threads that accept and serve connections (what timers do by the clock is left out: under
# callgrind the clock runs long), twice with different counts; the difference of the counts
# over the difference of the sessions leaves out what both runs spend once (the first
# sessions). The bench's rates are left out: their Connects depend on the machine's speed.
# Compare two builds by running it on each.
# With --cache the simulated caches' misses and the mispredicted branches a Connect are printed
# too; the simulation is single-core and knows nothing of other threads.
#
#   bench/session/callgrind_connect.sh [--cache] [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cache=no
if [ "${1:-}" = --cache ]; then
  cache=yes
  shift
fi
build=${1:-$root/build}
bench=$build/bench/session/bench_session_program
[ -x "$bench" ] || { echo "build bench_session_program first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# count <sessions>: prints "<sessions made> <event totals...>" (events as in the callgrind
# files: Ir, and with --cache Dr Dw I1mr D1mr D1mw ILmr DLmr DLmw Bc Bcm Bi Bim)
count() {
  local dir made file
  dir=$(mktemp -d "$work/run.XXXXXX")
  valgrind --tool=callgrind --cache-sim=$cache --branch-sim=$cache --trace-children=yes \
    '--toggle-collect=eqir::TSOAPHttpServer::Impl::RunSet*' --callgrind-out-file="$dir/cg.%p" "$bench" "$1" 0 >"$dir/out" 2>/dev/null || true
  made=$(sed -n 's/^idle sessions made: \([0-9]*\);.*/\1/p' "$dir/out")
  [ -n "$made" ] || { cat "$dir/out" >&2; echo "the bench did not run" >&2; exit 1; }
  for file in "$dir"/cg.*; do
    if grep -qE "^cmd: .*eqir3-server" "$file"; then
      echo "$made $(sed -n 's/^totals: *//p' "$file")"
      return
    fi
  done
  echo "no callgrind file of the server" >&2
  exit 1
}

read -r -a few < <(count 400)
read -r -a many < <(count 2400)
connects=$((many[0] - few[0]))
[ "$connects" -gt 0 ] || { echo "no more sessions made in the longer run" >&2; exit 1; }
per() { awk -v a="$1" -v b="$2" -v n="$connects" 'BEGIN { printf "%.1f", (b - a) / n }'; }
line="eqir3-server: $(((many[1] - few[1]) / connects)) instructions a Connect ($connects Connects)"
if [ "$cache" = yes ]; then
  line+=", first-level misses: code $(per "${few[4]}" "${many[4]}"), data read $(per "${few[5]}" "${many[5]}"), data write $(per "${few[6]}" "${many[6]}")"
  line+=", mispredicted branches: conditional $(per "${few[11]}" "${many[11]}"), indirect $(per "${few[13]}" "${many[13]}")"
fi
echo "$line"
