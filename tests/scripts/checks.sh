# What the script tests share. Source it; do not run it.

failures=0 checks=0
check() {  # check <description> <command...>
  checks=$((checks + 1))
  if "${@:2}"; then echo "PASS: $1"; else echo "FAIL: $1"; failures=$((failures + 1)); fi
}

# The last line and the exit status of a test.
checks_done() {
  echo "$((checks - failures)) passed, $failures failed"
  [ "$failures" = 0 ]
}

# The guest's token under the key "dravik" (docs/subscriber-api.md): the
# subscriber program's catalogue answers 0 with it when the database answers.
GUEST=aa7edb7ded001bca6e4e27be33c039db53ee4bd5b3befd9002ba7a00ca427955495cad1e60aa62383a0fcf8a12a951b0

# The catalogue request with the guest's token, run as a web server runs it, by
# the subscriber program $1; its standard error is appended to file $2. Prints
# the answer's error code, "none" without an answer.
catalogue_code() {
  local body="CMD=Get_ManufTable&Auth=$GUEST" out code
  out=$(printf '%s' "$body" | env -i REQUEST_METHOD=POST CONTENT_TYPE=application/x-www-form-urlencoded \
    CONTENT_LENGTH=${#body} ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS} ${LSAN_OPTIONS:+LSAN_OPTIONS=$LSAN_OPTIONS} \
    ${UBSAN_OPTIONS:+UBSAN_OPTIONS=$UBSAN_OPTIONS} timeout 120 "$1" 2>>"$2")
  code=$(sed -n 's/.*"errorCode":\([0-9]*\).*/\1/p' <<<"$out")
  echo "${code:-none}"
}

# A cluster under directory $1 (pg/), with a PgBouncer in front of it
# (pgbouncer/) when $2 is "pooled", and both programs of build directory $BUILD
# laid out under $1/layout connecting to it as postgres with the key "dravik";
# the further arguments are more lines of their server.cnf ("log=true" ...).
start_run() {
  local dir=$1 pooled=$2 port
  shift 2
  mkdir -p "$dir/layout/work/cnf"
  PG_OPTS="-c fsync=off -c synchronous_commit=off" pg_start "$dir/pg" >/dev/null || return 1
  port=$PG_PORT
  if [ "$pooled" = pooled ]; then
    pooler_start "$dir/pgbouncer" "$PG_PORT" "" postgres || return 1
    port=$POOL_PORT
  fi
  { printf '[ostrel]\nserver=127.0.0.1\nport=%s\ndb=postgres\nuser=postgres\npassword=\nkey=dravik\n' "$port"
    printf '%s\n' "$@"; } >"$dir/layout/work/cnf/server.cnf"
  layout_programs "$dir/layout" "$BUILD" "$port" postgres
}

# Stops the PgBouncer and the cluster of each run under directory $1 (named by
# the other arguments: $1/<run>/pgbouncer, $1/<run>/pg), as scripts/lib.sh
# started them, and removes $1.
stop_runs() {
  local dir=$1 run
  shift
  for run in "$@"; do
    pooler_stop "$dir/$run/pgbouncer"
    PG_DIR=$dir/$run/pg pg_stop
  done
  rm -rf "$dir"
}
