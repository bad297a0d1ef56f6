#!/usr/bin/env bash
# Whether the cost of a request grows with the devices and readings stored: the
# same requests against two databases, one of 40,000 devices and 100,000
# readings and one of 1,000,000 devices and 10 million readings, each reading
# of this year in the order readings arrive, both freshly loaded into the tables
# the programs created and not analysed (as after an operator's bulk import;
# autovacuum analyses them when it comes to them, and the figures say whether it
# had). Release build, durable PostgreSQL (fsync and synchronous_commit on),
# the programs through PgBouncer in session mode and lighttpd, as scripts/serve
# runs them. The cases take turns with the floor (bench_floor_cgi: a Qt program
# that opens one QPSQL connection and inserts one row) at concurrency 1:
#   devval-1/50  devval with 1 and 50 blocks per request, each block a reading of
#                another registered device
#   getvalue     Get_DeviceValue of an installed device with hourly readings
#   period       Get_DeviceValuesPeriod of that device by days over 90 days
# Prints the median latencies over the rounds, the median ratio of each run to
# the floor runs around it, and the large database's ratio over the small one's.
#   bench/scale.sh [seconds per run, default 4] [rounds, default 5]
#   BUILD_DIR  Release build directory (default build/bench-release)
#   LOG        "log" setting of the programs (default true, as laid out for production)
#   AUTOVACUUM  "on" (default): autovacuum analyses the loaded tables when it
#              comes to them; "off": it leaves them, and every run reads tables
#              without statistics
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

RUN_SECONDS=${1:-4}
ROUNDS=${2:-5}
BUILD_DIR=${BUILD_DIR:-build/bench-release}
LOG=${LOG:-true}
AUTOVACUUM=${AUTOVACUUM:-on}
case "$AUTOVACUUM" in on | off) ;; *) echo "AUTOVACUUM is on or off" >&2; exit 2 ;; esac
KEY=dravik
DEVICES=1000   # per devval run: each reading is a new device and minute
SMALL_DEVICES=40000 SMALL_ROWS=100000
LARGE_DEVICES=1000000 LARGE_ROWS=10000000
LOADERS=4      # sessions that load the readings of a database side by side

YEAR=$(date -u +%Y)
# Readings end an hour ago, so that none of the seed shares a device and
# minute with a reading of the runs.
SEED_END=$(date -u -d '1 hour ago' '+%Y-%m-%d %H:%M:%S')
[ "${SEED_END:0:4}" = "$YEAR" ] && [ "$(date -u +%j)" -gt 1 ] ||
  { echo "bench/scale.sh spreads its readings over this year: run it after the first day of the year" >&2; exit 1; }

ensure_packages curl
ensure_pooler_package
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWITH_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(build_jobs)" --target device_api subscriber_api bench_floor_cgi bench_load >/dev/null

WEB_PIDS=()
stop_webs() {
  for LIGHTTPD_PID in "${WEB_PIDS[@]}"; do bench_web_stop; done
}
BENCH_CLEANUP=stop_webs
bench_cluster scale pooler
DURABLE=$("${PSQL[@]}" -d postgres -t -A -c "SELECT current_setting('fsync') || '/' || current_setting('synchronous_commit')")
[ "$DURABLE" = on/on ] || { echo "fsync/synchronous_commit are $DURABLE, not on/on" >&2; exit 1; }

LOAD=$BUILD_DIR/bench/bench_load
TOKEN=$("$LOAD" --token bench secret "$KEY")
declare -A PORT SEEDED

