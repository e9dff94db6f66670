#!/usr/bin/env bash
# The agent at rest: runs scripts/demo, leaves the agent alone for a settling
# time and then IDLE_SECONDS (default 60), and prints its average CPU (% of
# one core) over that time, its RSS (average and peak of one sample a second)
# and what makes up the RSS at the end (anonymous memory against mapped
# files, and the largest mappings).
#
#   bench/idle.sh
set -euo pipefail
cd "$(dirname "$0")/.."
idle="${IDLE_SECONDS:-60}"
settle="${SETTLE_SECONDS:-15}"
log="$(mktemp /tmp/agent-idle.XXXXXX)"

DEMO_SECONDS=$((idle + settle + 60)) scripts/demo >"$log" 2>&1 &
demo=$!
trap 'kill -TERM "$demo" 2>/dev/null || true; wait "$demo" 2>/dev/null || true' EXIT

# The agent is the demo script's own child named "agent".
agent=""
for ((i = 0; i < 1800; i++)); do
  agent="$(pgrep -P "$demo" -x agent || true)"
  [ -n "$agent" ] && grep -q "running the agent" "$log" && break
  kill -0 "$demo" 2>/dev/null || { echo "idle.sh: the demo ended; its log: $log" >&2; exit 1; }
  sleep 0.5
done
[ -n "$agent" ] || { echo "idle.sh: no agent process; the demo's log: $log" >&2; exit 1; }
sleep "$settle"

ticks() { awk '{ print $14 + $15 }' "/proc/$agent/stat"; }
rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$agent/status"; }
hz="$(getconf CLK_TCK)"
t0="$(ticks)"
start="$(date +%s.%N)"
sum=0 peak=0 n=0
alive() {
  [ -r "/proc/$agent/status" ] && return 0
  echo "idle.sh: the agent ended early; the demo's log: $log" >&2
  exit 1
}
alive
for ((i = 0; i < idle; i++)); do
  alive
  r="$(rss_kb)"
  sum=$((sum + r)) n=$((n + 1))
  ((r > peak)) && peak=$r
  sleep 1
done
alive
t1="$(ticks)"
end="$(date +%s.%N)"
awk -v t="$((t1 - t0))" -v hz="$hz" -v s="$start" -v e="$end" -v sum="$sum" -v n="$n" -v peak="$peak" \
  'BEGIN { printf "idle %.0f s: CPU %.2f%% of one core; RSS average %.1f MB, peak %.1f MB\n",
           e - s, 100 * t / hz / (e - s), sum / n / 1024, peak / 1024 }'
awk '$1 == "Rss:" { rss = $2 } $1 == "Anonymous:" { anon = $2 }
     END { printf "  RSS at the end %.1f MB: anonymous (heap, stacks) %.1f MB, mapped files (code, libraries) %.1f MB\n",
           rss / 1024, anon / 1024, (rss - anon) / 1024 }' "/proc/$agent/smaps_rollup"
echo "  largest mappings (RSS):"
awk '/^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anon]" : $6) }
     $1 == "Rss:" { rss[name] += $2 }
     END { for (m in rss) printf "%10.1f MB  %s\n", rss[m] / 1024, m }' "/proc/$agent/smaps" |
  sort -rn | head -8 | sed 's/^/  /'
echo "  threads: $(awk '$1 == "Threads:" { print $2 }' "/proc/$agent/status")"
