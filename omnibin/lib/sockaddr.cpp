// Socket addresses, host texts, socket helpers and the C-library lookups used
// by the network configuration tools, the diagnostics and the transfer clients.
#include "sockaddr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include "ob_numbers.h"
#include "ob_xfuncs.h"

namespace {

// Converts host texts into heap-allocated address records and back, creates sockets from those
// records, and runs forward and reverse name lookups. text_to_sockaddr does the parsing for the
// xhost2sockaddr and xdotted2sockaddr wrappers, and sockaddr_to_text does the formatting for the
// xmalloc_ functions. A record's port is kept in network byte order, so code that calls set_nport
// converts with htons first. The reverse-name cache is the only changing state kept here; it is
// read and extended without a lock, so INET_rresolve belongs on one thread.
constexpr char msg_bad_address[] = "bad address '%s'";
constexpr char msg_cannot_connect[] = "cannot connect to remote host";
// The LAN bridge: link-local addresses bound without a scope use its index.
constexpr char lan_bridge[] = "br0";

socklen_t family_len(int family)
{
    return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Only len address bytes exist behind the header: 4 + 16 = 20 for IPv4. Touching u.sin6 in such a
// record would run past the block, so check the family before using that member.
sized_sockaddr* new_sized(socklen_t len)
{
    auto* lsa = static_cast<sized_sockaddr*>(xzalloc(offsetof(sized_sockaddr, u) + len));
    lsa->len = len;
    return lsa;
}

// Flags of sockaddr_to_text.
constexpr int TEXT_NUMERIC_HOST = 1;
constexpr int TEXT_NO_PORT = 2;

char* sockaddr_to_text(const sockaddr* sa, int flags)
{
    char host[128];
    char serv[16];
    socklen_t len = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // The port is printed as a number in every case, 80 and not "http". Without NI_NUMERICHOST the
    // host may cost a name lookup; as NI_NAMEREQD is not set, an address without a name comes back
    // in numeric form.
    int ni = NI_NUMERICSERV | ((flags & TEXT_NUMERIC_HOST) ? NI_NUMERICHOST : 0);
    if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, ni) != 0)
        return nullptr;
    if (flags & TEXT_NO_PORT)
        return xstrdup(host);
    // Brackets keep the port apart from the colons of a numeric address: "[::1]:80". A resolved
    // name has no colon and is written plainly, as in "localhost:80".
    if (sa->sa_family == AF_INET6 && strchr(host, ':'))
        return xasprintf("[%s]:%s", host, serv);
    return xasprintf("%s:%s", host, serv);
}

// The address and the host flag together are the key. The name is stored in the same block,
// running on past name[1].
struct reverse_name_entry {
    reverse_name_entry* next;
    sockaddr_in addr;
    int host;
    char name[1];
};

// Newest first; lives until the process ends.
reverse_name_entry* reverse_name_cache;

int create_raw_icmp(int family, const char* proto_name, int proto_default)
{
    const protoent* p = getprotobyname(proto_name);
    int fd = socket(family, SOCK_RAW, p ? p->p_proto : proto_default);
    if (fd < 0) {
        if (errno == EPERM)
            ob_error_msg_and_die("%s", ob_msg_perm_denied_are_you_root);
        ob_perror_msg_and_die("%s", ob_msg_can_not_create_raw_socket);
    }
    // This must come after socket(), because opening a raw socket needs the privilege being given
    // up here. The open descriptor stays usable afterwards.
    xsetuid(getuid());
    return fd;
}

} // namespace

void set_nport(sized_sockaddr* lsa, unsigned port)
{
    if (lsa->u.sa.sa_family == AF_INET6)
        lsa->u.sin6.sin6_port = static_cast<in_port_t>(port);
    else if (lsa->u.sa.sa_family == AF_INET)
        lsa->u.sin.sin_port = static_cast<in_port_t>(port);
}