# A database $2 served by its own lighttpd under the name $1 ("small", "large"):
# its schema made by the program's first request, then loaded with $3 devices
# and $4 readings.
prepare() {
  local scale=$1 db=$2 devices=$3 rows=$4 base=$TMP/$1 start first bench i lo hi pid
  local loaders=()
  "${PSQL[@]}" -d postgres -c "CREATE DATABASE $db" >/dev/null
  bench_server_cnf "$base" "$POOL_PORT" "$db" "$LOG" "$KEY"
  bench_web_start "$base" "$BUILD_DIR" "$POOL_PORT"
  WEB_PIDS+=("$LIGHTTPD_PID")
  PORT[$scale]=$WEB_PORT
  "$LOAD" 127.0.0.1 "$WEB_PORT" /device_api 1 0.1 0 1 warm-up >/dev/null || true
  "${PSQL[@]}" -d "$db" -t -A -c 'SELECT count(*) FROM "DeviceTable"' | grep -qx 0 ||
    { echo "the programs made no schema in $db" >&2; exit 1; }
  if [ "$AUTOVACUUM" = off ]; then
    for i in DeviceTable "ArchiveTable$((YEAR - 1))" "ArchiveTable$YEAR"; do
      "${PSQL[@]}" -d "$db" -c "ALTER TABLE \"$i\" SET (autovacuum_enabled = false)"
    done
  fi

  start=$(date +%s)
  first=$("${PSQL[@]}" -d "$db" -t -A <<SQL
INSERT INTO "DeviceTable" ("DevType", "ManId", "IdentNum", "Ver", "ModelId", "ConnectType")
  SELECT 7, 'QZV', 10000000 + n, 1, 0, 0 FROM generate_series(0, $devices - 1) AS n;
SELECT min("Id") FROM "DeviceTable";
SQL
)
  bench=$("${PSQL[@]}" -d "$db" -t -A <<SQL
INSERT INTO "AbonentTable" ("Name", "Login", "PasHash", "Status") VALUES ('bench', 'bench', md5('secret'), 1);
INSERT INTO "AddressTable" ("Name", "TimeShift") VALUES ('bench', 180);
INSERT INTO "ObjectTable" ("AddressId", "AbonentId") SELECT max(a."Id"), max(b."Id") FROM "AddressTable" a, "AbonentTable" b;
INSERT INTO "DeviceTable" ("DevType", "ManId", "IdentNum", "Ver", "ModelId") VALUES (7, 'QZV', 30000000, 1, 0);
INSERT INTO "InstallTable" ("DeviceId", "ObjectId", "DateInstall")
  SELECT max(d."Id"), max(o."Id"), timestamp '$SEED_END' - interval '200 days' FROM "DeviceTable" d, "ObjectTable" o;
SELECT max("Id") FROM "DeviceTable";
SQL
)
  # Reading n of the others: device first + n * 7919 mod devices (each device
  # in turn, its readings spread evenly over the year), at t0 + n * step; among
  # them the installed device's reading at the first of each hour of its last
  # 120 days. The readings of those days that fall in last year go to its table.
  for i in $(seq 0 $((LOADERS - 1))); do
    lo=$((rows * i / LOADERS)) hi=$((rows * (i + 1) / LOADERS - 1))
    "${PSQL[@]}" -d "$db" <<SQL &
INSERT INTO "ArchiveTable$YEAR" ("DeviceId", "ArcDate", "RecDate", "JsonErr", "JsonVal")
  SELECT CASE WHEN v.own THEN $bench ELSE $first + (s.n::bigint * 7919) % $devices END, s.t,
         s.t + interval '5 seconds', '[]',
         format('[{"edId":10,"postfixNum":0,"prefixNum":0,"titleId":5,"val":"%s"},'
                '{"edId":29,"postfixNum":0,"prefixNum":0,"titleId":17,"val":"21.5"}]',
                to_char(s.n * 0.001, 'FM9999990.000'))::json
  FROM (SELECT timestamp '$YEAR-01-01' AS t0, (timestamp '$SEED_END' - timestamp '$YEAR-01-01') / $rows AS step,
               timestamp '$SEED_END' - interval '120 days' AS own_from) p,
       LATERAL (SELECT n, p.t0 + n * p.step AS t FROM generate_series($lo, $hi) AS n) s,
       LATERAL (VALUES (false), (true)) AS v(own)
  WHERE NOT v.own OR (s.t >= p.own_from AND date_trunc('hour', s.t) <> date_trunc('hour', s.t - p.step));
SQL
    loaders+=($!)
  done
  for pid in "${loaders[@]}"; do wait "$pid" || { echo "loading the readings of $db failed" >&2; exit 1; }; done
  "${PSQL[@]}" -d "$db" <<SQL
INSERT INTO "ArchiveTable$((YEAR - 1))" ("DeviceId", "ArcDate", "RecDate", "JsonErr", "JsonVal")
  SELECT $bench, t, t + interval '5 seconds', '[]',
         '[{"edId":10,"postfixNum":0,"prefixNum":0,"titleId":5,"val":"0.000"}]'
  FROM generate_series(date_trunc('hour', timestamp '$SEED_END' - interval '120 days'),
                       timestamp '$YEAR-01-01' - interval '1 hour', interval '1 hour') AS t;
CREATE TABLE IF NOT EXISTS bench_floor (id bigserial PRIMARY KEY, at timestamp NOT NULL);
SQL
  SEEDED[$scale]=$(($(date +%s) - start))

  printf 'CMD=Get_DeviceValue&Auth=%s&DevId=%s' "$TOKEN" "$bench" >"$TMP/$scale-getvalue.form"
  printf 'CMD=Get_DeviceValuesPeriod&Auth=%s&DevId=%s&Period=day&DateStart=%s&DateEnd=%s' "$TOKEN" "$bench" \
    "$(date -u -d '90 days ago' +%F)" "$(date -u +%F)" >"$TMP/$scale-period.form"
  curl -s --data-binary @"$TMP/$scale-getvalue.form" "http://127.0.0.1:$WEB_PORT/subscriber_api" | grep -q '"val":' ||
    { echo "Get_DeviceValue answers no reading of the seeded device in $db" >&2; exit 1; }
  echo "$scale: $devices devices, $rows readings loaded in ${SEEDED[$scale]} s"
}

# When autovacuum has analysed the loaded tables of database $1.
statistics() {
  "${PSQL[@]}" -d "$1" -t -A -F ' ' -c "SELECT relname, coalesce(to_char(last_autoanalyze, 'HH24:MI:SS'), 'not analysed')
    FROM pg_stat_user_tables WHERE relname IN ('DeviceTable', 'ArchiveTable$YEAR') ORDER BY relname" | paste -sd ';'
}

