#!/usr/bin/env bash
# devval next to the floor: bench/speed.sh measures it with the other cases in one
# run (1, 10 and 50 blocks per request, concurrency 1 and 8).
#   bench/devval.sh [seconds per run [rounds]]
exec "$(dirname "$0")/speed.sh" "$@"