// A caller that wants the number must apply ntohs. A result of 0 can also mean an IPv4 or IPv6
// record whose port was not set.
unsigned get_nport(const sockaddr* sa)
{
    if (sa->sa_family == AF_INET6)
        return reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port;
    if (sa->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(sa)->sin_port;
    return 0;
}

// A port in the text wins over the port argument. Without OB_DIE_ON_ERROR a failed lookup is
// reported and gives null, but a bracketed text lacking "]:" takes the fatal exit whatever the
// flags.
sized_sockaddr* text_to_sockaddr(const char* org_host, int port, sa_family_t family, int ai_flags)
{
    // A private copy: the host part is cut out of it.
    char* host = xstrdup(org_host);
    char* cp = host;
    if (*host == '[') {
        cp = strchr(host, ']');
        if (!cp || cp[1] != ':')
            ob_error_msg_and_die(msg_bad_address, org_host);
        *cp++ = '\0';
        port = xatou16(cp + 1);
        // For "[::1]:80" the buffer now holds "[::1"; moving 4 bytes down, NUL included, leaves
        // "::1". The ranges overlap, hence memmove, and host still points at the start of its
        // block for the free below.
        memmove(host, host + 1, strlen(host + 1) + 1);
    } else {
        cp = strchr(host, ':');
        if (cp && !strchr(cp + 1, ':')) {
            *cp = '\0';
            port = xatou16(cp + 1);
        }
    }

    addrinfo hint {};
    hint.ai_family = family;
    hint.ai_socktype = SOCK_STREAM;
    // OB_DIE_ON_ERROR is a private bit, and getaddrinfo refuses flags it does not know, so it is
    // masked out.
    hint.ai_flags = ai_flags & ~OB_DIE_ON_ERROR;
    addrinfo* result = nullptr;
    sized_sockaddr* r = nullptr;
    if (getaddrinfo(host, nullptr, &hint, &result) != 0 || !result) {
        ob_error_msg(msg_bad_address, org_host);
        if (ai_flags & OB_DIE_ON_ERROR)
            xfunc_die();
    } else {
        // The first result is used and the rest are dropped. The length cap below keeps the copy
        // within the largest member of the union.
        const addrinfo* used = result;
        socklen_t len = used->ai_addrlen;
        if (len > sizeof(sockaddr_in6))
            len = sizeof(sockaddr_in6);
        r = new_sized(len);
        memcpy(&r->u.sa, used->ai_addr, len);
        // No service name was passed to getaddrinfo, so the port has to be filled in here.
        set_nport(r, htons(static_cast<uint16_t>(port)));
    }
    if (result)
        freeaddrinfo(result);
    free(host);
    return r;
}

sized_sockaddr* xhost2sockaddr(const char* host, int port)
{
    return text_to_sockaddr(host, port, AF_UNSPEC, OB_DIE_ON_ERROR);
}

sized_sockaddr* xdotted2sockaddr(const char* host, int port)
{
    return text_to_sockaddr(host, port, AF_UNSPEC, AI_NUMERICHOST | OB_DIE_ON_ERROR);
}

int xsocket_any_family(sized_sockaddr** lsap, int family, int type)
{
    int fd;
    if (family == AF_UNSPEC) {
        // Plain socket() is used because failure is expected on a system without IPv6 and leads to
        // the IPv4 attempt; only that second attempt may end the process.
        fd = socket(AF_INET6, type, 0);
        if (fd >= 0) {
            family = AF_INET6;
        } else {
            family = AF_INET;
            fd = xsocket(AF_INET, type, 0);
        }
    } else {
        fd = xsocket(family, type, 0);
    }
    sized_sockaddr* lsa = new_sized(family_len(family));
    lsa->u.sa.sa_family = static_cast<sa_family_t>(family);
    *lsap = lsa;
    return fd;
}

int create_and_bind_or_die(const char* bindaddr, int port, int type)
{
    sized_sockaddr* lsa;
    int fd;
    // A null or empty address binds to the wildcard. A given one must be numeric, and a port
    // written in it overrides the argument.
    if (bindaddr && bindaddr[0]) {
        lsa = xdotted2sockaddr(bindaddr, port);
        fd = xsocket(lsa->u.sa.sa_family, type, 0);
    } else {
        fd = xsocket_any_family(&lsa, AF_UNSPEC, type);
        set_nport(lsa, htons(static_cast<uint16_t>(port)));
    }
    // The option only helps if set before the bind; it lets a restarted server take its port while
    // old connections are still in TIME_WAIT.
    set_reuseaddr(fd);
    // A link-local address is ambiguous without an interface, and the bind would be refused. If
    // the bridge does not exist, if_nametoindex gives 0 and the scope stays unset.
    if (lsa->u.sa.sa_family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&lsa->u.sin6.sin6_addr) &&
        lsa->u.sin6.sin6_scope_id == 0) {
        // A scope written in the text ("fe80::1%eth0") stands.
        lsa->u.sin6.sin6_scope_id = if_nametoindex(lan_bridge);
    }
    xbind(fd, &lsa->u.sa, lsa->len);
    free(lsa);
    return fd;
}

