#!/usr/bin/env bash
# Every source file of the libraries and programs opens with a comment that
# says what it is for, so a reader knows where they are before the includes.
set -euo pipefail
. "$(dirname "$0")/checks.sh"
cd "$(dirname "$0")/../.."

opens_with_comment() {
  local first
  first=$(head -n 1 "$1")
  [[ $first == //\ ?* || $first == /\** ]]
}

for f in foundation/*.cpp metering/*.cpp server/*.cpp subscriber_api/*.cpp device_api/*.cpp; do
  check "$f opens with a comment" opens_with_comment "$f"
done
checks_done
