#!/usr/bin/env bash
# Instructions the SOAP listener spends on one ExecuteEvent request, whatever the machine's
# load: bench_soap --serve runs under callgrind with counting off while its sessions open,
# wrk sends the same keep-alive load as run_wrk.sh (2 threads, 8 connections) for SECONDS
# with counting on, and the counted instructions are divided by wrk's requests. With --split
# it also prints each part's instructions a request (a part counts everything it calls; the
# parts below the request processor are inside it).
#
#   bench/soap/callgrind_request.sh [--split] [BUILD_DIR] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
split=
[ "${1:-}" = --split ] && { split=1; shift; }
build=${1:-$root/build}
seconds=${2:-6}
ours=$build/bench/soap/bench_soap
[ -x "$ours" ] || { echo "build bench_soap first" >&2; exit 1; }
for tool in valgrind callgrind_control callgrind_annotate wrk; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }; rm -rf "$work"; }
trap cleanup EXIT

valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.out" \
  "$ours" --serve "$work/ids" --sessions 64 >"$work/ours.out" 2>&1 &
pid=$!
for _ in $(seq 600); do grep -q '^port ' "$work/ours.out" 2>/dev/null && break; sleep 0.2; done
port=$(sed -n 's/^port //p' "$work/ours.out")
[ -n "$port" ] || { cat "$work/ours.out" >&2; exit 1; }

callgrind_control -i on "$pid" >/dev/null 2>&1
requests=$(WRK_SESSIONS=$work/ids WRK_THREADS=2 wrk -t2 -c8 -d"${seconds}s" \
  -s "$root/bench/soap/wrk_event.lua" "http://127.0.0.1:$port/soap/IIeQIR3Service" |
  sed -n 's/^RESULT //p' | cut -d' ' -f1)
callgrind_control -i off "$pid" >/dev/null 2>&1
callgrind_control -d "$pid" >/dev/null 2>&1
callgrind_annotate ${split:+--inclusive=yes} "$work"/cg.out.* >"$work/annotated.txt" 2>/dev/null
total=$(sed -n 's/^ *\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p' "$work/annotated.txt" | tr -d , | head -1)
[ -n "$requests" ] && [ "$requests" -gt 0 ] && [ -n "$total" ] || { echo "no count" >&2; exit 1; }
echo "requests $requests, instructions $total, per request $((total / requests))"
[ -n "$split" ] || exit 0

# The first line whose function matches: its inclusive count over the requests.
part() {
  local label=$1 pattern=$2 count
  count=$(grep -E "$pattern" "$work/annotated.txt" | head -1 | sed 's/^ *\([0-9,]*\) .*/\1/' | tr -d ,)
  printf '%-44s %8s\n' "$label" "$([ -n "$count" ] && echo $((count / requests)) || echo -)"
}
part "listener: head and body parsing" 'Connection::Feed\(\) \['
part "listener: answer sent" 'Connection::Reply\('
part "request processor" 'TSOAPRequestProcessor::Process\(eqir::THttpRequest const&\) \['
part "  envelope read" 'Te3SOAPParser::ParseEnvelope\('
part "    decoding of values" 'eqir::XMLUnescape'
part "  request run (session, parameters)" 'Te3SOAPServerUser::Execute\('
part "    the session's event" 'TServerUser::IExecuteEvent'
part "  answer written" 'Te3SOAPParser::BuildEnvelope'
part "  session found" 'TSOAPUserList::FindOrCreate\('
