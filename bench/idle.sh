#!/usr/bin/env bash
# The agent at rest: runs scripts/demo, leaves the agent alone for a settling
# time and then IDLE_SECONDS (default 60), and prints its average CPU (% of
# one core) over that time, its RSS (average and peak of one sample a second)
# and what makes up the RSS at the end (anonymous memory against mapped
# files, and the largest mappings). Then the CPU by thread, read from each
# thread's scheduler time (nanoseconds) once a second: over the whole window
# and at rest, which leaves out the seconds of the agent's periodic rounds
# (any second in which its threads ran over BUSY_MS, default 2 ms, with the
# second before and the three after: the health round, the sync agent's
# listings and polls), with each thread's wake-ups (context switches) a
# second at rest. DEMO_AGENT_ARGS passes options on to the agent (see
# scripts/demo).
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

# Samples every thread once a second: "time tid name runtime-ns switches".
sample_threads() {
  python3 - "$agent" "$idle" >"$log.threads" <<'PY'
import os, sys, time
pid, secs = sys.argv[1], int(sys.argv[2])
start = time.monotonic()
for i in range(secs + 1):
    now = time.monotonic()
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            base = f"/proc/{pid}/task/{tid}/"
            name = open(base + "comm").read().strip().replace(" ", "_")
            ns = open(base + "schedstat").read().split()[0]
            cs = sum(int(l.split()[1]) for l in open(base + "status") if "ctxt_switches" in l)
        except (OSError, IndexError):
            continue
        print(f"{now:.3f} {tid} {name} {ns} {cs}")
    sys.stdout.flush()
    time.sleep(max(0.0, start + i + 1 - time.monotonic()))
PY
}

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
sample_threads &
sampler=$!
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
wait "$sampler"
python3 - "$log.threads" "${BUSY_MS:-2}" <<'PY'
import collections, sys
busy_ms = float(sys.argv[2])
snaps = collections.OrderedDict()  # time -> {tid: (name, ns, switches)}
for line in open(sys.argv[1]):
    t, tid, name, ns, cs = line.split()
    snaps.setdefault(float(t), {})[tid] = (name, int(ns), int(cs))
times = list(snaps)
# Each second: its length and what each thread ran and switched in it (a
# thread that started in it counts from zero).
secs = []
for a, b in zip(times, times[1:]):
    prev, cur = snaps[a], snaps[b]
    d = {tid: (name, ns - prev.get(tid, (name, 0, 0))[1], cs - prev.get(tid, (name, 0, 0))[2])
         for tid, (name, ns, cs) in cur.items()}
    secs.append((b - a, d))
if not secs:
    sys.exit(0)
left_out = set()
for i, (_, d) in enumerate(secs):
    if sum(ns for _, ns, _ in d.values()) > busy_ms * 1e6:
        left_out.update(range(i - 1, i + 4))
rest = [i for i in range(len(secs)) if i not in left_out]

def by_name(idx):
    out = collections.defaultdict(lambda: [0, 0, set()])
    for i in idx:
        for tid, (name, ns, cs) in secs[i][1].items():
            e = out[name]
            e[0] += ns
            e[1] += cs
            e[2].add(tid)
    return out, sum(secs[i][0] for i in idx)

whole, whole_s = by_name(range(len(secs)))
at_rest, rest_s = by_name(rest)
pct = lambda ns, s: 100 * ns / 1e9 / s if s else 0.0
print(f"  by thread time: whole window {pct(sum(e[0] for e in whole.values()), whole_s):.3f}%"
      f" of one core; at rest {pct(sum(e[0] for e in at_rest.values()), rest_s):.3f}%"
      f" over {len(rest)} of {len(secs)} s, {sum(e[1] for e in at_rest.values()) / max(rest_s, 1e-9):.1f} wake-ups/s")
print("  by thread (threads seen; % of one core at rest, wake-ups/s at rest; % over the whole window):")
for name, e in sorted(whole.items(), key=lambda kv: -(at_rest[kv[0]][0] if kv[0] in at_rest else 0)):
    r = at_rest.get(name, [0, 0, set()])
    if e[0] == 0 and e[1] == 0:
        continue
    print(f"    {name:16s} {len(e[2]):3d}  {pct(r[0], rest_s):7.4f}%  {r[1] / max(rest_s, 1e-9):5.2f}/s"
          f"   {pct(e[0], whole_s):7.4f}%")
PY
