#!/usr/bin/env bash
# The device program behind the PgBouncer of scripts/lib.sh (pooler_start, as
# scripts/serve and scripts/test run it) while its database is stopped: a request
# must be answered with error 20 within 15 s. A cluster of its own is started and
# a first request goes through, so PgBouncer knows the server and lets the next
# client in without one; then the cluster is stopped and a request is timed.
# Then, with clients sending, the cluster is started again: a request must
# succeed within 5 s of it being ready.
#   $1  build directory with device_api/device_api
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:?build directory}
. "$SRC/scripts/lib.sh"

T=$(mktemp -d /tmp/pooled-outage.XXXXXX)
chmod 755 "$T"
cleanup() {
  touch "$T/stop"
  wait
  pooler_stop "$T/pgbouncer"
  PG_DIR=$T/pg pg_stop
  rm -rf "$T"
}
trap cleanup EXIT

PG_OPTS="-c fsync=off -c synchronous_commit=off" pg_start "$T/pg" >/dev/null || { echo "FAIL: no cluster"; exit 1; }
pooler_start "$T/pgbouncer" "$PG_PORT" "" postgres || { echo "FAIL: no PgBouncer"; exit 1; }
mkdir -p "$T/layout/work/cnf"
printf '[ostrel]\nserver=127.0.0.1\nport=%s\ndb=postgres\nuser=postgres\npassword=\nlog=false\n' "$POOL_PORT" \
  >"$T/layout/work/cnf/server.cnf"
layout_programs "$T/layout" "$BUILD" "$POOL_PORT" postgres

# One request that needs the database, run as a web server runs it; sets CODE
# (the answer's error code), SECONDS_TAKEN and END (nanoseconds).
request() {
  local body="CMD=gettask&KORTAN=12345678" start out
  start=$(date +%s%N)
  out=$(printf '%s' "$body" | env -i REQUEST_METHOD=POST CONTENT_TYPE=application/x-www-form-urlencoded \
    CONTENT_LENGTH=${#body} ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS} ${LSAN_OPTIONS:+LSAN_OPTIONS=$LSAN_OPTIONS} \
    ${UBSAN_OPTIONS:+UBSAN_OPTIONS=$UBSAN_OPTIONS} timeout 180 "$T/layout/app/bin/device_api" 2>/dev/null)
  END=$(date +%s%N)
  CODE=$(sed -n 's/.*"errorCode":\([0-9]*\).*/\1/p' <<<"$out")
  SECONDS_TAKEN=$(( (END - start) / 1000000000 ))
}

request
if [ -z "$CODE" ] || [ "$CODE" = 20 ]; then
  echo "FAIL: with the database up the request is answered '${CODE:-nothing}'"
  exit 1
fi

PG_DIR=$T/pg pg_stop
request
echo "with the database stopped: error ${CODE:-none} after ${SECONDS_TAKEN} s"
[ "$CODE" = 20 ] || { echo "FAIL: not error 20"; exit 1; }
[ "$SECONDS_TAKEN" -lt 15 ] || { echo "FAIL: 15 s or more"; exit 1; }

# Three clients send one request after another, each answer's end time and code
# a line of their file, until the file "stop" appears. They send through 8 s more
# of the outage: the pooler's login attempts fail while they send, the last one
# shortly before the database is back.
for c in 1 2 3; do
  (
    while [ ! -e "$T/stop" ]; do
      request
      echo "$END ${CODE:-none}" >>"$T/answers.$c"
    done
  ) &
done
sleep 8
PG_OPTS="-c fsync=off -c synchronous_commit=off" pg_start "$T/pg" "$PG_PORT" >/dev/null ||
  { echo "FAIL: the cluster did not start again"; exit 1; }
READY=$(date +%s%N)
# Senders keep going until one succeeds, or 20 s at most.
for i in $(seq 200); do
  FIRST=$(cat "$T"/answers.* 2>/dev/null | awk -v ready="$READY" '$1 > ready && $2 != 20 && $2 != "none" { print $1 }' |
    sort -n | head -n 1)
  [ -n "$FIRST" ] && break
  sleep 0.1
done
[ -n "$FIRST" ] || { echo "FAIL: no request succeeded within 20 s of the database being ready"; exit 1; }
MS=$(( (FIRST - READY) / 1000000 ))
echo "with the database ready again: the first request succeeded after $MS ms"
[ "$MS" -lt 5000 ] || { echo "FAIL: 5 s or more"; exit 1; }
echo "PASS"
