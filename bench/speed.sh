#!/usr/bin/env bash
# The programs' speed against the floor of a CGI request that stores a row
# (bench_floor_cgi: a Qt program that opens one QPSQL connection and inserts one
# row), all in one run through lighttpd on a Release build and a durable
# PostgreSQL (fsync and synchronous_commit on, as scripts/serve runs it) with a
# PgBouncer in session mode in front of it. The cases take turns: every round
# runs each case once at concurrency 1 and once at 8, and the figures are the
# medians over the rounds:
#   floor         bench_floor_cgi connecting directly (what every ratio is to)
#   floor-pooled  the same program connecting through PgBouncer
#   devval-1/10/50  devval with 1, 10 and 50 blocks per request, each block a
#                 reading of another registered device
#   getvalue      Get_DeviceValue of one installed device with a week of readings
# Prints the median latency at concurrency 1 and requests per second at 8, each
# as a ratio to the direct floor, and what each extra block of a request costs.
#   bench/speed.sh [seconds per run, default 4] [rounds, default 3]
#   BUILD_DIR  Release build directory (default build/bench-release)
#   LOG        "log" setting of the programs (default true, as laid out for production)
#   VIA        how the programs connect: "pooler" (default, as scripts/serve runs
#              them) or "direct"
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

RUN_SECONDS=${1:-4}
ROUNDS=${2:-3}
BUILD_DIR=${BUILD_DIR:-build/bench-release}
LOG=${LOG:-true}
VIA=${VIA:-pooler}
DEVICES=1000   # per devval run: each reading is a new device and minute
KEY=dravik
case "$VIA" in pooler | direct) ;; *) echo "VIA is pooler or direct" >&2; exit 2 ;; esac

ensure_packages curl
ensure_pooler_package
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWITH_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(build_jobs)" --target device_api subscriber_api bench_floor_cgi bench_load >/dev/null

bench_cluster speed pooler
"${PSQL[@]}" -d postgres -c 'CREATE DATABASE bench' >/dev/null
DURABLE=$("${PSQL[@]}" -d bench -t -A -c "SELECT current_setting('fsync') || '/' || current_setting('synchronous_commit')")
[ "$DURABLE" = on/on ] || { echo "fsync/synchronous_commit are $DURABLE, not on/on" >&2; exit 1; }

APP_PORT=$POOL_PORT
[ "$VIA" = direct ] && APP_PORT=$PG_PORT
BASE=$TMP/layout
mkdir -p "$BASE/work/cnf" "$BASE/app/cnf"
bench_server_cnf "$BASE" "$APP_PORT" bench "$LOG" "$KEY"
bench_web_start "$BASE" "$BUILD_DIR" "$POOL_PORT"

LOAD=$BUILD_DIR/bench/bench_load
TOKEN=$("$LOAD" --token bench secret "$KEY")
# The first request creates the schema.
"$LOAD" 127.0.0.1 "$WEB_PORT" /device_api 1 0.1 0 1 warm-up >/dev/null || true
DEVVAL_RUNS=$((3 * 2 * ROUNDS))
DEV=$("${PSQL[@]}" -d bench -t -A <<SQL
INSERT INTO "DeviceTable" ("DevType", "ManId", "IdentNum", "Ver", "ModelId", "ConnectType")
  SELECT 7, 'QZV', 10000000 + n, 1, 0, 0 FROM generate_series(0, $((DEVVAL_RUNS * DEVICES - 1))) AS n;
INSERT INTO "AbonentTable" ("Name", "Login", "PasHash", "Status") VALUES ('bench', 'bench', md5('secret'), 1);
INSERT INTO "AddressTable" ("Name", "TimeShift") VALUES ('bench', 180);
INSERT INTO "ObjectTable" ("AddressId", "AbonentId") SELECT max(a."Id"), max(b."Id") FROM "AddressTable" a, "AbonentTable" b;
INSERT INTO "DeviceTable" ("DevType", "ManId", "IdentNum", "Ver", "ModelId") VALUES (7, 'QZV', 30000000, 1, 0);
INSERT INTO "InstallTable" ("DeviceId", "ObjectId", "DateInstall")
  SELECT max(d."Id"), max(o."Id"), date_trunc('day', now() AT TIME ZONE 'UTC') - interval '30 days'
  FROM "DeviceTable" d, "ObjectTable" o;
CREATE TABLE bench_floor (id bigserial PRIMARY KEY, at timestamp NOT NULL);
ANALYZE;
SELECT "Id" FROM "DeviceTable" WHERE "IdentNum" = 30000000;
SQL
)
# A week of hourly readings, in this year's table (fewer early on the first of January).
YEAR=$(date -u +%Y)
"${PSQL[@]}" -d bench <<SQL
INSERT INTO "ArchiveTable$YEAR" ("DeviceId", "ArcDate", "JsonErr", "JsonVal")
  SELECT $DEV, t, '[]',
         format('[{"edId":10,"postfixNum":0,"prefixNum":0,"titleId":5,"val":"%s"},'
                '{"edId":29,"postfixNum":0,"prefixNum":0,"titleId":17,"val":"21.5"}]',
                to_char(n * 0.012, 'FM9999990.000'))::json
  FROM generate_series(1, 168) AS n,
       LATERAL (SELECT date_trunc('hour', now() AT TIME ZONE 'UTC') - n * interval '1 hour' + interval '10 minutes' AS t) s
  WHERE extract(year FROM t) = $YEAR;
