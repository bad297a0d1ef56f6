#!/usr/bin/env bash
# Requests after PostgreSQL comes back, through the PgBouncer of scripts/lib.sh
# (pooler_start with the settings scripts/serve gives it): once PostgreSQL has
# been ready 2 s every request succeeds (answers 0), whether the first ones come at once or
# after a quiet spell, one after another or together. Before the return the
# requests sent during the outage leave PgBouncer with a failed server login,
# which it keeps through any quiet. PostgreSQL is stopped the way
# docs/operations.md does (a fast stop), or its postmaster killed with -9, and
# started again with the "pg_ctl ... restart" given there. Four runs side by
# side, each on a cluster of its own: each stop with requests 2 s after and
# 35 s after PostgreSQL is ready, sequential and concurrent in turn. No request
# writes anything to its standard error.
#   $1  build directory with subscriber_api/subscriber_api
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:?build directory}
. "$SRC/scripts/lib.sh"
. "$SRC/tests/scripts/checks.sh"

T=$(mktemp -d /tmp/pooled-recover.XXXXXX)
chmod 755 "$T"
RUNS=(fast-2 fast-35 kill-2 kill-35)
cleanup() {
  wait
  stop_runs "$T" "${RUNS[@]}"
}
trap cleanup EXIT

# One request that needs the database, run as a web server runs it by run $1: the
# catalogue with the guest's token under the key "dravik" (docs/subscriber-api.md),
# 0 when the database answers; prints its error code ("none" without an answer).
# Its standard error is kept in $T/$1/stderr.
request() {
  catalogue_code "$T/$1/layout/app/bin/subscriber_api" "$T/$1/stderr"
}

# Requests of run $1: "sequential" (four, one after another) or "concurrent"
# (three at once, then one more); their codes on one line.
requests() {
  local run=$1 how=$2 i
  if [ "$how" = sequential ]; then
    for i in 1 2 3 4; do printf '%s ' "$(request "$run")"; done
  else
    for i in 1 2 3; do request "$run" >"$T/$run/answer.$i" & done
    wait
    cat "$T/$run"/answer.[123] | tr '\n' ' '
    printf '%s ' "$(request "$run")"
  fi
  echo
}

# A cluster, a PgBouncer in front of it and the programs connecting through it.
setup() { start_run "$T/$1" pooled log=false; }

pg_ctl_of() { as_postgres "$PG_BIN/pg_ctl" -D "$T/$1/pg/data" "${@:2}"; }

# Stops PostgreSQL of run $1: "fast-..." as docs/operations.md does, "kill-..."
# with -9 of the postmaster (waiting until it is gone, since the process is
# reaped late).
stop() {
  local run=$1 pid
  if [ "${run%-*}" = fast ]; then
    pg_ctl_of "$run" -m fast stop >/dev/null
  else
    pid=$(head -n 1 "$T/$run/pg/data/postmaster.pid")
    kill -9 "$pid"
    for _ in $(seq 100); do [ -e "/proc/$pid" ] || break; sleep 0.1; done
  fi
}

# Starts it again with docs/operations.md's restart (after kill -9 its orphaned
# backends may hold the shared memory a moment longer: then once more).
restart() {
  for _ in 1 2 3 4 5; do
    pg_ctl_of "$1" -l "$T/$1/pg/server.log" restart >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  return 1
}

# Run $1: a cluster and PgBouncer of its own, a request, an outage with requests sent during it, then requests of
# kind $3 once PostgreSQL has been ready $2 seconds; the lines go to $T/$1/result.
run() {
  local run=$1 after=$2 how=$3
  setup "$run" >"$T/$run.setup" 2>&1 || { echo "no cluster or no PgBouncer" >"$T/$run/result"; return; }
  echo "before: $(request "$run")" >"$T/$run/result"
  stop "$run"
  echo "during the outage: $(request "$run") $(request "$run")" >>"$T/$run/result"
  restart "$run" || { echo "PostgreSQL did not start again" >>"$T/$run/result"; return; }
  sleep "$after"
  echo "$how, $after s after PostgreSQL was ready: $(requests "$run" "$how")" >>"$T/$run/result"
}

# True when run $1 has one line of the requests after PostgreSQL was ready,
# with four answers, each of them 0.
all_succeed() {
  sed -n 's/^[a-z]*, [0-9]* s after PostgreSQL was ready: //p' "$T/$1/result" |
    awk '{ n = NF; for (i = 1; i <= NF; i++) if ($i != "0") bad = 1 }
         END { exit (NR == 1 && n == 4 && !bad) ? 0 : 1 }'
}

run fast-2 2 concurrent &
run fast-35 35 sequential &
run kill-2 2 sequential &
run kill-35 35 concurrent &
wait
for r in "${RUNS[@]}"; do
  sed "s/^/$r: /" "$T/$r/result" "$T/$r.setup"
  check "$r: before the outage the request succeeds" grep -qx "before: 0" "$T/$r/result"
  check "$r: during the outage both requests answer 20" grep -qx "during the outage: 20 20" "$T/$r/result"
  check "$r: every request after PostgreSQL was ready succeeds" all_succeed "$r"
  check "$r: no request wrote to its standard error" test ! -s "$T/$r/stderr"
done
checks_done
