# The agent's image, for a place with a registry: the release binary on
# Debian 12 with the runtime packages of the libraries it links, run as the
# Deployment's user 65532 with nothing of its own writable (the Deployment
# mounts /tmp and the CA bundle; its root file system is read-only).
#
#   cmake --preset release && cmake --build --preset release --target agent
#   docker build -t REGISTRY/corvane-agent:VERSION .
#   docker push REGISTRY/corvane-agent:VERSION   # then pin its digest in deploy/
#
# scripts/image builds the same image without a registry (the tests' way).
FROM debian:bookworm-slim
# The packages of the libraries the binary names (`readelf -d`), which bring
# the ones those link in turn (and gRPC's default roots, which it loads even
# for a channel with roots of its own); and the system's CA roots, which
# --no-install-recommends would leave out: an https proxy without a CA bundle
# and a kubeconfig without CA data are checked against them
# (/etc/ssl/certs/ca-certificates.crt, and OpenSSL's /usr/lib/ssl/cert.pem,
# which the openssl package that ca-certificates needs links to it).
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      ca-certificates libabsl20220623 libc-ares2 libc6 libcpp-httplib0.11 libcurl4 libgcc-s1 \
      libgoogle-perftools4 libgrpc++1.51 libgrpc29 libnghttp2-14 libprometheus-cpp-core1.0 \
      libprotobuf32 libre2-9 libssl3 libstdc++6 libyaml-cpp0.7 zlib1g \
 && rm -rf /var/lib/apt/lists/*
RUN groupadd --gid 65532 agent \
 && useradd --uid 65532 --gid 65532 --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin agent
COPY --chown=0:0 --chmod=0755 build/release/agent/cmd/agent/agent /usr/local/bin/agent
USER 65532:65532
ENTRYPOINT ["/usr/local/bin/agent"]
