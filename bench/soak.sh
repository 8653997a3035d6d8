#!/usr/bin/env bash
# Soak: one morla-host process polls morla-sim over TCP for many rounds, with a command between
# every few rounds (stop, start, set points, a raw write, the document, queries), a line that
# leaves a request unanswered every few hundred rounds, and a wrong echo to some writes. The host
# pauses after three rounds (start, a tenth of the way; middle; end) while the probe reads its
# resident memory and open file descriptors, the simulator's, and the history's size and rows.
# What a run keeps for good, the history's page cache (SQLite's 2 MB, full after some 1,500 rows)
# among it, is in place by the middle; from the middle to the end, growth beyond noise fails it:
#   resident memory, host or simulator: more than max(1 MiB, 5 %)
#   open file descriptors, host or simulator: any
#   history: the rows added taking more than 1.05 times the middle's bytes per row
# Exit status: 0 flat, 1 something grew or the run failed, 2 unusable arguments.
#
# Usage: bench/soak.sh [--build DIR] [--rounds N] [--command-every ROUNDS] [--drop-every ROUNDS]
#                      [--timeout-ms MS]
#   --build DIR             where morla-host and morla-sim are (default build)
#   --rounds N              poll rounds, at least 4000 (default 100000)
#   --command-every ROUNDS  a command after every ROUNDS rounds (default 20)
#   --drop-every ROUNDS     a request unanswered about once in ROUNDS rounds (default 300)
#   --timeout-ms MS         the host's answer timeout, which each unanswered request costs
#                           twice: waited for, then let settle (default 50)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() { sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; }
refuse() {
  echo "soak: $1 (see bench/soak.sh --help)" >&2
  exit 2
}
build=$root/build
rounds=100000
command_every=20
drop_every=300
timeout_ms=50
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help) usage; exit 0 ;;
    --build | --rounds | --command-every | --drop-every | --timeout-ms)
      [ $# -ge 2 ] || refuse "$1 needs a value" ;;
    *) refuse "unknown argument '$1'" ;;
  esac
  case $1 in
    --build) build=$2 ;;
    --rounds) rounds=$2 ;;
    --command-every) command_every=$2 ;;
    --drop-every) drop_every=$2 ;;
    --timeout-ms) timeout_ms=$2 ;;
  esac
  shift 2
done
for number in "$rounds" "$command_every" "$drop_every" "$timeout_ms"; do
  [[ $number =~ ^[1-9][0-9]{0,7}$ ]] || refuse "'$number' is not a whole number from 1 to 99999999"
done
[ "$rounds" -ge 4000 ] || refuse "--rounds $rounds: at least 4000, for the middle to lie past the history's page cache filling"
sim=$build/morla-sim
host=$build/morla-host
for tool in "$sim" "$host"; do
  [ -x "$tool" ] || refuse "no $tool: build it first"
done
command -v sqlite3 >/dev/null || refuse "sqlite3 is missing (Debian package sqlite3)"

