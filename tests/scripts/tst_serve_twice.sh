#!/usr/bin/env bash
# scripts/serve started while an instance runs: it must exit 1 with one line and
# leave the running instance's processes and files as they are. The instance is
# made of stand-ins (processes named lighttpd, pgbouncer and postgres, a held lock) in a copy
# of the scripts, so nothing is built and no server is started.
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
T=$(mktemp -d /tmp/serve-twice.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT
. "$SRC/tests/scripts/checks.sh"

mkdir -p "$T/bin" "$T/repo/scripts"
cp "$SRC/scripts/serve" "$SRC/scripts/lib.sh" "$T/repo/scripts/"
cp "$(command -v sleep)" "$T/bin/lighttpd"
cp "$(command -v sleep)" "$T/bin/postgres"
cp "$(command -v sleep)" "$T/bin/pgbouncer"
VAR=$T/repo/var

# Starts a process named $1 that runs until the test ends; its pid in STAND_IN.
stand_in() {
  "$T/bin/$1" 600 </dev/null >/dev/null 2>&1 &
  STAND_IN=$!
  pids+=("$STAND_IN")
}

# Runs the copied serve; sets OUT and CODE.
run_serve() {
  OUT=$(PORT=1 PG_PORT=1 timeout 60 "$T/repo/scripts/serve" </dev/null 2>&1)
  CODE=$?
}

# Everything under var/ with its content, to compare before and after.
snapshot() {
  (cd "$VAR" && find . -type f ! -name serve.lock -print0 | sort -z | xargs -0r sha1sum; find . | sort)
}

refused() {  # refused <what the line must name> <pid that must live on>
  local before
  before=$(snapshot)
  run_serve
  check "$1: exit code 1 (got $CODE)" test "$CODE" = 1
  check "$1: one line" test "$(printf '%s\n' "$OUT" | wc -l)" = 1
  check "$1: the line says so ($OUT)" grep -q "scripts/serve: already running in $VAR (.*$1" <<<"$OUT"
  [ -n "${2:-}" ] && check "$1: pid $2 still runs" kill -0 "$2"
  check "$1: var/ unchanged" test "$(snapshot)" = "$before"
  check "$1: nothing built" test ! -e "$T/repo/build"
}

# A running lighttpd behind its pid file.
mkdir -p "$VAR/lighttpd"
stand_in lighttpd
web=$STAND_IN
echo "$web" >"$VAR/lighttpd/lighttpd.pid"
echo "server.port = 8080" >"$VAR/lighttpd/lighttpd.conf"
refused "lighttpd pid $web" "$web"
kill "$web"; wait "$web" 2>/dev/null

# The pooler still runs behind its pid file.
mkdir -p "$VAR/pgbouncer"
stand_in pgbouncer
pool=$STAND_IN
echo "$pool" >"$VAR/pgbouncer/pgbouncer.pid"
refused "PgBouncer pid $pool" "$pool"
kill "$pool"; wait "$pool" 2>/dev/null

# Only the database still runs (its first pid file line is the postmaster).
mkdir -p "$VAR/pg/data"
stand_in postgres
db=$STAND_IN
printf '%s\n%s\n1700000000\n5433\n' "$db" "$VAR/pg/data" >"$VAR/pg/data/postmaster.pid"
refused "PostgreSQL pid $db" "$db"
kill "$db"; wait "$db" 2>/dev/null

# A serve script that is still building: only its lock shows.
(exec 8>>"$VAR/serve.lock" && flock 8 && exec sleep 600) </dev/null >/dev/null 2>&1 &
holder=$!
pids+=("$holder")
for _ in $(seq 50); do flock -n "$VAR/serve.lock" true || break; sleep 0.1; done
refused "a serve script holds" "$holder"
kill "$holder"; wait "$holder" 2>/dev/null

# Pid files of ended processes, or of a process of another name, are no instance.
. "$T/repo/scripts/lib.sh"
stand_in lighttpd  # named lighttpd, but written as the database's pid
echo "$STAND_IN" >"$VAR/pg/data/postmaster.pid"
echo 999999999 >"$VAR/lighttpd/lighttpd.pid"
echo "$STAND_IN" >"$VAR/pgbouncer/pgbouncer.pid"
check "stale pid files: not running" eval '! serve_running "$VAR" >/dev/null'
echo garbage >"$VAR/lighttpd/lighttpd.pid"
check "garbage pid file: not running" eval '! serve_running "$VAR" >/dev/null'

checks_done
