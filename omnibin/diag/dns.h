// The system's own DNS client: name-to-address lookups sent only to the
// gateway's DNS service on the loopback addresses (UDP port 53).
#pragma once

#include <cstddef>
#include <cstdint>
#include <netdb.h>

constexpr int DNS_TYPE_A = 1;
constexpr int DNS_TYPE_AAAA = 28;
constexpr size_t DNS_PACKET_MAX = 512; // query and reply: one UDP datagram
constexpr size_t DNS_QNAME_MAX = 496; // encoded question name, zero byte included
constexpr size_t DNS_OWNER_MAX = 256; // decoded owner name, NUL included
constexpr int DNS_MAX_EXTRA = 7; // addresses kept after the first one
constexpr size_t DNS_WORK_BUFSIZE = 472; // static work buffer of the host entry

// Results of the lookup workers (errno values).
constexpr int DNS_OK = 0;
constexpr int DNS_NO_ANSWER = 2; // ENOENT
constexpr int DNS_REFUSED = 22; // EINVAL: null name, wrong family, IPv6 switched off
constexpr int DNS_NO_ROOM = 34; // ERANGE: the caller's buffer is too small

// The first answer record of the question's type and the addresses after it.
struct dns_answer {
    char name[DNS_OWNER_MAX]; // owner name, dotted, no trailing dot
    uint16_t type; // the question type once a record matched, else 0
    uint16_t rclass;
    uint32_t ttl;
    uint16_t rdlength;
    const unsigned char* data; // record data inside the reply buffer
    size_t data_offset;
    unsigned char* extra; // caller's area for further addresses
    size_t extra_size;
    int extra_count;
};

// Writes the query for NAME into OUT (at least DNS_PACKET_MAX bytes); returns
// its length, or -1 for a name that cannot be encoded (a label of more than
// 63 bytes, an empty label, more than DNS_QNAME_MAX bytes encoded).
int dns_encode_query(unsigned char* out, const char* name, uint16_t id, int qtype);

// Checks and walks a reply of LEN bytes to the query ID of type QTYPE, filling
// ANSWER (its extra area set by the caller).  0 when the reply is accepted
// (ANSWER->type is 0 when no record matched), -1 when it is rejected.  Every
// read stays inside the LEN bytes.
int dns_parse_reply(
    const unsigned char* reply, size_t len, uint16_t id, int qtype, dns_answer* answer);

// Sends the query (2 attempts on the first server, 2 on the second, 2 s each)
// and returns the length of the accepted reply, or -1.  The reply buffer goes
// to *REPLY_OUT (the caller frees it) when REPLY_OUT is not null.
int dns_exchange(const char* name, int qtype, unsigned char** reply_out, dns_answer* answer,
    const char* source_address);

int lookup_ipv4_host(const char* name, hostent* result, char* buf, size_t buflen,
    hostent** result_out, const char* source_address);
int lookup_ipv6_host(const char* name, hostent* result, char* buf, size_t buflen,
    hostent** result_out, const char* source_address);

// FAMILY 2 (IPv4) or 10 (IPv6).  The result lives in static storage that the
// next call overwrites; null on any failure, which is never reported.
hostent* ZPL_GPL_Gethostbyname(const char* name, int family, const char* source_address);
