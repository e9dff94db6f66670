#!/usr/bin/env bash
# scripts/setup stops at once, with one line saying what is needed, when the
# Go on the PATH is missing or older than the test cluster's modules need,
# and goes on with a suitable one.
#
#   setup_test.sh SOURCE_DIR
set -euo pipefail
src="$1"
work="$(mktemp -d /tmp/agent-setup-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
failures=0

# A stand-in `go` that reports `version` (none: no go at all).
run_with_go() {
  rm -f "$work/bin/go"
  if [ -n "$1" ]; then
    printf '#!/bin/sh\n[ "$1 $2" = "env GOVERSION" ] && echo go%s\n' "$1" >"$work/bin/go"
    chmod +x "$work/bin/go"
  fi
  set +e
  PATH="$work/bin:/usr/sbin:/usr/bin:/sbin:/bin" bash "$src/scripts/setup" --no-cluster \
    >"$work/out" 2>&1
  status=$?
  set -e
}

expect() {  # go-version status text
  run_with_go "$1"
  if [ "$status" != "$2" ] || ! grep -qF -- "$3" "$work/out"; then
    echo "setup_test: with go '${1:-none}': status $status, wanted $2 and '$3' in:" >&2
    cat "$work/out" >&2
    failures=$((failures + 1))
  fi
}

expect "" 1 "Go 1.26 or newer must be on the PATH (found: none)"
expect "1.19.8" 1 "Go 1.26 or newer must be on the PATH (found: 1.19.8)"
expect "1.25.9" 1 "(found: 1.25.9)"
run_with_go "1.26.0"
if [ "$status" != 0 ]; then
  echo "setup_test: with go 1.26.0: status $status" >&2
  cat "$work/out" >&2
  failures=$((failures + 1))
fi
run_with_go "1.30.1"
[ "$status" = 0 ] || { echo "setup_test: with go 1.30.1: status $status" >&2; failures=$((failures + 1)); }
if ((failures)); then exit 1; fi
echo "setup_test: 5 passed, 0 failed"
