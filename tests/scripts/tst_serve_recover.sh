#!/usr/bin/env bash
# scripts/serve after its script was killed with -9: the next start stops the
# servers the killed run left behind (named by their pid files and command lines
# under var/) and serves again; "scripts/serve stop" stops a running instance from
# another shell (a PostgreSQL restarted by hand meanwhile too), and stops what a
# killed run left behind. PostgreSQL, PgBouncer and
# lighttpd really run, from a copy of the scripts whose build is a stub (no program
# is laid out), on free ports. A process behind one of the pid files that is not
# the server named there (a pid reused since) is never signalled.
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
T=$(mktemp -d /tmp/serve-recover.XXXXXX)
VAR=$T/repo/var
. "$SRC/tests/scripts/checks.sh"

mkdir -p "$T/bin" "$T/repo/scripts"
cp "$SRC/scripts/serve" "$SRC/scripts/lib.sh" "$T/repo/scripts/"
# The build does nothing but note its arguments: the servers start without programs to serve.
printf '#!/bin/sh\necho "$@" >>"%s"\nexit 0\n' "$T/cmake.args" >"$T/bin/cmake"
unset CMAKE_BUILD_PARALLEL_LEVEL
chmod 755 "$T/bin/cmake"
export PATH="$T/bin:$PATH"
. "$SRC/scripts/lib.sh"

free_port() {
  local p
  while :; do
    p=$(random_port)
    port_free "$p" && { echo "$p"; return; }
  done
}
export PORT PG_PORT POOL_PORT
PORT=$(free_port)
PG_PORT=$(free_port)
POOL_PORT=$(free_port)

pid_of() { head -n 1 "$1" 2>/dev/null | tr -d ' \r'; }
LIGHTTPD_PID=$VAR/lighttpd/lighttpd.pid
POOL_PID=$VAR/pgbouncer/pgbouncer.pid
PG_PID=$VAR/pg/data/postmaster.pid
# Gone, or a zombie its new parent has not reaped yet.
gone() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [ "${stat%% *}" = Z ]
}
all_gone() { local p; for p in "$@"; do gone "$p" || return 1; done; }
all_alive() { local p; for p in "$@"; do kill -0 "$p" 2>/dev/null || return 1; done; }
servers() { echo "$(pid_of "$LIGHTTPD_PID") $(pid_of "$POOL_PID") $(pid_of "$PG_PID")"; }

stand_ins=()
cleanup() {
  local p
  # Whatever a failed check left running: the servers behind the copy's pid files.
  "$T/repo/scripts/serve" stop >/dev/null 2>&1
  for p in "${stand_ins[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  [ -n "${KEEP:-}" ] || rm -rf "$T"
}
trap cleanup EXIT

# Starts the copied serve in its own session; SERVE is the script's pid, LOG its output.
start_serve() {
  LOG=$T/serve-$1.log
  setsid "$T/repo/scripts/serve" </dev/null >"$LOG" 2>&1 &
  SERVE=$!
  for _ in $(seq 600); do
    grep -q '^Serving on' "$LOG" && return 0
    kill -0 "$SERVE" 2>/dev/null || break
    sleep 0.2
  done
  cat "$LOG"
  return 1
}

