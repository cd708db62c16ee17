#!/bin/sh
# Re-captures the ping and traceroute outputs of test/testdata from this machine's tools (iputils
# ping, traceroute 2.1) into the folder given (default test/testdata). Run as root from the
# repository root; after capturing into test/testdata the parser tests need their expected numbers
# updated. Multi-hop paths come from network namespaces:
#   src 10.99.1.1 -- 10.99.1.2 r1 10.99.2.1 -- 10.99.2.2 r2 10.99.3.1 -- 10.99.3.2 dst
# with 10.99.9.0/24 dropped silently by dst, 10.99.8.0/24 unreachable (!H) at r2, and names for
# r1 and dst in the hosts file of src.
set -eu
out=${1:-test/testdata}
mkdir -p "$out/ping" "$out/traceroute"

setup() {
  for n in src r1 r2 dst; do ip netns add kst-$n; ip -n kst-$n link set lo up; done
  ip link add s0 netns kst-src type veth peer name a0 netns kst-r1
  ip link add a1 netns kst-r1 type veth peer name b0 netns kst-r2
  ip link add b1 netns kst-r2 type veth peer name d0 netns kst-dst
  ip -n kst-src addr add 10.99.1.1/24 dev s0
  ip -n kst-r1 addr add 10.99.1.2/24 dev a0
  ip -n kst-r1 addr add 10.99.2.1/24 dev a1
  ip -n kst-r2 addr add 10.99.2.2/24 dev b0
  ip -n kst-r2 addr add 10.99.3.1/24 dev b1
  ip -n kst-dst addr add 10.99.3.2/24 dev d0
  for p in src:s0 r1:a0 r1:a1 r2:b0 r2:b1 dst:d0; do ip -n kst-${p%:*} link set ${p#*:} up; done
  for n in r1 r2 dst; do ip netns exec kst-$n sysctl -qw net.ipv4.ip_forward=1; done
  ip -n kst-src route add default via 10.99.1.2
  ip -n kst-r1 route add default via 10.99.2.2
  ip -n kst-r2 route add 10.99.1.0/24 via 10.99.2.1
  ip -n kst-r2 route add default via 10.99.3.2
  ip -n kst-r2 route add unreachable 10.99.8.0/24
  ip -n kst-dst route add default via 10.99.3.1
  ip -n kst-dst route add blackhole 10.99.9.0/24
  mkdir -p /etc/netns/kst-src
  printf '127.0.0.1 localhost\n10.99.1.2 gw-r1.example.test\n10.99.3.2 dst.example.test\n' \
    > /etc/netns/kst-src/hosts
}

teardown() {
  for n in src r1 r2 dst; do ip netns del kst-$n 2>/dev/null || true; done
  rm -rf /etc/netns/kst-src
  rmdir /etc/netns 2>/dev/null || true
}

in_src() { ip netns exec kst-src "$@"; }

ping -c 4 -W 5 127.0.0.1 > $out/ping/loopback_ipv4.txt 2>&1
ping -c 4 -W 5 ::1 > $out/ping/loopback_ipv6.txt 2>&1
ping -c 2 -W 1 192.0.2.77 > $out/ping/no_reply.txt 2>&1 || true            # silent address
ping -c 2 -W 1 198.51.100.1 > $out/ping/unreachable_errors.txt 2>&1 || true  # ICMP errors
ping -c 1 -W 1 nosuch.invalid > $out/ping/unknown_host.txt 2>&1 || true
traceroute -w 5 -m 30 127.0.0.1 > $out/traceroute/loopback.txt 2>&1
traceroute -w 5 -m 30 ::1 > $out/traceroute/loopback_ipv6.txt 2>&1

trap teardown EXIT
setup
# The third of four replies is dropped by a blackhole route that lives for one second.
in_src ping -c 4 -W 1 10.99.3.2 > $out/ping/partial_loss.txt 2>&1 &
sleep 1.5
ip -n kst-dst route add blackhole 10.99.1.1/32
sleep 1
ip -n kst-dst route del blackhole 10.99.1.1/32
wait
in_src traceroute -w 5 -m 30 10.99.3.2 > $out/traceroute/multihop.txt 2>&1
in_src traceroute -w 1 -m 30 -n 10.99.3.2 > $out/traceroute/numeric.txt 2>&1
# Straight after the traces above, the routers' ICMP rate limits swallow probes, so that hops lose
# replies, some of them only their first ones (the outcome varies from run to run).
in_src traceroute -w 1 -m 30 -n 10.99.3.2 > $out/traceroute/rate_limited.txt 2>&1
in_src traceroute -w 1 -m 5 10.99.9.9 > $out/traceroute/unanswered_hops.txt 2>&1
in_src traceroute -w 1 -m 5 10.99.8.8 > $out/traceroute/host_unreachable.txt 2>&1
