#!/usr/bin/env bash
# Builds the Go reference programs the benchmark comparison runs beside ours
# into the directory given (default: build/release/bench/reference of the
# checkout). Go modules come from the module proxy (or the local module
# cache). Never part of CI's path.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-$here/../../build/release/bench/reference}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
cd "$here"
export CGO_ENABLED=0 GOTOOLCHAIN=local GOFLAGS="-mod=readonly -buildvcs=false -trimpath"
go build -o "$out/" ./cacheinformer ./configmaplist ./templaterender ./growthinformer ./changeinformer
echo "$out"
