#!/bin/bash
# Runs every benchmark and ends with one summary line per area, its figures
# against their targets; or summarises the output of an earlier run.
#
#   bench/summary.sh run [NAME...]   runs bench/NAME.sh or lw_bench_NAME (all
#                                    when none is named), its output on the
#                                    screen and in $BUILD/bench.log, then the
#                                    summary; a failing or hung benchmark is
#                                    noted and the run goes on (exit status 1
#                                    at the end when any failed)
#   bench/summary.sh LOG             the summary of a log written by `run`
#
# BUILD is the build folder (default build); LW_BENCH_TIMEOUT bounds each
# benchmark (default 3600 s).
set -uo pipefail

ROOT=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
BUILD=${BUILD:-build}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
export BUILD

usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0" >&2; exit 2; }

# Helpers other benchmarks start; not benchmarks of their own.
HELPERS=" lw_bench_hub_server lw_bench_tui_app "

run_one() {
  local name=$1 log=$2 st
  shift 2
  echo "== $name" | tee -a "$log"
  timeout --kill-after=30 "${LW_BENCH_TIMEOUT:-3600}" "$@" </dev/null 2>&1 | tee -a "$log"
  st=${PIPESTATUS[0]}
  if [ "$st" != 0 ]; then
    [ "$st" = 124 ] && st="timed out"
    echo "bench-failed: $name $st" | tee -a "$log"
    return 1
  fi
}

run() {
  mkdir -p "$BUILD"
  local log=$BUILD/bench.log failed=0
  : >"$log"
  local -a progs=()
  if [ $# -gt 0 ]; then
    for n in "$@"; do
      if [ -f "$ROOT/bench/$n.sh" ]; then progs+=("$ROOT/bench/$n.sh"); else progs+=("$BUILD/bench/lw_bench_$n"); fi
    done
  else
    for s in "$ROOT"/bench/*.sh; do [ "$(basename "$s")" = summary.sh ] || progs+=("$s"); done
    for b in "$BUILD"/bench/lw_bench_*; do
      [ -x "$b" ] && [[ "$HELPERS" != *" $(basename "$b") "* ]] && progs+=("$b")
    done
  fi
  for p in "${progs[@]}"; do
    case "$p" in
    *.sh) run_one "$(basename "$p" .sh)" "$log" bash "$p" || failed=1 ;;
    *) run_one "$(basename "$p" | sed 's/^lw_bench_//')" "$log" "$p" || failed=1 ;;
    esac
  done
  summarize "$log"
  return $failed
}

summarize() {
  python3 - "$1" <<'EOF'
import re, sys

figs, failed, ran = {}, [], []
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"bench: (\S+) (\S+) ?(.*)$", line.strip())
    if m:
        figs[m.group(1)] = (m.group(2), m.group(3).strip())
        continue
    m = re.match(r"bench-failed: (\S+) (.*)$", line.strip())
    if m:
        failed.append((m.group(1), m.group(2)))
        continue
    m = re.match(r"== (\S+)$", line.strip())
    if m:
        ran.append(m.group(1))

def num(name):
    try:
        return float(figs[name][0])
    except (KeyError, ValueError):
        return None

def atmost_start():
    # The launcher's own start, on top of the manifest fetch it includes.
    f = num("launcher.manifest_fetch_ms")
    return 50 + (f or 0), "50 + manifest fetch"

# area: (benchmark programs, [(figure, ">=" | "<=" | None, target)])
AREAS = [
    ("tunnel", ("wg_tunnel", "wg_kernel_tcp", "wg_path"), [
        ("wg.ours_to_kernel_ratio_reverse", ">=", 0.9),
        ("wg.path20ms_ratio_kernel", ">=", 0.8),
        ("wg.lossy_ratio_kernel", ">=", 0.9),
        ("wg.tcp_flow", None, None)]),
    ("relay", ("relay", "relay_flood"), [
        ("relay.tcp_ratio_direct", None, None),
        ("relay.udp_inflight64_*_ratio_socat", None, None),
        ("join.relay_tcp_MBps", ">=", 100)]),
    ("data channel", ("webrtc", "join"), [
        ("webrtc_dc_ratio_library", ">=", 0.9),
        ("join.datachannel_tcp_MBps", ">=", 30),
        ("join.datachannel_udp_added_p99", None, None),
        ("join.to_ready_ms", "<=", 500)]),
    ("hub", ("hub", "hub_proxy"), [
        ("hub.join_to_admitted_p99", "<=", 20),
        ("hub.chat_fanout_100_p99", "<=", 10),
        ("hub.idle_conns_rss_per_conn", "<=", 64),
        ("hub.proxy_ratio_nginx", ">=", 0.5)]),
    ("router", ("router",), [
        ("router.tls_handshakes_ratio_nginx", None, None),
        ("router.route_splice_ratio_direct", None, None)]),
    ("sync", ("sync", "store_add", "pool_publish"), [
        ("sync.https_MBps_ratio_curl", ">=", 0.8),
        ("sync.https_MBps_ratio_bound", None, None),
        ("store.add_1gib_ratio_copy_floor", ">=", 0.8),
        ("sync.files_per_s_ratio_curl", None, None)]),
    ("interface", ("tui", "term", "ssh"), [
        ("tui.start_to_first_frame_ms", "<=", 150),
        ("tui.key_to_frame_p99", "<=", 2),
        ("ssh.session_start_ms", "<=", 200)]),
    ("launcher", ("launcher",), [
        ("launcher.install_ratio_curl_tar", ">=", 0.8),
        ("launcher.start_overhead_ms", "<=", atmost_start)]),
]

print("== summary")
placed = set()
for area, progs, items in AREAS:
    parts = []
    verdict = "targets met" if any(op for _, op, _ in items) else "no target"
    for name, op, target in items:
        names = sorted(n for n in figs if re.fullmatch(name.replace("*", r"\S+"), n)) if "*" in name else [name]
        for n in names or [name]:
            v = num(n)
            unit = figs.get(n, ("", ""))[1]
            shown = f"{n} {figs[n][0]} {unit}".rstrip() if n in figs else f"{n} not measured"
            if op is None:
                if n in figs:
                    parts.append(shown)
                continue
            limit, said = (target() if callable(target) else (target, f"{target:g}"))
            sign = "≥" if op == ">=" else "≤"
            if v is None:
                parts.append(f"{shown} (target {sign}{said})")
                if verdict == "targets met":
                    verdict = "incomplete"
                continue
            if (v >= limit) if op == ">=" else (v <= limit):
                state = "met"
            else:
                state = "MISSED"
                verdict = "MISSED"
            parts.append(f"{shown} (target {sign}{said}: {state})")
    bad = [f"{p} ({st})" for p, st in failed if p in progs]
    placed.update(progs)
    if bad:
        verdict = "FAILED"
        parts.append("failed: " + ", ".join(bad))
    if not any(p in ran for p in progs) and not bad:
        verdict = "not run"
    print(f"summary: {area}: {verdict}" + "".join("; " + p for p in parts))
rest = [f"{p} ({st})" for p, st in failed if p not in placed]
if rest:
    print("summary: other benchmarks: FAILED; " + ", ".join(rest))
EOF
}

case "${1:-}" in
run) shift; run "$@" ;;
"" | -h | --help) usage ;;
*) [ -f "$1" ] || usage; summarize "$1" ;;
esac