answers() { curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$PORT/"; }

# 1. A run whose script is killed with -9 leaves its three servers running.
check "first start serves" start_serve 1
check "the build runs a job per CPU" grep -qx -- "--build build/release -j $(nproc)" "$T/cmake.args"
read -r web1 pool1 pg1 <<<"$(servers)"
kill -9 "$SERVE"
wait "$SERVE" 2>/dev/null
check "after kill -9 the servers still run ($web1 $pool1 $pg1)" all_alive "$web1" "$pool1" "$pg1"

# 2. The next start stops them, says so, and serves.
check "second start serves" start_serve 2
for s in "lighttpd pid $web1" "pgbouncer pid $pool1" "postgres pid $pg1"; do
  check "second start names $s" grep -q "^scripts/serve: stopped $s (left running by an earlier run)$" "$LOG"
done
check "the earlier servers are gone" all_gone "$web1" "$pool1" "$pg1"
read -r web2 pool2 pg2 <<<"$(servers)"
check "new servers run ($web2 $pool2 $pg2)" all_alive "$web2" "$pool2" "$pg2"
check "lighttpd answers" answers

# PostgreSQL stopped and started again by hand, as docs/operations.md shows: the
# restarted server is the instance's own, and "serve stop" stops it with the rest.
(cd "$T/repo" && runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$PWD/var/pg/data" -m fast stop) \
  >/dev/null 2>&1
check "PostgreSQL stopped by hand" all_gone "$pg2"
(cd "$T/repo" && runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$PWD/var/pg/data" \
  -l "$PWD/var/pg/server.log" restart) >/dev/null 2>&1
pg2=$(pid_of "$PG_PID")
check "PostgreSQL started again by hand (pid $pg2)" all_alive "$pg2"
check "on the instance's port and socket" as_postgres psql -X -q -h "$VAR/pg/sock" -p "$PG_PORT" -U postgres -tAc 'SELECT 1'

# 3. "serve stop" from another shell stops the running instance.
serve2=$SERVE
out=$("$T/repo/scripts/serve" stop 2>&1)
check "stop exits 0" test $? = 0
check "stop names the script ($out)" test "$out" = "scripts/serve: stopped the serve script pid $serve2 and its servers"
check "the script and its servers are gone" all_gone "$serve2" "$web2" "$pool2" "$pg2"
check "the script said it stopped" grep -q '^stopped$' "$LOG"
out=$("$T/repo/scripts/serve" stop 2>&1)
check "stop with nothing running ($out)" test "$out" = "scripts/serve: nothing runs from $VAR"

# 4. "serve stop" after a kill -9 stops what the killed run left.
CMAKE_BUILD_PARALLEL_LEVEL=2 check "third start serves" start_serve 3
check "the build runs CMAKE_BUILD_PARALLEL_LEVEL jobs" grep -qx -- "--build build/release -j 2" "$T/cmake.args"
read -r web3 pool3 pg3 <<<"$(servers)"
kill -9 "$SERVE"
wait "$SERVE" 2>/dev/null
out=$("$T/repo/scripts/serve" stop 2>&1)
check "stop of leftovers exits 0" test $? = 0
check "stop names the leftovers ($out)" test "$out" = "scripts/serve: stopped lighttpd pid $web3 (left running by an earlier run)
scripts/serve: stopped pgbouncer pid $pool3 (left running by an earlier run)
scripts/serve: stopped postgres pid $pg3 (left running by an earlier run)"
check "the leftovers are gone" all_gone "$web3" "$pool3" "$pg3"

# 5. A pid file naming a process that is not that server: another program that got
# the pid since (another name), or a server of that name that is not this var/'s.
cp "$(command -v sleep)" "$T/bin/lighttpd"
sleep 600 </dev/null >/dev/null 2>&1 &
other=$!
"$T/bin/lighttpd" 600 </dev/null >/dev/null 2>&1 &
foreign=$!
stand_ins+=("$other" "$foreign")
echo "$other" >"$POOL_PID"
echo "$foreign" >"$LIGHTTPD_PID"
out=$("$T/repo/scripts/serve" stop 2>&1)
check "stop leaves a foreign lighttpd alone, exit 1" test $? = 1
check "stop names it ($out)" grep -q "left alone.*lighttpd pid $foreign, $LIGHTTPD_PID" <<<"$out"
check "the foreign lighttpd still runs" kill -0 "$foreign"
check "the process of another name still runs" kill -0 "$other"
out=$("$T/repo/scripts/serve" 2>&1)
check "start refuses beside a foreign lighttpd, exit 1" test $? = 1
check "start refuses in one line ($out)" test "$(printf '%s\n' "$out" | wc -l)" = 1
check "the foreign lighttpd runs on" kill -0 "$foreign"

# 6. A lock held by something that is no serve script of this checkout.
kill "$foreign"
rm -f "$LIGHTTPD_PID"
(exec 9>>"$VAR/serve.lock" && flock 9 && exec sleep 600) </dev/null >/dev/null 2>&1 &
holder=$!
stand_ins+=("$holder")
for _ in $(seq 50); do flock -n "$VAR/serve.lock" true || break; sleep 0.1; done
out=$("$T/repo/scripts/serve" stop 2>&1)
check "stop refuses a lock of no serve script, exit 1 ($out)" test $? = 1
check "the lock's holder still runs" kill -0 "$holder"

checks_done
