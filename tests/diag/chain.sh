# The namespace chain of the diagnostics tests, sourced by bash inside the
# private network, mount and pid namespaces the test made (the client side):
#
#   client c0 198.51.100.1 2001:db8:1::1
#     == r0 198.51.100.2 2001:db8:1::2 [pR] r1 192.0.2.1 2001:db8:3::1
#     == s0 192.0.2.2 2001:db8:3::2 [pS] s1 203.0.113.1 2001:db8:2::1
#     == b0 203.0.113.2 2001:db8:2::2 [pB]
#
# pR and pS forward; the routers and the server answer without rate limits.
# The client gets a private /var and a private /etc/hosts and resolv.conf, so
# no name lookup can leave it.  IN NS CMD runs CMD in a router or the server.
set -eu
T=$1
ip link set lo up
mount -t tmpfs obdiag "$T"
mkdir -p /run/netns "$T/etc" "$T/var"
mount -t tmpfs obnetns /run/netns
mount --bind "$T/var" /var
printf '127.0.0.1 localhost\n::1 localhost\n' > "$T/etc/hosts"
echo 'nameserver 127.0.0.1' > "$T/etc/resolv.conf"
mount --bind "$T/etc/hosts" /etc/hosts
mount --bind "$T/etc/resolv.conf" /etc/resolv.conf

IN() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
for ns in pR pS pB; do
    ip netns add $ns
    IN $ns ip link set lo up
    IN $ns sysctl -qw net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0
done
ip link add c0 type veth peer name r0 netns pR
ip netns exec pR ip link add r1 type veth peer name s0 netns pS
ip netns exec pS ip link add s1 type veth peer name b0 netns pB

ip addr add 198.51.100.1/24 dev c0
ip -6 addr add 2001:db8:1::1/64 dev c0 nodad
ip link set c0 up
ip route add default via 198.51.100.2
ip -6 route add default via 2001:db8:1::2

IN pR ip addr add 198.51.100.2/24 dev r0
IN pR ip -6 addr add 2001:db8:1::2/64 dev r0 nodad
IN pR ip addr add 192.0.2.1/24 dev r1
IN pR ip -6 addr add 2001:db8:3::1/64 dev r1 nodad
IN pR ip link set r0 up
IN pR ip link set r1 up
IN pR ip route add default via 192.0.2.2
IN pR ip -6 route add default via 2001:db8:3::2

IN pS ip addr add 192.0.2.2/24 dev s0
IN pS ip -6 addr add 2001:db8:3::2/64 dev s0 nodad
IN pS ip addr add 203.0.113.1/24 dev s1
IN pS ip -6 addr add 2001:db8:2::1/64 dev s1 nodad
IN pS ip link set s0 up
IN pS ip link set s1 up
IN pS ip route add 198.51.100.0/24 via 192.0.2.1
IN pS ip -6 route add 2001:db8:1::/64 via 2001:db8:3::1

IN pB ip addr add 203.0.113.2/24 dev b0
IN pB ip -6 addr add 2001:db8:2::2/64 dev b0 nodad
IN pB ip link set b0 up
IN pB ip route add default via 203.0.113.1
IN pB ip -6 route add default via 2001:db8:2::1

for ns in pR pS; do
    IN $ns sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
done

# dnsmasq on the client's loopback: names of the chain, NXDOMAIN for the rest.
start_dns() {
    printf '%s\n' '203.0.113.2 server.test' '2001:db8:2::2 server.test' \
        '198.51.100.2 router.test' '203.0.113.2 multi.test' '203.0.113.1 multi.test' \
        '2001:db8:2::2 server6.test' > "$T/dnshosts"
    dnsmasq --keep-in-foreground --conf-file=/dev/null --user=root --pid-file="$T/dnsmasq.pid" \
        --no-resolv --no-hosts --addn-hosts="$T/dnshosts" \
        --listen-address=127.0.0.1 --listen-address=::1 --bind-interfaces \
        --address=/nosuch.test/ --log-facility="$T/dns.log" &
    for _ in $(seq 200); do
        if ss -Hlun | grep -q "127.0.0.1:53 " && ss -Hlun | grep -q "\[::1\]:53 "; then
            return 0
        fi
        sleep 0.05
    done
    echo "dnsmasq did not come up" >&2
    return 1
}
set +e
