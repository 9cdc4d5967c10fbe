#!/usr/bin/env bash
# A home router in network namespaces for the gateway port-mapping tests.
#
#   upnp_router.sh up <tag> <net> <dir>   lmu-lan-<tag> (10.231.<net>.2) and
#       lmu-gw-<tag> (10.231.<net>.1 on the LAN side, 11.22.33.44 on its WAN
#       side) joined by a veth pair; miniupnpd runs in the router namespace
#       with its configuration, pid and lease files in <dir>.
#   upnp_router.sh up <tag> <net> <dir> outside   the same, and the router
#       routes: lmu-out-<tag> is the internet beyond its WAN side
#       (11.22.33.1 and 11.22.33.2), the LAN goes out masqueraded (port-
#       preserving), and from outside only answers and what miniupnpd maps
#       come in.
#   upnp_router.sh down <tag> <dir>       stops the daemon, removes the
#       namespaces (and their interfaces).
#
# <tag> ends in the test process's pid: "up" first removes what a test
# process that is no longer alive left behind. Every wait is bounded.
set -u

down() {
  local tag=$1 dir=${2:-}
  if [ -n "$dir" ] && [ -f "$dir/daemon.pid" ]; then
    kill "$(cat "$dir/daemon.pid")" 2>/dev/null; rm -f "$dir/daemon.pid" "$dir/miniupnpd.pid"
  fi
  # Whatever still runs in the router namespace goes with it.
  for pid in $(ip netns pids "lmu-gw-$tag" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  for ns in "lmu-out-$tag" "lmu-lan-$tag"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  done
  ip netns del "lmu-gw-$tag" 2>/dev/null
  ip netns del "lmu-lan-$tag" 2>/dev/null
  ip netns del "lmu-out-$tag" 2>/dev/null
  return 0
}

up() {
  local tag=$1 net=$2 dir=$3 outside=${4:-}
  for ns in $(ip netns list | awk '/^lmu-gw-/{print $1}'); do
    local old=${ns#lmu-gw-}
    kill -0 "${old##*-}" 2>/dev/null || down "$old"
  done
  down "$tag" "$dir"
  local gw=lmu-gw-$tag lan=lmu-lan-$tag
  set -e
  ip netns add "$gw"
  ip netns add "$lan"
  ip -n "$gw" link add lmu-lan type veth peer name lmu-cli netns "$lan"
  ip -n "$gw" link add wan0 type veth peer name wan1
  ip -n "$gw" addr add "10.231.$net.1/24" dev lmu-lan
  ip -n "$gw" addr add 11.22.33.44/24 dev wan0
  ip -n "$lan" addr add "10.231.$net.2/24" dev lmu-cli
  for l in lo lmu-lan wan0 wan1; do ip -n "$gw" link set "$l" up; done
  for l in lo lmu-cli; do ip -n "$lan" link set "$l" up; done
  ip -n "$lan" route add default via "10.231.$net.1"
  local routing=""
  if [ "$outside" = outside ]; then
    local out=lmu-out-$tag
    ip netns add "$out"
    ip -n "$gw" link set wan1 netns "$out"
    ip -n "$out" addr add 11.22.33.1/24 dev wan1
    ip -n "$out" addr add 11.22.33.2/24 dev wan1
    for l in lo wan1; do ip -n "$out" link set "$l" up; done
    ip netns exec "$gw" sysctl -qw net.ipv4.ip_forward=1
    routing="ct state established,related accept; iifname lmu-lan oifname wan0 accept;"
  fi
  ip netns exec "$gw" nft -f - <<NFT
table inet miniupnpd {
  chain forward { type filter hook forward priority 0; policy drop; $routing jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; ${routing:+oifname wan0 masquerade;} }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
NFT
  cat > "$dir/miniupnpd.conf" <<CONF
ext_ifname=wan0
listening_ip=lmu-lan
http_port=5000
enable_natpmp=no
enable_upnp=yes
secure_mode=no
system_uptime=yes
lease_file=$dir/leases
upnp_table_name=miniupnpd
upnp_nat_table_name=miniupnpd
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
allow 1024-65535 10.231.$net.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  : > "$dir/leases"
  set +e
  ip netns exec "$gw" miniupnpd -d -4 -f "$dir/miniupnpd.conf" -P "$dir/miniupnpd.pid" \
    > "$dir/miniupnpd.log" 2>&1 &
  echo $! > "$dir/daemon.pid"
  for _ in $(seq 50); do
    if ip netns exec "$gw" ss -Hltn 'sport = :5000' | grep -q LISTEN; then return 0; fi
    sleep 0.1
  done
  echo "miniupnpd did not start:" >&2
  cat "$dir/miniupnpd.log" >&2
  return 1
}

case "${1:-}" in
  up) up "$2" "$3" "$4" "${5:-}" ;;
  down) down "$2" "${3:-}" ;;
  *)
    echo "usage: $0 up <tag> <net> <dir> [outside] | down <tag> [dir]" >&2
    exit 2
    ;;
esac
