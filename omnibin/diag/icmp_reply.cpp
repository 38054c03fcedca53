// Internet checksum and the judges of received ICMP / ICMPv6 datagrams.
#include "icmp_reply.h"

#include <cstring>

namespace {

// Works on bytes alone, with no I/O and no shared state: a judge takes a received datagram and the
// identity of the probe sent, and returns a result by value. The result starts with a kind that
// means no match, which changes only after the length and identity checks pass, so an early return
// is a rejection. Both ping judges end in judge_echo, while the tr judges mostly look for the
// probe quoted inside an ICMP error. tr6_fill_payload writes the fields that tr6_judge later
// compares.
constexpr int ICMP_ECHOREPLY_TYPE = 0;
constexpr int ICMP_UNREACH_TYPE = 3;
constexpr int ICMP_UNREACH_NEEDFRAG_CODE = 4;
constexpr int ICMP_ECHO_TYPE = 8;
constexpr int ICMP_TIMXCEED_TYPE = 11;
constexpr int ICMP_TIMXCEED_INTRANS_CODE = 0;
constexpr int ICMP6_DST_UNREACH_TYPE = 1;
constexpr int ICMP6_TIME_EXCEEDED_TYPE = 3;
constexpr int ICMP6_ECHO_REQUEST_TYPE = 128;
constexpr int ICMP6_ECHO_REPLY_TYPE = 129;
constexpr int IPPROTO_ICMP_NUM = 1;
constexpr int IPPROTO_UDP_NUM = 17;
constexpr int IPPROTO_FRAGMENT_NUM = 44;
constexpr size_t ICMP_HDR = 8;
constexpr size_t IP_HDR_MIN = 20;
constexpr size_t IP6_HDR = 40;
constexpr size_t IP6_FRAG_HDR = 8;
constexpr size_t UDP_HDR = 8;
constexpr size_t PING_STAMP_END = 12; // ICMP header and the 4-byte send time

// The IP header length of an IPv4 datagram, 0 when it does not fit in LEN.
size_t ip_header_len(const uint8_t* buf, size_t len)
{
    if (len < IP_HDR_MIN)
        return 0;
    // The low nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
    size_t hlen = size_t(buf[0] & 0x0F) * 4;
    if (hlen < IP_HDR_MIN || hlen > len)
        return 0;
    return hlen;
}

// Host byte order, matching how tr6_fill_payload stores its fields; memcpy because p may be
// unaligned.
uint32_t get_host32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

// Returns the unfolded sum so that calls can be chained through sum. An odd last byte counts as
// the high half of a word, so every chained piece but the last needs an even length.
uint32_t inet_sum(const uint8_t* data, size_t len, uint32_t sum)
{
    while (len > 1) {
        sum += get_be16(data);
        data += 2;
        len -= 2;
    }
    if (len)
        sum += uint32_t(data[0]) << 8;
    return sum;
}

uint16_t inet_cksum(const uint8_t* data, size_t len, uint32_t start)
{
    uint32_t sum = inet_sum(data, len, start);
    // One pass may carry again: 0x1FFFF folds to 0x10000, then to 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// The ICMP message of ICMP_LEN bytes (at least the header) of either family.
static void judge_echo(ping_reply& r, const uint8_t* icmp, size_t icmp_len, uint16_t ident,
    int request_type, int reply_type)
{
    if (get_be16(icmp + 4) != ident)
        return;
    r.type = icmp[0];
    r.icmp_len = icmp_len;
    // Our own request seen coming back, as on loopback: type and length are filled in, but the
    // kind stays as the caller set it.
    if (r.type == request_type)
        return;
    if (r.type != reply_type) {
        r.kind = PING_OTHER;
        return;
    }
    r.kind = PING_ECHO_REPLY;
    r.seq = get_be16(icmp + 6);
    // A payload under 4 bytes has no room for the send time, so stamp is left at zero.
    r.has_stamp = icmp_len >= PING_STAMP_END;
    if (r.has_stamp)
        r.stamp = get_host32(icmp + ICMP_HDR);
}

ping_reply ping4_judge(const uint8_t* buf, size_t len, uint16_t ident, size_t datalen)
{
    ping_reply r {};
    r.kind = PING_IGNORE;
    if (len < datalen + ICMP_HDR)
        return r;
    size_t hlen = ip_header_len(buf, len);
    if (!hlen || hlen + ICMP_HDR > len)
        return r;
    r.ttl = buf[8];
    judge_echo(r, buf + hlen, len - hlen, ident, ICMP_ECHO_TYPE, ICMP_ECHOREPLY_TYPE);
    return r;
}

ping_reply ping6_judge(const uint8_t* buf, size_t len, uint16_t ident, size_t datalen)
{
    ping_reply r {};
    r.kind = PING_IGNORE;
    r.ttl = -1;
    // The second test matters only when a huge datalen makes the addition wrap.
    if (len < datalen + ICMP_HDR || len < ICMP_HDR)
        return r;
    judge_echo(r, buf, len, ident, ICMP6_ECHO_REQUEST_TYPE, ICMP6_ECHO_REPLY_TYPE);
    return r;
}

tr_answer tr4_judge(const uint8_t* buf, size_t len, const tr_probe_id& probe)
{
    tr_answer a {};
    a.kind = TR_SHORT;
    size_t hlen = ip_header_len(buf, len);
    // With an unusable IP header, hlen reports the whole length instead.
    a.hlen = hlen ? hlen : len;
    if (!hlen || len < hlen + ICMP_HDR)
        return a;
    a.kind = TR_NONE;
    a.ttl = buf[8];
    const uint8_t* icmp = buf + hlen;
    a.type = icmp[0];
    a.code = icmp[1];
    bool time_exceeded = a.type == ICMP_TIMXCEED_TYPE && a.code == ICMP_TIMXCEED_INTRANS_CODE;
    bool unreach = a.type == ICMP_UNREACH_TYPE;
    if (!time_exceeded && !unreach && !(probe.icmp && a.type == ICMP_ECHOREPLY_TYPE))
        return a;
    // Filled in before the quoted probe is matched, so mtu can be set while the kind is still
    // TR_NONE.
    if (unreach && a.code == ICMP_UNREACH_NEEDFRAG_CODE)
        a.mtu = get_be16(icmp + 6);
    // Only ICMP probes get here with an echo reply; it quotes nothing, so its own ident and seq
    // are compared.
    if (a.type == ICMP_ECHOREPLY_TYPE) {
        if (get_be16(icmp + 4) == probe.ident && get_be16(icmp + 6) == probe.seq)
            a.kind = TR_ECHO_REPLY;
        return a;
    }
    // The quoted probe: its own IP header, then 8 bytes of its payload.
    const uint8_t* inner = icmp + ICMP_HDR;
    size_t inner_len = len - hlen - ICMP_HDR;
    size_t ihlen = ip_header_len(inner, inner_len);
    if (!ihlen || inner_len < ihlen + 8)
        return a;
    const uint8_t* l4 = inner + ihlen;
    bool ours;
    // In UDP mode probe.ident is compared with the quoted source port.
    if (probe.icmp)
        ours = inner[9] == IPPROTO_ICMP_NUM && get_be16(l4 + 4) == probe.ident &&
            get_be16(l4 + 6) == probe.seq;
    else
        ours = inner[9] == IPPROTO_UDP_NUM && get_be16(l4) == probe.ident &&
            get_be16(l4 + 2) == probe.dport;
    if (ours)
        a.kind = time_exceeded ? TR_TIME_EXCEEDED : TR_UNREACH;
    return a;
}

tr6_answer tr6_judge(const uint8_t* buf, size_t len, uint32_t ident, uint32_t seq)
{
    tr6_answer a {};
    a.kind = TR_NONE;
    a.type = -1;
    if (len < ICMP_HDR)
        return a;
    a.type = buf[0];
    a.code = buf[1];
    bool time_exceeded = a.type == ICMP6_TIME_EXCEEDED_TYPE && a.code == 0;
    if (!time_exceeded && a.type != ICMP6_DST_UNREACH_TYPE)
        return a;
    size_t off = ICMP_HDR;
    if (len < off + IP6_HDR)
        return a;
    int next = buf[off + 6];
    off += IP6_HDR;
    // A fragment header moves the UDP header from offset 48 to 56; its first byte names the
    // protocol that follows.
    if (next == IPPROTO_FRAGMENT_NUM) {
        if (len < off + IP6_FRAG_HDR)
            return a;
        next = buf[off];
        off += IP6_FRAG_HDR;
    }
    if (next != IPPROTO_UDP_NUM)
        return a;
    off += UDP_HDR;
    if (len < off + TR6_PAYLOAD_MIN)
        return a;
    if (get_host32(buf + off) != ident || get_host32(buf + off + 4) != seq)
        return a;
    a.sec = get_host32(buf + off + 8);
    a.usec = get_host32(buf + off + 12);
    a.kind = time_exceeded ? TR_TIME_EXCEEDED : TR_UNREACH;
    return a;
}

// Needs len of at least 16, since the four fields are copied whatever len says.
void tr6_fill_payload(
    uint8_t* buf, size_t len, uint32_t ident, uint32_t seq, uint32_t sec, uint32_t usec)
{
    memset(buf, 0, len);
    const uint32_t fields[4] = {ident, seq, sec, usec};
    memcpy(buf, fields, sizeof fields);
}