work=$(mktemp -d)
sim_pid=
host_pid=
cleanup() {  # each process by its own id; a failed wait must not end the cleanup under set -e
  for pid in $host_pid $sim_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A round is 15 requests; one more than a whole number of rounds moves the unanswered request
# along the round's reads and the writes between them. A write that comes as request number 61,
# 122, ... is answered with a wrong echo, so that some writes fail by their echo.
drop_requests=$((15 * drop_every + 1))
echo_requests=61
"$sim" --tcp 127.0.0.1:0 --model --fault "drop:$drop_requests" --fault echo --fault "every:$echo_requests" \
  >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on' "$work/sim.out" && break
  sleep 0.05
done
port=$(sed -n 's/^listening on tcp .*:\([0-9]*\)$/\1/p' "$work/sim.out")
[ -n "$port" ] || { echo "soak: the simulator did not start" >&2; cat "$work/sim.out" >&2; exit 1; }

# The rounds and, every command_every rounds, the next of these commands; a pause after each
# round that is measured.
commands=("stop" "set temperature 23.5" "start" "set humidity 50" "document"
  "set temperature 24.0" "get 温度设定点" "set humidity 45" "write 768=240" "result"
  "value 1#回风温度" "commands")
pause=1
marks=($((rounds / 10)) $((rounds / 2)) "$rounds")  # start, middle, end
actions=()
next_command=0
for ((round = 1; round <= rounds; round++)); do
  actions+=(round)
  if [ "$round" -eq "${marks[0]}" ] || [ "$round" -eq "${marks[1]}" ] || [ "$round" -eq "${marks[2]}" ]; then
    actions+=(sleep "$pause")
  fi
  if ((round % command_every == 0 && round < rounds)); then
    read -ra words <<<"${commands[next_command]}"
    actions+=("${words[@]}")
    next_command=$(((next_command + 1) % ${#commands[@]}))
  fi
done
# The actions travel as arguments; room for them is a quarter of the stack limit.
bytes=$(printf '%s\n' "${actions[@]}" | wc -c)
needed_kib=$(((bytes + 8 * ${#actions[@]}) * 4 / 1024 + 4096))
stack_kib=$(ulimit -s)
if [ "$stack_kib" != unlimited ] && [ "$stack_kib" -lt "$needed_kib" ]; then
  ulimit -S -s "$needed_kib" || { echo "soak: $rounds rounds need a stack limit of $needed_kib KiB" >&2; exit 2; }
fi

# The host's lines go through a filter that keeps only the measured rounds and the end (sed -u
# reads no further ahead than a line, so a mark shows while the host pauses after its round).
measured=$(IFS='|'; echo "${marks[*]}")
history=$work/history.db
started=$(date +%s.%N)
"$host" --tcp "127.0.0.1:$port" --timeout-ms "$timeout_ms" --json --module-log /dev/null \
  --workdir "$root/examples" --settings "$root/examples/settings-mode1.json" \
  --report-settings "$root/examples/report-settings.json" --history "$history" "${actions[@]}" \
  2>"$work/host.err" > >(sed -u -n -E -e "s/.*\"round\":($measured),.*\"type\":\"round\".*/mark \\1/p" \
    -e '/"type":"end"/p' >"$work/progress") &
host_pid=$!

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l; }
sample() {  # round: one line of figures, taken while the host sleeps after that round
  local rows size
  rows=$(sqlite3 -readonly -cmd '.timeout 5000' "$history" 'SELECT count(*) FROM device_history')
  size=$(cat "$history" "$history-journal" "$history-wal" 2>/dev/null | wc -c)
  echo "$1 $(rss_kib "$host_pid") $(fds "$host_pid") $(rss_kib "$sim_pid") $(fds "$sim_pid") $rows $size"
}
figures=()
for mark in "${marks[@]}"; do
  until grep -qx "mark $mark" "$work/progress" 2>/dev/null; do
    if ! kill -0 "$host_pid" 2>/dev/null; then
      wait "$host_pid" && status=0 || status=$?
      host_pid=
      echo "soak: morla-host ended (status $status) before round $mark" >&2
      cat "$work/host.err" "$work/progress" >&2
      exit 1
    fi
    sleep 0.05
  done
  figures+=("$(sample "$mark")")
done
wait "$host_pid" && status=0 || status=$?
host_pid=
ended=$(date +%s.%N)
# The filter may still be writing the end line.
for _ in $(seq 100); do
  grep -q '"type":"end"' "$work/progress" && break
  sleep 0.05
done
# The unit's own end line; the total after it holds the same one among its units.
end_line=$(grep '"type":"end"' "$work/progress" | grep -v '"type":"total"' | head -n 1 || true)
field() { sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p" <<<"$end_line"; }

# One line of figures per measured round: round, host RSS and fds, simulator RSS and fds, history
# rows and bytes.
read -r -d '' report <<'EOF' || true
function max(a, b) { return a > b ? a : b }
{
  label[NR] = NR == 1 ? "start" : NR == 2 ? "middle" : "end"
  round[NR] = $1; hrss[NR] = $2; hfd[NR] = $3; srss[NR] = $4; sfd[NR] = $5; rows[NR] = $6
  size[NR] = $7
}
END {
  printf "soak: %d rounds, a command every %d, one request in %d unanswered (about one round in %d), a wrong echo to a write that is one of every %d requests, answer timeout %d ms\n", rounds, every, drop, drop_rounds, echo, timeout
  printf "%-7s %7s %13s %9s %12s %8s %13s %13s\n", "", "round", "host RSS KiB", "host fds", "sim RSS KiB", "sim fds", "history rows", "bytes per row"
  for (i = 1; i <= NR; i++)
    printf "%-7s %7d %13d %9d %12d %8d %13d %13.1f\n", label[i], round[i], hrss[i], hfd[i], srss[i], sfd[i], rows[i], (rows[i] > 0 ? size[i] / rows[i] : 0)
  grown = 0
  host_limit = max(1024, 0.05 * hrss[2]); sim_limit = max(1024, 0.05 * srss[2])
  printf "middle to end: host RSS %+d KiB (limit %d), simulator RSS %+d KiB (limit %d), host fds %+d, simulator fds %+d (limit 0)\n", hrss[3] - hrss[2], host_limit, srss[3] - srss[2], sim_limit, hfd[3] - hfd[2], sfd[3] - sfd[2]
  if (hrss[3] - hrss[2] > host_limit) { print "soak: the host's resident memory grew"; grown = 1 }
  if (srss[3] - srss[2] > sim_limit) { print "soak: the simulator's resident memory grew"; grown = 1 }
  if (hfd[3] > hfd[2]) { print "soak: the host holds more open file descriptors"; grown = 1 }
  if (sfd[3] > sfd[2]) { print "soak: the simulator holds more open file descriptors"; grown = 1 }
  if (rows[3] > rows[2] && rows[2] > 0) {
    added = (size[3] - size[2]) / (rows[3] - rows[2]); average = size[2] / rows[2]
    printf "history: %.1f bytes per row added from middle to end (limit %.1f, 1.05 times the middle's average)\n", added, 1.05 * average
    if (added > 1.05 * average) { print "soak: the history takes more bytes per row"; grown = 1 }
  } else { print "soak: no history rows were added from middle to end"; grown = 1 }
  printf "%d rounds in %.1f s without the pauses (%.2f ms per round); %d failed, %d requests sent again, %d of %d writes not confirmed; exit status %d\n", done_rounds, seconds, 1000 * seconds / max(done_rounds, 1), failed, retried, unconfirmed, writes, status
  if (status != 0 && status != 3 && status != 4) { print "soak: morla-host failed"; grown = 1 }
  if (done_rounds != rounds) { print "soak: not every round was polled"; grown = 1 }
  if (failed + retried == 0) { print "soak: no request was sent again and no round failed, so the unanswered requests were not tried"; grown = 1 }
  print grown ? "soak: FAILED" : "soak: flat"
  exit grown
}
EOF
seconds=$(awk -v a="$started" -v b="$ended" -v p=$((${#marks[@]} * pause)) 'BEGIN { print b - a - p }')
printf '%s\n' "${figures[@]}" | awk -v rounds="$rounds" -v every="$command_every" \
  -v drop="$drop_requests" -v echo="$echo_requests" -v drop_rounds="$drop_every" \
  -v timeout="$timeout_ms" -v seconds="$seconds" -v status="$status" \
  -v done_rounds="$(field rounds)" -v failed="$(field failed_rounds)" -v writes="$(field writes)" -v retried="$(field retries)" \
  -v unconfirmed="$(field unconfirmed_writes)" "$report" || { cat "$work/host.err" >&2; exit 1; }
