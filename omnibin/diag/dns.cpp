// DNS client of the diagnostics and transfer applets: one A or AAAA question to
// the local DNS service on 127.0.0.1 / ::1, a strictly bounded reply walk, and
// a host entry in static storage.
#include "dns.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ob_xfuncs.h"
#include "sockaddr.h"

namespace {

constexpr int DNS_PORT = 53;
constexpr int ATTEMPT_WAIT_MS = 2000;
constexpr int ATTEMPTS_PER_SERVER = 2;
// A name never needs more compression pointers than it has labels.
constexpr int MAX_POINTER_HOPS = 128;

constexpr char ipv6_switch_kernel[] = "/proc/sys/net/ipv6/conf/all/enable";
constexpr char ipv6_switch_config[] = "/var/dns/ipv6";

inline unsigned get16(const unsigned char* p)
{
    return (unsigned(p[0]) << 8) | p[1];
}

inline uint32_t get32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline void put16(unsigned char* p, unsigned v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// Steps over the name at *POS without following pointers (question section).
bool skip_name(const unsigned char* msg, size_t len, size_t* pos)
{
    size_t p = *pos;
    for (;;) {
        if (p >= len)
            return false;
        unsigned c = msg[p];
        if ((c & 0xC0) == 0xC0) {
            if (p + 2 > len)
                return false;
            *pos = p + 2;
            return true;
        }
        if (c & 0xC0) // extended and reserved label types
            return false;
        if (c == 0) {
            *pos = p + 1;
            return true;
        }
        p += 1 + c;
    }
}

// Decodes the name at *POS into OUT (DNS_OWNER_MAX bytes) and moves *POS past
// the name as it stands in the record.  Pointers must point backwards from the
// place they stand, so a chain of pointers always ends; a loop through labels
// makes the name grow until it is too long, and the hops are counted too.
bool decode_name(const unsigned char* msg, size_t len, size_t* pos, char* out)
{
    size_t p = *pos;
    size_t end = 0;
    size_t o = 0;
    int hops = 0;
    for (;;) {
        if (p >= len)
            return false;
        unsigned c = msg[p];
        if ((c & 0xC0) == 0xC0) {
            if (p + 2 > len)
                return false;
            size_t target = (size_t(c & 0x3F) << 8) | msg[p + 1];
            if (end == 0)
                end = p + 2;
            if (target >= p || ++hops > MAX_POINTER_HOPS)
                return false;
            p = target;
            continue;
        }
        if (c & 0xC0)
            return false;
        if (c == 0) {
            if (end == 0)
                end = p + 1;
            break;
        }
        if (p + 1 + c > len)
            return false;
        size_t need = (o ? 1 : 0) + c;
        if (o + need >= DNS_OWNER_MAX) // the text and its NUL must fit
            return false;
        if (o)
            out[o++] = '.';
        memcpy(out + o, msg + p + 1, c);
        o += c;
        p += 1 + c;
    }
    out[o] = '\0';
    *pos = end;
    return true;
}

// An IPv6 switch file blocks lookups unless it holds the value 1; a file that
// cannot be opened does not block.
bool ipv6_switch_allows(const char* path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    char line[33];
    ssize_t n = safe_read(fd, line, 32);
    close(fd);
    line[n > 0 ? n : 0] = '\0';
    line[strcspn(line, "\n")] = '\0';
    return strtol(line, nullptr, 10) == 1;
}

// Waits until FD is readable (or has an error pending) for at most MS.
bool wait_readable(int fd, int ms)
{
    uint64_t deadline = monotonic_us() + uint64_t(ms) * 1000;
    for (;;) {
        pollfd pfd {fd, POLLIN, 0};
        int r = poll(&pfd, 1, ms);
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
        uint64_t now = monotonic_us();
        if (now >= deadline)
            return false;
        ms = int((deadline - now + 999) / 1000);
    }
}

union any_sockaddr {
    sockaddr sa;
    sockaddr_in sin;
    sockaddr_in6 sin6;
};

socklen_t loopback_server(any_sockaddr* sa, int family)
{
    memset(sa, 0, sizeof *sa);
    if (family == AF_INET6) {
        sa->sin6.sin6_family = AF_INET6;
        sa->sin6.sin6_port = htons(DNS_PORT);
        // the loopback address built here: the C library's in6addr_loopback
        // would cost a copy relocation at every start of omnibin
        sa->sin6.sin6_addr.s6_addr[15] = 1;
        return sizeof(sockaddr_in6);
    }
    sa->sin.sin_family = AF_INET;
    sa->sin.sin_port = htons(DNS_PORT);
    sa->sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof(sockaddr_in);
}

// The source address in FAMILY, port 0; the wildcard when it does not parse there.
socklen_t source_sockaddr(any_sockaddr* sa, int family, const char* source)
{
    memset(sa, 0, sizeof *sa);
    if (family == AF_INET6) {
        sa->sin6.sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, source, &sa->sin6.sin6_addr) != 1)
            memset(&sa->sin6.sin6_addr, 0, sizeof sa->sin6.sin6_addr); // the wildcard
        return sizeof(sockaddr_in6);
    }
    sa->sin.sin_family = AF_INET;
    if (inet_pton(AF_INET, source, &sa->sin.sin_addr) != 1)
        sa->sin.sin_addr.s_addr = htonl(INADDR_ANY);
    return sizeof(sockaddr_in);
}

