#!/usr/bin/env bash
# isolated.sh WORK COMMAND [ARG...]
#
# Runs COMMAND in a network namespace of its own with loopback only (and an
# interface that leads nowhere, so that the machine has addresses), whose
# only name server is testing/fakes/dns_fake.py (ip netns exec puts
# /etc/netns/<name>/resolv.conf in place of /etc/resolv.conf): every name
# looked up past /etc/hosts is answered NXDOMAIN at once and recorded in
# WORK/lookups.txt, with the asking process and its ancestors in
# WORK/who.jsonl (tools/check-lookups.py names the test that asked). The
# tests that make namespaces of their own make them in here.
#
# Exits with COMMAND's status; 3 when the namespace or its name server could
# not be set up. Where no namespace can be made at all (not root, no
# iproute2) COMMAND runs as it is, and the script says so.
set -uo pipefail
work=$1
shift
src=$(cd "$(dirname "$0")/../.." && pwd)

if [ -z "${LIRRA_ISOLATED_NETNS:-}" ]; then
  mkdir -p "$work"
  rm -f "$work/lookups.txt" "$work/who.jsonl" "$work/dns.out"
  if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
    echo "isolated: not root or no iproute2: running without a network namespace" >&2
    "$@"
    exit $?
  fi
  # Namespaces of earlier runs whose shell is gone (a killed run) go first.
  for old in $(ip netns list | awk '$1 ~ /^lirra-isolated-[0-9]+$/ {print $1}'); do
    kill -0 "${old#lirra-isolated-}" 2>/dev/null && continue
    for pid in $(ip netns pids "$old" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$old" 2>/dev/null
    rm -rf "/etc/netns/$old"
  done
  ns=lirra-isolated-$$
  if ! ip netns add "$ns"; then
    echo "isolated: no network namespace could be made" >&2
    exit 3
  fi
  cleanup() {
    # Whatever a test left running in there goes with the namespace.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  }
  trap cleanup EXIT
  trap 'exit 143' TERM
  trap 'exit 130' INT
  ip -n "$ns" link set lo up || { echo "isolated: loopback up failed" >&2; exit 3; }
  # A machine has a network: an interface with an IPv4 and an IPv6 address
  # and default routes (lookups with AI_ADDRCONFIG, source address choice
  # and sorting behave as they do there). It goes nowhere: its other end,
  # in here too, has no address and forwards nothing.
  if ! { ip -n "$ns" link add lirra-net type veth peer name lirra-nowhere &&
    ip -n "$ns" link set lirra-net up && ip -n "$ns" link set lirra-nowhere up &&
    ip -n "$ns" addr add 192.0.2.1/30 dev lirra-net &&
    ip -n "$ns" route add default via 192.0.2.2 dev lirra-net &&
    ip -n "$ns" -6 addr add 2001:db8:ff::1/64 dev lirra-net nodad &&
    ip -n "$ns" -6 route add default via 2001:db8:ff::2 dev lirra-net; }; then
    echo "isolated: the namespace's network interface could not be made" >&2
    exit 3
  fi
  mkdir -p "/etc/netns/$ns"
  echo "nameserver 127.0.0.1" >"/etc/netns/$ns/resolv.conf"
  LIRRA_ISOLATED_NETNS=$ns ip netns exec "$ns" bash "$0" "$work" "$@"
  exit $?
fi

python3 -B "$src/testing/fakes/dns_fake.py" --log "$work/lookups.txt" --who "$work/who.jsonl" \
  >"$work/dns.out" 2>&1 </dev/null &
dns=$!
trap 'kill "$dns" 2>/dev/null; wait "$dns" 2>/dev/null' EXIT
for _ in $(seq 100); do grep -q LISTENING "$work/dns.out" 2>/dev/null && break; sleep 0.05; done
grep -q LISTENING "$work/dns.out" || { echo "isolated: the recording name server did not start" >&2; exit 3; }
# A lookup in here reaches it, and nothing else answers.
if getent hosts lirra-isolated-probe.invalid >/dev/null; then
  echo "isolated: a name outside /etc/hosts resolved" >&2
  exit 3
fi
if ! grep -q ' lirra-isolated-probe.invalid$' "$work/lookups.txt"; then
  echo "isolated: the name server does not hear the namespace's lookups" >&2
  exit 3
fi
: >"$work/lookups.txt"
: >"$work/who.jsonl"
echo "isolated: network namespace $LIRRA_ISOLATED_NETNS (loopback only, names recorded in $work)"
"$@"
