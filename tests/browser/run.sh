#!/usr/bin/env bash
# Runs the browser tests inside a throw-away network namespace, so that the nodes' beacons and probes never
# leave this machine: lo, plus a veth pair lan0/lan1 with 10.213.254.1/24 on lan0. Needs root.
#   tests/browser/run.sh /path/to/tessaly [test files, default all]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: tests/browser/run.sh /path/to/tessaly [FILE.test.mjs...]" >&2; exit 2; }
bin=$(realpath "$1")
shift
files=("$@")
[ ${#files[@]} -gt 0 ] || files=(page.test.mjs road.test.mjs people.test.mjs lookalike.test.mjs feedback.test.mjs stranger.test.mjs
    cancelview.test.mjs pair.test.mjs guest.test.mjs)
[ -x "$bin" ] || { echo "run.sh: $bin is not an executable" >&2; exit 2; }
cd "$(dirname "$0")"
[ -d node_modules/playwright-core ] || { echo "run.sh: run scripts/install-deps --browser first" >&2; exit 2; }
# screenshots and node logs: TESSALY_BROWSER_OUTPUT when set (ctest sets a folder of the build), else output/
output=${TESSALY_BROWSER_OUTPUT:-$PWD/output}
mkdir -p "$output"

lan_ip=10.213.254.1
ns=tsly-brw-$$
ip netns add "$ns"
cleanup() {
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
    sleep 0.3
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT
ip -n "$ns" link set lo up
ip -n "$ns" link add lan0 type veth peer name lan1
ip -n "$ns" link set lan1 up
ip -n "$ns" addr add "$lan_ip/24" dev lan0
ip -n "$ns" link set lan0 up

# Traffic to B's peer port (9444) runs at 16 Mbit/s, so that a file of a few MB takes a second or two from
# A to B and both pages show its progress bars moving, and to A's (9443) at 800 Mbit/s, so that a 300 MiB file
# from B to A takes a few seconds; everything else on lo keeps its full speed. Where
# the kernel lacks the htb scheduler the road test is told so and only reports what it saw.
throttled=0
if ip netns exec "$ns" tc qdisc add dev lo root handle 1: htb default 10 2>/dev/null &&
    ip netns exec "$ns" tc class add dev lo parent 1: classid 1:10 htb rate 40gbit quantum 60000 &&
    ip netns exec "$ns" tc class add dev lo parent 1: classid 1:20 htb rate 16mbit burst 32k quantum 1514 &&
    ip netns exec "$ns" tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport 9444 0xffff \
        flowid 1:20 &&
    ip netns exec "$ns" tc class add dev lo parent 1: classid 1:30 htb rate 800mbit burst 256k quantum 60000 &&
    ip netns exec "$ns" tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport 9443 0xffff \
        flowid 1:30; then
    throttled=1
else
    echo "run.sh: no traffic shaping here; the road test will not insist on seeing progress bars move" >&2
fi

status=0
ip netns exec "$ns" env TESSALY_BIN="$bin" TESSALY_LAN_IP="$lan_ip" TESSALY_P2P_THROTTLED="$throttled" \
    TESSALY_BROWSER_OUTPUT="$output" \
    node --test --test-concurrency=1 "${files[@]}" || status=$?
exit "$status"
