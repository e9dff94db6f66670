#!/usr/bin/env bash
# Builds the template oracle (Go's text/template with the pinned Sprig
# library) the differential template test compares the engine with, into a
# per-machine cache keyed by a hash of the module's files. Idempotent: a
# binary already in the cache is reused. Prints the binary's path.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$here/oracle"

# CMakeLists.txt derives the same name from the same files, in this order.
key="$(cat "$src/go.mod" "$src/go.sum" "$src/main.go" | sha256sum | cut -c1-16)"
cache="${AGENT_CACHE_DIR:-$HOME/.cache/agent}/template-oracle"
out="$cache/$key/template-oracle"

if [ ! -x "$out" ]; then
  command -v go >/dev/null || { echo "test/template_diff/build.sh: go is not installed" >&2; exit 1; }
  mkdir -p "$cache"
  # Several checkouts may run setup at once; one builds, the others wait.
  exec 9>"$cache/.lock"
  flock 9
  if [ ! -x "$out" ]; then
    tmp="$(mktemp -d "$cache/.build.XXXXXX")"
    trap 'rm -rf "$tmp"' EXIT
    export CGO_ENABLED=0 GOTOOLCHAIN=local GOFLAGS="-mod=readonly -buildvcs=false -trimpath"
    if [ -n "${AGENT_GO_BUILD_JOBS:-}" ]; then GOFLAGS+=" -p=$AGENT_GO_BUILD_JOBS"; fi
    echo "test/template_diff/build.sh: building the template oracle" >&2
    (cd "$src" && go build -ldflags="-s -w" -o "$tmp/template-oracle" .)
    mkdir -p "$(dirname "$out")"
    # Rename into place so a reader never sees a half-written binary.
    mv "$tmp/template-oracle" "$out"
  fi
fi
echo "$out"