// Layout of the work buffer, derived from the pointer size: the address
// pointers (first match, extras, null), the alias pointers, the addresses,
// then the name area.
constexpr size_t ADDR_SLOTS = 1 + DNS_MAX_EXTRA;
constexpr size_t alias_slots(int family)
{
    return family == AF_INET ? 8 : 1;
}
constexpr size_t fixed_size(int family)
{
    return (ADDR_SLOTS + 1 + alias_slots(family)) * sizeof(char*) +
        ADDR_SLOTS * (family == AF_INET ? 4 : 16);
}
static_assert(fixed_size(AF_INET) + DNS_OWNER_MAX <= DNS_WORK_BUFSIZE, "IPv4 host entry fits");
static_assert(fixed_size(AF_INET6) + DNS_OWNER_MAX <= DNS_WORK_BUFSIZE, "IPv6 host entry fits");

int lookup_host(int family, const char* name, hostent* result, char* buf, size_t buflen,
    hostent** result_out, const char* source_address)
{
    *result_out = nullptr;
    if (!name || (family != AF_INET && family != AF_INET6))
        return DNS_REFUSED;
    if (family == AF_INET6 &&
        (!ipv6_switch_allows(ipv6_switch_kernel) || !ipv6_switch_allows(ipv6_switch_config)))
        return DNS_REFUSED;

    // Carve the buffer (aligned for the pointer lists).
    size_t skew = reinterpret_cast<uintptr_t>(buf) % alignof(char*);
    if (skew) {
        size_t pad = alignof(char*) - skew;
        if (buflen < pad)
            return DNS_NO_ROOM;
        buf += pad;
        buflen -= pad;
    }
    if (buflen < fixed_size(family) + DNS_OWNER_MAX)
        return DNS_NO_ROOM;
    const size_t addrlen = family == AF_INET ? 4 : 16;
    char** addr_list = reinterpret_cast<char**>(buf);
    char** aliases = addr_list + ADDR_SLOTS + 1;
    char* addrs = reinterpret_cast<char*>(aliases + alias_slots(family));
    char* name_area = addrs + ADDR_SLOTS * addrlen;
    size_t name_size = buflen - fixed_size(family);

    // The name as given, cut to the area (a literal's h_name).
    size_t n = strnlen(name, name_size - 1);
    memcpy(name_area, name, n);
    name_area[n] = '\0';

    int count = 1;
    bool literal = family == AF_INET ? inet_aton(name, reinterpret_cast<in_addr*>(addrs)) != 0
                                     : inet_pton(AF_INET6, name, addrs) == 1;
    if (!literal) {
        unsigned char extra[DNS_MAX_EXTRA * 16];
        dns_answer answer;
        answer.extra = extra;
        answer.extra_size = DNS_MAX_EXTRA * addrlen;
        int qtype = family == AF_INET ? DNS_TYPE_A : DNS_TYPE_AAAA;
        unsigned char* reply = nullptr;
        if (dns_exchange(name, qtype, &reply, &answer, source_address) < 0)
            return DNS_NO_ANSWER;
        // No record of the asked type: nothing of the reply is used.
        if (answer.type != qtype || answer.rdlength != addrlen) {
            free(reply);
            return DNS_NO_ANSWER;
        }
        memcpy(addrs, answer.data, addrlen);
        memcpy(addrs + addrlen, extra, size_t(answer.extra_count) * addrlen);
        count += answer.extra_count;
        free(reply);
        n = strnlen(answer.name, name_size - 1);
        memcpy(name_area, answer.name, n);
        name_area[n] = '\0';
    }

    for (int i = 0; i < count; i++)
        addr_list[i] = addrs + size_t(i) * addrlen;
    addr_list[count] = nullptr;
    aliases[0] = nullptr;
    if (family == AF_INET) {
        aliases[0] = name_area;
        aliases[1] = nullptr;
    }
    result->h_name = name_area;
    result->h_aliases = aliases;
    result->h_addrtype = family;
    result->h_length = int(addrlen);
    result->h_addr_list = addr_list;
    *result_out = result;
    return DNS_OK;
}

} // namespace

