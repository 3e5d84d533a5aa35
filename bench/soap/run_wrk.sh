#!/usr/bin/env bash
# Side-by-side load of the SOAP listener and the gSOAP reference with wrk, keep-alive, at
# 1, 8, 64 and 256 connections, in one run: requests per second, p50 and p99 of both and their
# ratio. Both servers run at once on loopback; the load average is printed (shared machine).
#
#   bench/soap/run_wrk.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
seconds=${2:-10}
ours=$build/bench/soap/bench_soap
ref=$build/bench/soap/bench_soap_gsoap_reference
[ -x "$ours" ] && [ -x "$ref" ] || { echo "build bench_soap and bench_soap_gsoap_reference first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

"$ours" --serve "$work/ids" --sessions 256 ${EQIR_WORKERS:+--workers $EQIR_WORKERS} ${EQIR_IO_THREADS:+--io-threads $EQIR_IO_THREADS} >"$work/ours.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^port ' "$work/ours.out" 2>/dev/null && break; sleep 0.1; done
our_port=$(sed -n 's/^port //p' "$work/ours.out")
[ -n "$our_port" ] || { cat "$work/ours.out" >&2; exit 1; }
ref_port=$(( (our_port % 20000) + 30000 ))
"$ref" "$ref_port" >"$work/ref.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 'reference on' "$work/ref.out" 2>/dev/null && break; sleep 0.1; done

check() { # url: one request must answer the screen's item, not a fault
  local sid; sid=$(head -1 "$work/ids")
  curl -s -H 'Content-Type: text/xml' --data "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:NS1=\"urn:SOAPServer_Intf-IIeQIR3Service\"><SOAP-ENV:Body><NS1:ExecuteEvent><ServerUserID>$sid</ServerUserID><RequestID>check</RequestID><EventName>Bench_Ping</EventName><EventValues>{&#xD;&#xA;;&#xD;&#xA;Text&#xD;&#xA;ping&#xD;&#xA;;&#xD;&#xA;}&#xD;&#xA;</EventValues></NS1:ExecuteEvent></SOAP-ENV:Body></SOAP-ENV:Envelope>" \
    "$1" | grep -q 'lbl.Caption' || { echo "no event answer from $1" >&2; exit 1; }
}
check "http://127.0.0.1:$our_port/soap/IIeQIR3Service"
check "http://127.0.0.1:$ref_port/soap/IIeQIR3Service"

run() { # url connections -> "rps p50 p99 errors"
  local threads=$(( $2 < 4 ? $2 : 4 ))
  WRK_SESSIONS=$work/ids WRK_THREADS=$threads wrk -t"$threads" -c"$2" -d"${seconds}s" \
    --latency -s "$root/bench/soap/wrk_event.lua" "$1" | sed -n 's/^RESULT //p'
}

echo "wrk ${seconds}s per row, $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) at start"
printf '%5s | %9s %8s %8s | %9s %8s %8s | %6s %9s\n' conns "ours r/s" "p50 ms" "p99 ms" \
  "gSOAP r/s" "p50 ms" "p99 ms" "ratio" "errors"
for c in 1 8 64 256; do
  read -r _ o_rps o_p50 o_p99 o_st o_err < <(run "http://127.0.0.1:$our_port/soap/IIeQIR3Service" "$c")
  read -r _ g_rps g_p50 g_p99 g_st g_err < <(run "http://127.0.0.1:$ref_port/soap/IIeQIR3Service" "$c")
  ratio=$(awk -v a="$o_rps" -v b="$g_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf '%5d | %9s %8s %8s | %9s %8s %8s | %6s %4s/%-4s\n' "$c" "$o_rps" "$o_p50" "$o_p99" \
    "$g_rps" "$g_p50" "$g_p99" "$ratio" "$((o_st + o_err))" "$((g_st + g_err))"
done
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at end"
