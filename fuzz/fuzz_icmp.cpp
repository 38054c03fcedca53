// libFuzzer target for the judges of received ICMP and ICMPv6 datagrams
// (ping, traceroute, traceroute6).  Input: one control byte, then the
// datagram as received.  Control bits 0-1 pick the judge (ping IPv4, ping
// IPv6, traceroute, traceroute6), bit 2 ICMP probes for traceroute, bits 3-7
// the expected data length in units of 4 bytes.  The first identifier and
// sequence found at the usual offsets are taken as ours, so matches happen.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "diag/icmp_reply.h"

namespace {

uint16_t be16_at(const uint8_t* p, size_t len, size_t at)
{
    return at + 2 <= len ? get_be16(p + at) : 0;
}

uint32_t host32_at(const uint8_t* p, size_t len, size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= len)
        memcpy(&v, p + at, 4);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const unsigned ctl = data[0];
    data++;
    size--;
    // An exact-size copy: any read past the datagram is caught.
    auto* buf = static_cast<uint8_t*>(malloc(size ? size : 1));
    memcpy(buf, data, size);
    const size_t datalen = size_t(ctl >> 3) * 4;
    switch (ctl & 3) {
    case 0: {
        ping_reply r = ping4_judge(buf, size, be16_at(buf, size, 24), datalen);
        if (r.kind == PING_ECHO_REPLY && r.icmp_len > size)
            abort();
        break;
    }
    case 1: {
        ping_reply r = ping6_judge(buf, size, be16_at(buf, size, 4), datalen);
        if (r.kind == PING_ECHO_REPLY && r.icmp_len != size)
            abort();
        break;
    }
    case 2: {
        const bool icmp = (ctl & 4) != 0;
        tr_probe_id probe {be16_at(buf, size, icmp ? 52 : 48), be16_at(buf, size, 54),
            be16_at(buf, size, 50), icmp};
        tr_answer a = tr4_judge(buf, size, probe);
        if (a.kind > TR_NONE && a.hlen + 8 > size)
            abort();
        break;
    }
    default: {
        tr6_answer a = tr6_judge(buf, size, host32_at(buf, size, 56), host32_at(buf, size, 60));
        if (a.kind != TR_NONE && size < 8 + 40 + 8 + TR6_PAYLOAD_MIN)
            abort();
        break;
    }
    }
    uint16_t sum = inet_cksum(buf, size);
    (void)sum;
    free(buf);
    return 0;
}
