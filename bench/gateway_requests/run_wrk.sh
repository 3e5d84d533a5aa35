#!/usr/bin/env bash
# The gateway's "information" request posted by wrk (keep-alive) at 1, 8 and 64 connections,
# alone and while a second wrk sends bench/soap's GUI event on the same listener (GUI_CONNS
# connections, 8 unless told); the GUI event alone too. Requests per second, p50 and p99 of
# each, the GUI road's rate and p99 under gateway load against its own alone, and the load
# average at every row (shared machine). Then the shares of one request (bench_gateway_requests
# --shares). RUNS rounds of all of it. GATEWAY_WORKERS sets the gateway's places (the
# listener's default unless given).
#
#   bench/gateway_requests/run_wrk.sh [BUILD_DIR] [SECONDS] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
seconds=${2:-10}
runs=${3:-3}
gui_conns=${GUI_CONNS:-8}
bench=$build/bench/gateway_requests/bench_gateway_requests
[ -x "$bench" ] || { echo "build bench_gateway_requests first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing" >&2; exit 1; }

work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }; rm -rf "$work"; }
trap cleanup EXIT

"$bench" --serve "$work" ${EQIR_CACHE_SECONDS:+--cache-seconds $EQIR_CACHE_SECONDS} \
  ${GATEWAY_WORKERS:+--gateway-workers $GATEWAY_WORKERS} >"$work/serve.out" 2>&1 &
pid=$!
for _ in $(seq 600); do grep -q '^port ' "$work/serve.out" 2>/dev/null && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
port=$(sed -n 's/^port //p' "$work/serve.out")
[ -n "$port" ] || { cat "$work/serve.out" >&2; exit 1; }
grep -v '^port ' "$work/serve.out"
url=http://127.0.0.1:$port

gateway() { # connections -> "requests rps p50 p99 status errors"
  local threads=$(( $1 < 4 ? $1 : 4 ))
  WRK_BODY=$work/information.xml wrk -t"$threads" -c"$1" -d"${seconds}s" --latency \
    -s "$root/bench/gateway_requests/wrk_information.lua" "$url/soap/IIPMSGateway" | sed -n 's/^RESULT //p'
}
gui() {
  local threads=$(( gui_conns < 2 ? gui_conns : 2 ))
  WRK_SESSIONS=$work/ids WRK_THREADS=$threads wrk -t"$threads" -c"$gui_conns" -d"${seconds}s" --latency \
    -s "$root/bench/soap/wrk_event.lua" "$url/soap/IIeQIR3Service" | sed -n 's/^RESULT //p'
}
load() { cut -d' ' -f1 /proc/loadavg; }

for run in $(seq "$runs"); do
  echo "run $run: wrk ${seconds}s per row, $(nproc) CPUs, GUI at $gui_conns connections, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  read -r _ a_rps a_p50 a_p99 a_st a_err < <(gui)
  printf '  GUI alone            %7s r/s  p50 %7s ms  p99 %7s ms  errors %s  load %s\n' "$a_rps" "$a_p50" "$a_p99" "$((a_st + a_err))" "$(load)"
  for c in 1 8 64; do
    read -r _ g_rps g_p50 g_p99 g_st g_err < <(gateway "$c")
    printf '  gateway alone  c=%-3d %7s r/s  p50 %7s ms  p99 %7s ms  errors %s  load %s\n' "$c" "$g_rps" "$g_p50" "$g_p99" "$((g_st + g_err))" "$(load)"
  done
  for c in 1 8 64; do
    gui >"$work/gui.out" &
    gui_pid=$!
    read -r _ g_rps g_p50 g_p99 g_st g_err < <(gateway "$c")
    wait "$gui_pid"
    read -r _ u_rps u_p50 u_p99 u_st u_err <"$work/gui.out"
    rate=$(awk -v a="$u_rps" -v b="$a_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    tail=$(awk -v a="$u_p99" -v b="$a_p99" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    printf '  together       c=%-3d gateway %7s r/s  p50 %7s ms  p99 %7s ms  errors %s | GUI %7s r/s (%sx alone)  p99 %7s ms (%sx)  errors %s  load %s\n' \
      "$c" "$g_rps" "$g_p50" "$g_p99" "$((g_st + g_err))" "$u_rps" "$rate" "$u_p99" "$tail" "$((u_st + u_err))" "$(load)"
  done
done
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
for run in $(seq "$runs"); do
  echo "shares, run $run:"
  "$bench" --shares | sed 's/^/  /'
done
