// The pieces ping, traceroute and traceroute6 share: the Internet checksum and
// the judges of received ICMP and ICMPv6 datagrams.  Every judge reads only
// inside the LEN bytes it is given, whatever the datagram claims.
#pragma once

#include <cstddef>
#include <cstdint>

// 16-bit ones' complement sum of big-endian words (an odd last byte is the
// high byte of a word), complemented; the value to store big-endian.
uint16_t inet_cksum(const uint8_t* data, size_t len, uint32_t start = 0);
// The sum of the words before complementing, to chain a pseudo-header.
uint32_t inet_sum(const uint8_t* data, size_t len, uint32_t start = 0);
// Byte-order-independent access to big-endian fields.
inline uint16_t get_be16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline void put_be16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// What ping makes of a datagram.
enum ping_kind : int {
    PING_IGNORE = 0, // too short, not ours, or our own request
    PING_ECHO_REPLY = 1, // an answer to one of our requests
    PING_OTHER = 2, // another ICMP message carrying our identifier
};

struct ping_reply {
    int kind;
    int type; // ICMP type
    uint16_t seq;
    bool has_stamp; // the reply quotes our send time
    uint32_t stamp; // low 32 bits of the send time, microseconds
    size_t icmp_len; // bytes of the ICMP message
    int ttl; // IPv4: from the IP header
};

// IPv4: BUF is the whole IP datagram as a raw ICMP socket delivers it.
ping_reply ping4_judge(const uint8_t* buf, size_t len, uint16_t ident, size_t datalen);
// IPv6: BUF is the ICMPv6 message (the kernel strips the IPv6 header).
ping_reply ping6_judge(const uint8_t* buf, size_t len, uint16_t ident, size_t datalen);

// What traceroute makes of a datagram on its ICMP socket.
enum tr_kind : int {
    TR_SHORT = -1, // shorter than its IP header plus 8 bytes
    TR_NONE = 0, // not an answer to the current probe
    TR_TIME_EXCEEDED = 1, // type 11 code 0 quoting the probe
    TR_UNREACH = 2, // type 3 quoting the probe
    TR_ECHO_REPLY = 3, // type 0 answering an ICMP probe
};

struct tr_probe_id {
    uint16_t ident; // UDP source port or ICMP identifier
    uint16_t seq; // ICMP sequence of the current probe
    uint16_t dport; // UDP destination port of the current probe
    bool icmp; // ICMP echo probes (-I)
};

struct tr_answer {
    int kind;
    int type; // ICMP type and code of the datagram (when at least 8 bytes)
    int code;
    int ttl; // TTL of the answer's IP header
    unsigned mtu; // next-hop MTU of a fragmentation-needed answer, else 0
    size_t hlen; // IP header length of the answer
};

tr_answer tr4_judge(const uint8_t* buf, size_t len, const tr_probe_id& probe);

// traceroute6: BUF is the ICMPv6 message; a match needs the quoted IPv6
// header, an optional fragment header, the UDP header and 16 payload bytes
// carrying IDENT and SEQ.  The send time of the payload comes back in SEC and
// USEC.
struct tr6_answer {
    int kind; // TR_NONE, TR_TIME_EXCEEDED or TR_UNREACH
    int type;
    int code;
    uint32_t sec;
    uint32_t usec;
};

tr6_answer tr6_judge(const uint8_t* buf, size_t len, uint32_t ident, uint32_t seq);

// The probe payload of traceroute6 (at least 16 bytes): identifier, sequence
// and send time as 32-bit host-order fields, the rest zero.
constexpr size_t TR6_PAYLOAD_MIN = 16;
void tr6_fill_payload(
    uint8_t* buf, size_t len, uint32_t ident, uint32_t seq, uint32_t sec, uint32_t usec);
