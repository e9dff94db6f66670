# Sourced by the builds of the Go tools the tests run (test/cluster/build.sh,
# test/node/build.sh): their build environment and version stamp, said once.

# Static binaries and the committed go.sum only. Go compiles on every core
# this process may use (its affinity mask: `taskset` bounds it);
# AGENT_GO_BUILD_JOBS lowers that on a machine shared with others.
go_build_env() {
  # No debug information is compiled (the binaries are stripped when linked
  # anyway): a tenth less compile time.
  export CGO_ENABLED=0 GOTOOLCHAIN=local
  export GOFLAGS="-mod=readonly -buildvcs=false -trimpath -gcflags=all=-dwarf=false"
  if [ -n "${AGENT_GO_BUILD_JOBS:-}" ]; then GOFLAGS+=" -p=$AGENT_GO_BUILD_JOBS"; fi
}

# The linker flags that stamp Kubernetes version $1 into a component, as the
# upstream release build does: the API server derives its API compatibility
# from it, and the kubelet registers its node with it.
kube_version_stamp() {
  local version="$1" major minor pkg stamp=""
  major="${version#v}"; major="${major%%.*}"
  minor="${version#v*.}"; minor="${minor%%.*}"
  for pkg in k8s.io/component-base/version k8s.io/client-go/pkg/version; do
    stamp+=" -X $pkg.gitVersion=$version -X $pkg.gitMajor=$major -X $pkg.gitMinor=$minor"
    stamp+=" -X $pkg.gitTreeState=clean"
  done
  printf '%s' "$stamp"
}