ANALYZE;
SQL
printf 'CMD=Get_DeviceValue&Auth=%s&DevId=%s' "$TOKEN" "$DEV" >"$TMP/getvalue.form"
curl -s --data-binary @"$TMP/getvalue.form" "http://127.0.0.1:$WEB_PORT/subscriber_api" | grep -q '"val":' ||
  { echo "Get_DeviceValue answers no reading of the seeded device" >&2; exit 1; }

CASES=(floor floor-pooled devval-1 devval-10 devval-50 getvalue)
RESULTS=$TMP/results
: >"$RESULTS"
devval_run=0
# One run of case $1 at concurrency $2: "case concurrency median-ms req/s failed" into RESULTS.
run_case() {
  local label=$1 c=$2 line
  local args=()
  case "$label" in
    floor) args=(127.0.0.1 "$WEB_PORT" /bench_floor_cgi "$c" "$RUN_SECONDS" 0 1) ;;
    floor-pooled) args=(127.0.0.1 "$WEB_PORT" /bench_floor_pooled "$c" "$RUN_SECONDS" 0 1) ;;
    devval-*)
      args=(--blocks "${label#devval-}" 127.0.0.1 "$WEB_PORT" /device_api "$c" "$RUN_SECONDS" $((devval_run * DEVICES)) "$DEVICES")
      devval_run=$((devval_run + 1))
      ;;
    getvalue) args=(127.0.0.1 "$WEB_PORT" /subscriber_api "$c" "$RUN_SECONDS" 0 1 "$label" "$TMP/getvalue.form") ;;
  esac
  [ "$label" = getvalue ] || args+=("$label")
  line=$("$LOAD" "${args[@]}") || true
  echo "  $line"
  sed -E 's/^([^ ]+) +concurrency +([0-9]+) +requests +([0-9]+) +failed +([0-9]+) +median +([0-9.]+) ms.* ([0-9.]+) req\/s$/\1 \2 \5 \6 \4/' \
    <<<"$line" >>"$RESULTS"
}

echo "durable PostgreSQL (fsync and synchronous_commit on) on 127.0.0.1:$PG_PORT, PgBouncer (session) on 127.0.0.1:$POOL_PORT;"
echo "the programs connect $([ "$VIA" = direct ] && echo directly || echo through PgBouncer), log=$LOG;" \
  "${RUN_SECONDS}s per run, $ROUNDS rounds, $(nproc) CPUs"
for round in $(seq "$ROUNDS"); do
  echo "round $round"
  for c in 1 8; do
    for label in "${CASES[@]}"; do
      run_case "$label" "$c"
    done
  done
done

echo
awk -v cases="${CASES[*]}" '
  function median(list,   v, n, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  NF == 5 { ms[$1, $2] = ms[$1, $2] " " $3; rps[$1, $2] = rps[$1, $2] " " $4; failed[$1] += $5 }
  END {
    n = split(cases, name, " ")
    for (i = 1; i <= n; i++) {
      lat[name[i]] = median(ms[name[i], 1]); put[name[i]] = median(rps[name[i], 8])
      lat8[name[i]] = median(ms[name[i], 8])
    }
    printf "%-13s %12s %9s %12s %9s %14s %7s\n", "case", "c1 median ms", "x floor", "c8 req/s", "x floor", "c8 median ms", "failed"
    for (i = 1; i <= n; i++) {
      c = name[i]
      printf "%-13s %12.2f %9.2f %12.1f %9.2f %14.2f %7d\n", c, lat[c], lat[c] / lat["floor"], put[c],
             put[c] / put["floor"], lat8[c], failed[c]
    }
    printf "each extra block of a request, concurrency 1: %.2f ms (1 to 10 blocks), %.2f ms (1 to 50 blocks)\n",
           (lat["devval-10"] - lat["devval-1"]) / 9, (lat["devval-50"] - lat["devval-1"]) / 49
  }' "$RESULTS"
