#!/usr/bin/env bash
# A database that stops answering, as on a frozen host: every PostgreSQL process
# of the cluster is stopped with SIGSTOP (the postmaster first, so that it forks
# no more). Requests of the subscriber program that need the database, sent
# while it is stopped, each answer a failure code within the bound that
# docs/operations.md gives: the connect time-out (10 s) plus query_timeout (5 s
# in this server.cnf) plus a margin, 22 s. Requests already running when it
# stops answer within the same bound, whatever code. After SIGCONT a request
# answers 0 within 10 s and the next ones do too. Two runs side by side, each on
# a cluster of its own: the program connecting directly, and through the
# PgBouncer of scripts/lib.sh, whose server connections left idle before the
# stop are handed to the first clients. No request writes to its standard
# error; the request log says when the connection was cut.
#   $1  build directory with subscriber_api/subscriber_api
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:?build directory}
. "$SRC/scripts/lib.sh"
. "$SRC/tests/scripts/checks.sh"

BOUND=22
T=$(mktemp -d /tmp/db-stall.XXXXXX)
chmod 755 "$T"
RUNS=(direct pooled)
cleanup() {
  local run
  for run in "${RUNS[@]}"; do [ -s "$T/$run/stopped" ] && kill -CONT $(cat "$T/$run/stopped") 2>/dev/null; done
  wait
  stop_runs "$T" "${RUNS[@]}"
}
trap cleanup EXIT

# One request of run $1 (the catalogue with the guest's token); prints "<code>
# <seconds>" ("none" without an answer). Its standard error is kept in $T/$1/stderr.
request() {
  local start code
  start=$(date +%s%N)
  code=$(catalogue_code "$T/$1/layout/app/bin/subscriber_api" "$T/$1/stderr")
  echo "$code $(( ($(date +%s%N) - start) / 1000000000 ))"
}

# Requests of run $1 at once, $2 of them; their answers, one line each, to file $3.
together() {
  local i
  for i in $(seq "$2"); do request "$1" >"$T/$1/$3.$i" & done
  wait
  cat "$T/$1/$3".* >"$T/$1/$3"
}

# A cluster (a PgBouncer in front of it for "pooled") and the programs with a
# short query_timeout, connecting to it.
setup() { start_run "$T/$1" "$1" log=true query_timeout=5; }

# The ids of the processes whose parent is $1 (every other process of a cluster
# is a child of its postmaster).
children() {
  local status
  for status in /proc/[0-9]*/status; do
    awk -v parent="$1" '$1 == "PPid:" && $2 == parent { split(FILENAME, p, "/"); print p[3] }' "$status" 2>/dev/null
  done
}

# Stops every process of run $1's cluster, the postmaster first; their ids go to
# $T/$1/stopped.
freeze() {
  local pm
  pm=$(head -n 1 "$T/$1/pg/data/postmaster.pid")
  kill -STOP "$pm" && echo "$pm" >"$T/$1/stopped"
  for pid in $(children "$pm"); do kill -STOP "$pid" && echo "$pid" >>"$T/$1/stopped"; done
}

thaw() { kill -CONT $(cat "$T/$1/stopped"); rm -f "$T/$1/stopped"; }

# Run $1: requests before, around and during the stop, then after SIGCONT; the
# answers go to files under $T/$1.
run() {
  local run=$1 i
  setup "$run" >"$T/$run.setup" 2>&1 || { echo "no cluster" >"$T/$run/failed"; return; }
  # Three at once leave the pooler server connections that it hands out later.
  together "$run" 3 before
  for i in 1 2 3; do request "$run" >"$T/$run/inflight.$i" & sleep 0.05; done
  freeze "$run"
  wait
  cat "$T/$run"/inflight.* >"$T/$run/inflight"
  together "$run" 3 stalled
  request "$run" >>"$T/$run/stalled"
  thaw "$run"
  local thawed=$(date +%s)
  for i in $(seq 20); do
    request "$run" >"$T/$run/first"
    [ "$(cut -d' ' -f1 "$T/$run/first")" = 0 ] && break
    sleep 0.5
  done
  echo $(( $(date +%s) - thawed )) >"$T/$run/recovered"
  { request "$run"; request "$run"; } >"$T/$run/after"
}

# Every line of file $1 answers a code (one of $2 when given: a regular
# expression) within BOUND seconds.
answered_within() {
  [ -s "$1" ] && awk -v bound="$BOUND" -v codes="${2:-.}" \
    '{ if ($1 !~ /^[0-9]+$/ || $1 !~ codes || $2 > bound) bad = 1 } END { exit bad ? 1 : 0 }' "$1"
}

run direct &
run pooled &
wait
for r in "${RUNS[@]}"; do
  for f in before inflight stalled first recovered after; do [ -f "$T/$r/$f" ] && sed "s/^/$r: $f: /" "$T/$r/$f"; done
  cat "$T/$r.setup"
  check "$r: the cluster started" test ! -e "$T/$r/failed"
  check "$r: before the stop every request answers 0" answered_within "$T/$r/before" '^0$'
  check "$r: requests running at the stop answer within $BOUND s" answered_within "$T/$r/inflight"
  check "$r: requests during the stop answer a failure code within $BOUND s" \
    answered_within "$T/$r/stalled" '^[1-9][0-9]*$'
  check "$r: after SIGCONT a request answers 0 within 10 s" \
    test "$(cut -d' ' -f1 "$T/$r/first" 2>/dev/null)" = 0 -a "$(cat "$T/$r/recovered" 2>/dev/null || echo 99)" -le 10
  check "$r: the requests after it answer 0" answered_within "$T/$r/after" '^0$'
  check "$r: no request wrote to its standard error" test ! -s "$T/$r/stderr"
done
check "pooled: the request log says a connection was cut" \
  grep -rqa "СУБД не ответила вовремя, соединение прервано" "$T/pooled/layout/work/log"
checks_done