prepare small bench "$SMALL_DEVICES" "$SMALL_ROWS"
prepare large bench_large "$LARGE_DEVICES" "$LARGE_ROWS"

CASES=(devval-1 devval-50 getvalue period)
RESULTS=$TMP/results
: >"$RESULTS"
declare -A RUNS=([small]=0 [large]=0)
# Devval runs of a scale take windows of DEVICES devices spread over its devices.
STRIDE_small=$((SMALL_DEVICES / (2 * (ROUNDS + 1))))
STRIDE_large=$((LARGE_DEVICES / (2 * (ROUNDS + 1))))
[ "$STRIDE_small" -ge "$DEVICES" ] || { echo "too many rounds for $SMALL_DEVICES devices" >&2; exit 1; }

# One run of case $2 of scale $1 ("floor" for the floor) for $3 seconds; with $4
# its line goes into RESULTS as "label median-ms failed".
run_case() {
  local scale=$1 label=$2 seconds=$3 keep=${4:-} port line stride
  local args=()
  port=${PORT[${scale:-small}]}
  case "$label" in
    floor) args=(127.0.0.1 "$port" /bench_floor_cgi 1 "$seconds" 0 1 floor) ;;
    devval-*)
      stride=STRIDE_$scale
      args=(--blocks "${label#devval-}" 127.0.0.1 "$port" /device_api 1 "$seconds"
            $((RUNS[$scale] * ${!stride})) "$DEVICES" "$scale:$label")
      RUNS[$scale]=$((RUNS[$scale] + 1))
      ;;
    *) args=(127.0.0.1 "$port" /subscriber_api 1 "$seconds" 0 1 "$scale:$label" "$TMP/$scale-$label.form") ;;
  esac
  line=$("$LOAD" "${args[@]}") || true
  [ -n "$keep" ] || return 0
  echo "  $line"
  sed -E 's/^([^ ]+) +concurrency +[0-9]+ +requests +[0-9]+ +failed +([0-9]+) +median +([0-9.]+) ms.*$/\1 \3 \2/' \
    <<<"$line" >>"$RESULTS"
}

echo "durable PostgreSQL (fsync and synchronous_commit on) on 127.0.0.1:$PG_PORT, PgBouncer (session) on 127.0.0.1:$POOL_PORT;"
echo "the programs connect through PgBouncer, log=$LOG, autovacuum $AUTOVACUUM for the loaded tables;" \
  "${RUN_SECONDS}s per run, $ROUNDS rounds, concurrency 1, $(nproc) CPUs"
STATS_BEFORE="small: $(statistics bench) | large: $(statistics bench_large)"
for scale in small large; do
  for label in "${CASES[@]}"; do run_case "$scale" "$label" 0.5; done
done
# Each case at both scales between two runs of the floor, the scales changing
# places every round: a figure is taken against the floor of its own moment.
for round in $(seq "$ROUNDS"); do
  echo "round $round"
  order=(small large)
  [ $((round % 2)) = 0 ] && order=(large small)
  run_case "" floor "$RUN_SECONDS" keep
  for label in "${CASES[@]}"; do
    for scale in "${order[@]}"; do run_case "$scale" "$label" "$RUN_SECONDS" keep; done
    run_case "" floor "$RUN_SECONDS" keep
  done
done
echo "statistics at the start: $STATS_BEFORE"
echo "statistics at the end:   small: $(statistics bench) | large: $(statistics bench_large)"

echo
awk -v cases="${CASES[*]}" -v small="$SMALL_DEVICES devices, $SMALL_ROWS rows" \
    -v large="$LARGE_DEVICES devices, $LARGE_ROWS rows" '
  function median(list,   v, n, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  # A run against the mean of the floors before and after it.
  function settle(after,   i, f) {
    for (i = 1; i <= pending; i++) {
      f = before && after ? (before + after) / 2 : before + after
      x[label[i]] = x[label[i]] " " ms[i] / f
    }
    pending = 0
  }
  NF == 3 && $1 == "floor" { floors = floors " " $2; settle($2); before = $2; next }
  NF == 3 { pending++; label[pending] = $1; ms[pending] = $2; all[$1] = all[$1] " " $2; failed[$1] += $3 }
  END {
    settle(0)
    printf "floor: median %.2f ms over %d runs\n", median(floors), split(floors, f, " ")
    printf "small: %s; large: %s\n", small, large
    printf "%-10s %9s %8s %9s %8s %14s %7s\n", "case", "small ms", "x floor", "large ms", "x floor", "large / small", "failed"
    n = split(cases, name, " ")
    for (i = 1; i <= n; i++) {
      s = "small:" name[i]; l = "large:" name[i]
      printf "%-10s %9.2f %8.2f %9.2f %8.2f %14.2f %7d\n", name[i], median(all[s]), median(x[s]), median(all[l]),
             median(x[l]), median(x[l]) / median(x[s]), failed[s] + failed[l]
    }
  }' "$RESULTS"