int create_and_bind_stream_or_die(const char* bindaddr, int port)
{
    return create_and_bind_or_die(bindaddr, port, SOCK_STREAM);
}

void set_reuseaddr(int fd)
{
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &const_int_1, sizeof(int));
}

void setsockopt_broadcast(int fd)
{
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &const_int_1, sizeof(int));
}

void xconnect(int fd, const sockaddr* sa, socklen_t len)
{
    if (connect(fd, sa, len) < 0) {
        if (sa->sa_family == AF_INET) {
            char dotted[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, dotted,
                sizeof dotted);
            ob_perror_msg_and_die("%s (%s)", msg_cannot_connect, dotted);
        }
        ob_perror_msg_and_die("%s", msg_cannot_connect);
    }
}

int xconnect_stream(const sized_sockaddr* lsa)
{
    int fd = xsocket(lsa->u.sa.sa_family, SOCK_STREAM, 0);
    xconnect(fd, &lsa->u.sa, lsa->len);
    return fd;
}

char* xmalloc_sockaddr2dotted(const sockaddr* sa)
{
    return sockaddr_to_text(sa, TEXT_NUMERIC_HOST);
}

char* xmalloc_sockaddr2dotted_noport(const sockaddr* sa)
{
    return sockaddr_to_text(sa, TEXT_NUMERIC_HOST | TEXT_NO_PORT);
}

char* xmalloc_sockaddr2host_noport(const sockaddr* sa)
{
    return sockaddr_to_text(sa, TEXT_NO_PORT);
}

// "80" gives 80 directly. "70000" is a number but exceeds 65535, so it is tried as a service name
// and normally ends as the default port.
uint16_t ob_lookup_port(const char* port, const char* protocol, int default_port)
{
    if (!port)
        return static_cast<uint16_t>(default_port);
    int saved_errno = errno;
    // Cleared first because errno is how a failed conversion is recognised below; a stale value
    // would make a good number look bad.
    errno = 0;
    uint32_t n = ob_strtoul(port, nullptr, 10);
    int result = default_port;
    if (errno == 0 && n <= 65535) {
        result = static_cast<int>(n);
    } else {
        const servent* se = getservbyname(port, protocol);
        if (se)
            result = ntohs(static_cast<uint16_t>(se->s_port));
    }
    errno = saved_errno;
    return static_cast<uint16_t>(result);
}

int create_icmp_socket()
{
    return create_raw_icmp(AF_INET, "icmp", IPPROTO_ICMP);
}

int create_icmp6_socket()
{
    return create_raw_icmp(AF_INET6, "ipv6-icmp", IPPROTO_ICMPV6);
}