int dns_encode_query(unsigned char* out, const char* name, uint16_t id, int qtype)
{
    memset(out, 0, DNS_PACKET_MAX);
    put16(out, id);
    put16(out + 2, 0x0100); // recursion desired
    put16(out + 4, 1);
    size_t p = 12;
    const char* s = name;
    if (strcmp(s, ".") == 0)
        s = "";
    while (*s) {
        const char* dot = strchr(s, '.');
        size_t l = dot ? size_t(dot - s) : strlen(s);
        if (l == 0 || l > 63)
            return -1;
        if ((p - 12) + 1 + l + 1 > DNS_QNAME_MAX)
            return -1;
        out[p++] = static_cast<unsigned char>(l);
        memcpy(out + p, s, l);
        p += l;
        if (!dot)
            break;
        s = dot + 1;
    }
    out[p++] = 0;
    put16(out + p, unsigned(qtype));
    put16(out + p + 2, 1);
    return int(p + 4);
}

int dns_parse_reply(
    const unsigned char* msg, size_t len, uint16_t id, int qtype, dns_answer* answer)
{
    answer->name[0] = '\0';
    answer->type = 0;
    answer->rclass = 0;
    answer->ttl = 0;
    answer->rdlength = 0;
    answer->data = nullptr;
    answer->data_offset = 0;
    answer->extra_count = 0;

    if (len < 12 || get16(msg) != id)
        return -1;
    if (!(msg[2] & 0x80) || (msg[3] & 0x0F)) // not a response, or an error code
        return -1;
    unsigned qdcount = get16(msg + 4);
    unsigned ancount = get16(msg + 6);
    if (ancount == 0)
        return -1;

    size_t pos = 12;
    for (unsigned i = 0; i < qdcount; i++) {
        if (!skip_name(msg, len, &pos) || pos + 4 > len)
            return -1;
        pos += 4;
    }

    const size_t want = qtype == DNS_TYPE_A ? 4 : 16;
    char owner[DNS_OWNER_MAX];
    for (unsigned i = 0; i < ancount; i++) {
        if (!decode_name(msg, len, &pos, owner) || pos + 10 > len)
            return -1;
        unsigned type = get16(msg + pos);
        unsigned rclass = get16(msg + pos + 2);
        uint32_t ttl = get32(msg + pos + 4);
        unsigned rdlength = get16(msg + pos + 8);
        pos += 10;
        if (rdlength > len - pos)
            return -1;
        size_t data_offset = pos;
        pos += rdlength;
        if (type != unsigned(qtype))
            continue;
        if (answer->type == 0) {
            // An address record of the wrong size is a malformed reply.
            if (rdlength != want)
                return -1;
            memcpy(answer->name, owner, sizeof owner);
            answer->type = static_cast<uint16_t>(type);
            answer->rclass = static_cast<uint16_t>(rclass);
            answer->ttl = ttl;
            answer->rdlength = static_cast<uint16_t>(rdlength);
            answer->data = msg + data_offset;
            answer->data_offset = data_offset;
            continue;
        }
        if (rdlength != answer->rdlength)
            return -1;
        size_t at = size_t(answer->extra_count) * rdlength;
        if (!answer->extra || at + rdlength > answer->extra_size)
            break;
        memcpy(answer->extra + at, msg + data_offset, rdlength);
        if (++answer->extra_count == DNS_MAX_EXTRA)
            break;
    }
    return 0;
}

