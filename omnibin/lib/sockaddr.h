// Socket addresses of either family with their length, host texts to addresses
// and back, socket create/bind/connect helpers with failure exits, raw ICMP
// sockets, and the C-library name lookups of the route and interface displays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

// A heap record: the address length, then the address.  Allocated with exactly
// offsetof(sized_sockaddr, u) + len bytes (20 for IPv4, 32 for IPv6) and freed
// with free() by whoever received it, so never copy it by value.
struct sized_sockaddr {
    socklen_t len;
    union {
        sockaddr sa;
        sockaddr_in sin;
        sockaddr_in6 sin6;
    } u;
};
static_assert(offsetof(sized_sockaddr, u) == 4, "the address follows a 4-byte length");

// Added to the getaddrinfo flags of text_to_sockaddr: a bad text ends the process.
constexpr int OB_DIE_ON_ERROR = 0x40000000;

// Stores PORT (network byte order) when the family is IPv4 or IPv6.
void set_nport(sized_sockaddr* lsa, unsigned port);
// Port of an IPv4 or IPv6 record in network byte order (0 for other families).
unsigned get_nport(const sockaddr* sa);

// Host texts: "[v6]:port", "host:port" (exactly one colon), or a host alone
// (a bare IPv6 address has several colons) which takes PORT (host order).
sized_sockaddr* text_to_sockaddr(const char* host, int port, sa_family_t family, int ai_flags);
sized_sockaddr* xhost2sockaddr(const char* host, int port);
sized_sockaddr* xdotted2sockaddr(const char* host, int port);

// Opens a socket of FAMILY (AF_UNSPEC: IPv6 when the system has it, else IPv4)
// and stores a zeroed record of that family with its length in *lsap.
int xsocket_any_family(sized_sockaddr** lsap, int family, int type);
int create_and_bind_or_die(const char* bindaddr, int port, int type);
int create_and_bind_stream_or_die(const char* bindaddr, int port);
void set_reuseaddr(int fd);
void setsockopt_broadcast(int fd);
void xconnect(int fd, const sockaddr* sa, socklen_t len);
int xconnect_stream(const sized_sockaddr* lsa);

// Texts of an address (null when the C library cannot convert it).
char* xmalloc_sockaddr2dotted(const sockaddr* sa);
char* xmalloc_sockaddr2dotted_noport(const sockaddr* sa);
char* xmalloc_sockaddr2host_noport(const sockaddr* sa);

// Port number (host order) of a number or service name; DEFAULT_PORT for a
// null text or an unknown name.  errno is left as it was.
uint16_t ob_lookup_port(const char* port, const char* protocol, int default_port);

// Raw ICMP / ICMPv6 sockets; then the user id is set to the real one.  The
// system is never installed set-id; the drop only matters if it were.
int create_icmp_socket();
int create_icmp6_socket();

// Forward lookups: 0 for a number or a resolved name, 1 for "default" (IPv4
// only), -1 when the name cannot be resolved.  The third argument of
// INET_resolve is ignored.
int INET_resolve(const char* name, sockaddr_in* sin, int hostfirst);
int INET6_resolve(const char* name, sockaddr_in6* sin6);

// Flags of the reverse lookups.
constexpr int RTF_DEFAULT_NAME = 0x8000; // "default" instead of "*" for 0.0.0.0 / ::
constexpr int RTF_FORCE_HOST = 0x4000; // IPv4: always look the name up
constexpr int RTF_NUMERIC_MASK = 0x0FFF; // IPv4: any of these bits gives numbers only
constexpr int RTF_NUMERIC_MASK6 = 0x7FFF;

// New text naming the address (the caller frees it), or null with errno
// EAFNOSUPPORT for another family.  NETMASK is in network byte order; an
// address without bits outside it is a network and never looked up.  Names are
// kept in a process-wide cache, so a table of routes asks once per address.
char* INET_rresolve(const sockaddr_in* sin, int numeric, uint32_t netmask);
char* INET6_rresolve(const sockaddr_in6* sin6, int numeric);

// Socket calls with the failure exit, and poll that retries on EINTR.
int xsocket(int family, int type, int protocol);
void xbind(int fd, const struct sockaddr* sa, socklen_t len);
ssize_t xsendto(int fd, const void* buf, size_t n, const struct sockaddr* to, socklen_t tolen);
int safe_poll(struct pollfd* fds, nfds_t n, int timeout_ms);