int INET_resolve(const char* name, sockaddr_in* sin, int)
{
    sin->sin_family = AF_INET;
    sin->sin_port = 0;
    if (strcmp(name, "default") == 0) {
        sin->sin_addr.s_addr = INADDR_ANY;
        return 1;
    }
    // Numeric texts are settled here without a query, including the short forms inet_aton takes,
    // such as "10.1" for 10.0.0.1.
    if (inet_aton(name, &sin->sin_addr))
        return 0;
    const hostent* hp = gethostbyname(name);
    if (!hp || hp->h_addrtype != AF_INET || hp->h_length != 4 || !hp->h_addr_list[0])
        return -1;
    memcpy(&sin->sin_addr, hp->h_addr_list[0], 4);
    return 0;
}

int INET6_resolve(const char* name, sockaddr_in6* sin6)
{
    addrinfo req {};
    req.ai_family = AF_INET6;
    addrinfo* ai = nullptr;
    int s = getaddrinfo(name, nullptr, &req, &ai);
    if (s != 0) {
        ob_error_msg("getaddrinfo: %s: %d", name, s);
        return -1;
    }
    // The AF_INET6 hint guarantees results of this type, which makes the fixed-size copy valid.
    memcpy(sin6, ai->ai_addr, sizeof(sockaddr_in6));
    freeaddrinfo(ai);
    return 0;
}

char* INET_rresolve(const sockaddr_in* s_in, int numeric, uint32_t netmask)
{
    if (s_in->sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return nullptr;
    }
    uint32_t ad = s_in->sin_addr.s_addr;
    if (ad == INADDR_ANY && !(numeric & RTF_NUMERIC_MASK))
        return xstrdup((numeric & RTF_DEFAULT_NAME) ? "default" : "*");
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &s_in->sin_addr, dotted, sizeof dotted);
    if (numeric & RTF_NUMERIC_MASK)
        return xstrdup(dotted);

    int host = (ad & ~netmask) != 0 || (numeric & RTF_FORCE_HOST);
    for (const reverse_name_entry* e = reverse_name_cache; e; e = e->next) {
        if (e->addr.sin_addr.s_addr == ad && e->host == host)
            return xstrdup(e->name);
    }
    // A failed lookup leaves the dotted text, which is cached too, so an address without a name
    // does not cost another query.
    const char* name = dotted;
    if (host) {
        const hostent* hp = gethostbyaddr(&s_in->sin_addr, 4, AF_INET);
        if (hp && hp->h_name)
            name = hp->h_name;
    }
    size_t n = strlen(name);
    // name[1] already counts the NUL, so n more bytes are enough for the n + 1 copied below.
    auto* e = static_cast<reverse_name_entry*>(xmalloc(sizeof(reverse_name_entry) + n));
    e->addr = *s_in;
    e->host = host;
    memcpy(e->name, name, n + 1);
    e->next = reverse_name_cache;
    reverse_name_cache = e;
    // The caller gets its own copy, as it will free the text while the cache entry lives on.
    return xstrdup(e->name);
}

char* INET6_rresolve(const sockaddr_in6* sin6, int numeric)
{
    if (sin6->sin6_family != AF_INET6) {
        errno = EAFNOSUPPORT;
        return nullptr;
    }
    char name[128];
    // This mask covers 0x4000 as well, so RTF_FORCE_HOST gives numeric output here, unlike in
    // INET_rresolve. Nothing is cached for IPv6.
    if (numeric & RTF_NUMERIC_MASK6) {
        inet_ntop(AF_INET6, &sin6->sin6_addr, name, sizeof name);
        return xstrdup(name);
    }
    if (!IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr)) {
        if (getnameinfo(reinterpret_cast<const sockaddr*>(sin6), sizeof(sockaddr_in6), name,
                sizeof name, nullptr, 0, 0) != 0) {
            ob_error_msg("getnameinfo failed");
            return nullptr;
        }
        return xstrdup(name);
    }
    return xstrdup((numeric & RTF_DEFAULT_NAME) ? "default" : "*");
}