int dns_exchange(const char* name, int qtype, unsigned char** reply_out, dns_answer* answer,
    const char* source_address)
{
    uint16_t id = static_cast<uint16_t>((time(nullptr) + 1) & 0xFFFF);
    unsigned char query[DNS_PACKET_MAX];
    int qlen = dns_encode_query(query, name, id, qtype);
    if (qlen < 0)
        return -1;

    int first, second;
    if (source_address) {
        in6_addr probe;
        first = second = inet_pton(AF_INET6, source_address, &probe) == 1 ? AF_INET6 : AF_INET;
    } else {
        first = qtype == DNS_TYPE_AAAA ? AF_INET6 : AF_INET;
        second = first == AF_INET6 ? AF_INET : AF_INET6;
    }

    auto* reply = static_cast<unsigned char*>(malloc(DNS_PACKET_MAX));
    if (!reply)
        return -1;
    for (int attempt = 0; attempt < 2 * ATTEMPTS_PER_SERVER; attempt++) {
        int family = attempt < ATTEMPTS_PER_SERVER ? first : second;
        int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        any_sockaddr sa;
        if (source_address) {
            socklen_t slen = source_sockaddr(&sa, family, source_address);
            if (bind(fd, &sa.sa, slen) < 0) {
                close(fd);
                free(reply);
                return -1;
            }
        }
        socklen_t dlen = loopback_server(&sa, family);
        ssize_t n = -1;
        if (connect(fd, &sa.sa, dlen) == 0 && send(fd, query, size_t(qlen), 0) == qlen &&
            wait_readable(fd, ATTEMPT_WAIT_MS))
            n = recv(fd, reply, DNS_PACKET_MAX, 0);
        close(fd);
        if (n > 0 && dns_parse_reply(reply, size_t(n), id, qtype, answer) == 0) {
            if (reply_out)
                *reply_out = reply;
            else
                free(reply);
            return int(n);
        }
    }
    free(reply);
    return -1;
}

int lookup_ipv4_host(const char* name, hostent* result, char* buf, size_t buflen,
    hostent** result_out, const char* source_address)
{
    return lookup_host(AF_INET, name, result, buf, buflen, result_out, source_address);
}

int lookup_ipv6_host(const char* name, hostent* result, char* buf, size_t buflen,
    hostent** result_out, const char* source_address)
{
    return lookup_host(AF_INET6, name, result, buf, buflen, result_out, source_address);
}

hostent* ZPL_GPL_Gethostbyname(const char* name, int family, const char* source_address)
{
    static hostent entry;
    alignas(char*) static char work[DNS_WORK_BUFSIZE];
    hostent* out = nullptr;
    if (family == AF_INET)
        lookup_ipv4_host(name, &entry, work, sizeof work, &out, source_address);
    else if (family == AF_INET6)
        lookup_ipv6_host(name, &entry, work, sizeof work, &out, source_address);
    return out;
}
