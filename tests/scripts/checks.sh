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
