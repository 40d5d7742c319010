# Sourced by the benchmarks that need a manager, its WireGuard node and the
# daemon (bench/connect, bench/memory, bench/day); run inside kelm_sandbox. Brings up
# what scripts/demo brings up, for the example state's WireGuard network:
#   world_start       the node namespace, the manager with its nodes, the daemon
#   world_login       the demo account signed in
# BUILD_DIR names the build (the static release build for figures).
: "${BUILD_DIR:?BUILD_DIR names the build}"
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN_DAEMON=$BUILD_DIR/client/daemon/kelmclient
BIN_CLI=$BUILD_DIR/client/cli/kelmarc
BIN_DM=$BUILD_DIR/tools/devmanager/kelm-devmanager
WORK=/run/kelm-bench
PORT=50051
WG_NS=kelm-dm-wg        # the example state's WireGuard node
WG_ENDPOINT=10.99.1.2:51820
WG_HOST=10.77.0.1       # first address of its routed network 10.77.0.0/24
NETWORK="Office (WireGuard)"

world_start() {
  mkdir -p "$WORK"
  # --nodes brings up every node of the state, the SSH one too.
  local i=0 ns net
  for ns in "$WG_NS:10.99.1" "kelm-dm-ssh:10.99.2"; do
    net=${ns#*:}
    ns=${ns%%:*}
    ip netns add "$ns"
    ip link add "bench$i" type veth peer name eth0 netns "$ns"
    ip addr add "$net.1/24" dev "bench$i"
    ip link set "bench$i" up
    ip -n "$ns" addr add "$net.2/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" link set lo up
    i=$((i + 1))
  done
  echo "127.0.0.1 manager.test" >>/etc/hosts
  # The manager's nodes keep their WireGuard sockets to themselves, as on a
  # machine of their own.
  unshare --mount --propagation private sh -c 'mount -t tmpfs tmpfs /run/wireguard && exec "$@"' sh \
    "$BIN_DM" --state "$ROOT/tools/devmanager/example_state.yaml" --listen "127.0.0.1:$PORT" --tls \
    --host manager.test --ca-out "$WORK/ca.pem" --address-file "$WORK/address" --admin "$WORK/admin.sock" --nodes \
    --work-dir "$WORK/nodes" --log "$WORK/devmanager.log" >"$WORK/devmanager.out" 2>&1 &
  DM_PID=$!
  for _ in $(seq 300); do
    [[ -s $WORK/address ]] && break
    sleep 0.1
  done
  [[ -s $WORK/address ]] || { cat "$WORK/devmanager.out"; return 1; }
  cat "$WORK/ca.pem" >>/etc/ssl/certs/ca-certificates.crt
  "$BIN_DAEMON" >"$WORK/daemon.out" 2>&1 &
  DAEMON_PID=$!
  for _ in $(seq 300); do
    [[ -S /run/kelmarc.sock ]] && "$BIN_CLI" show config >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

world_login() {
  "$BIN_CLI" set config -m "manager.test:$PORT" >/dev/null &&
    KELM_CLI_PASSWORD=demo-password "$BIN_CLI" login username -u demo >/dev/null
}

# Runs a command with the manager's mount namespace, where the node's
# WireGuard socket is.
in_manager_mounts() { nsenter --mount --target "$DM_PID" "$@"; }

# Nanoseconds since the epoch (intervals of a few seconds at most).
now_ns() { date +%s%N; }

# The median of the numbers on standard input.
median() { sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
