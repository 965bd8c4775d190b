# Sourced by the package tests: `check DESCRIPTION COMMAND...` runs the command and counts a failure
# without stopping; `finish NAME` ends the test with the verdict.
failures=0

check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

finish() {
  if ((failures)); then
    echo "$1: $failures check(s) failed" >&2
    exit 1
  fi
  echo "$1: all checks passed"
}
