// Socket address helpers and the DNS client's wire format, without name
// lookups (those run in the network namespace of tests/net).
#include "diag/dns.h"
#include "dnswire.h"
#include "ob_messages.h"
#include "sockaddr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using ::testing::ExitedWithCode;

namespace {

// Owns a string from the xmalloc family and frees it at the end of the full expression when used
// as a temporary. str() returns a copy, so the text outlives the memory, and a null pointer reads
// as "(null)".
struct Text {
    char* p;
    explicit Text(char* s)
        : p(s)
    {
    }
    ~Text() { free(p); }
    std::string str() const { return p ? p : "(null)"; }
};

std::string dotted_of(const sized_sockaddr* lsa)
{
    return Text(xmalloc_sockaddr2dotted(&lsa->u.sa)).str();
}

// ---------------------------------------------------------------- host texts

TEST(NetSockaddr, HostTextsAndPorts)
{
    applet_name = "t";
    // The length shows which family was chosen: 16 is sockaddr_in and 28 is sockaddr_in6. A single
    // colon splits off a port, several colons without brackets are one IPv6 address, and brackets
    // allow a port after it. The port column is the default for texts without their own.
    struct Case {
        const char* text;
        int port;
        socklen_t len;
        const char* dotted;
    } const cases[] = {
        {"192.168.1.1:80", 99, 16, "192.168.1.1:80"}, // the text's port wins
        {"192.168.1.1", 99, 16, "192.168.1.1:99"},
        {"fe80::1", 99, 28, "[fe80::1]:99"}, // several colons: bare IPv6
        {"[fe80::1]:21", 99, 28, "[fe80::1]:21"},
        {"[::ffff:1.2.3.4]:7", 1, 28, "[::ffff:1.2.3.4]:7"},
        {"fe80::1%lo", 5, 28, "[fe80::1%lo]:5"},
        {"10", 5, 16, "0.0.0.10:5"}, // inet_aton shorthand
        {"127.1:65535", 0, 16, "127.0.0.1:65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sized_sockaddr* lsa = xdotted2sockaddr(c.text, c.port);
        ASSERT_NE(lsa, nullptr);
        EXPECT_EQ(lsa->len, c.len);
        EXPECT_EQ(dotted_of(lsa), c.dotted);
        free(lsa);
    }
    sized_sockaddr* lsa = xdotted2sockaddr("[2001:db8::5]:443", 1);
    // get_nport returns the port in network byte order, so the expected value is converted too.
    EXPECT_EQ(get_nport(&lsa->u.sa), htons(443));
    // Without a port there is nothing to keep apart, so the brackets are dropped.
    EXPECT_EQ(Text(xmalloc_sockaddr2dotted_noport(&lsa->u.sa)).str(), "2001:db8::5");
    free(lsa);
}

TEST(NetSockaddr, BadHostTextsEndTheProcess)
{
    applet_name = "t";
    // The messages are regular expressions matched against the child's stderr, hence the escaped
    // brackets. A bracketed address must be followed by a colon and a port, so "[fe80::1]" alone
    // is refused. An empty port is an invalid number and does not fall back to the default.
    struct Case {
        const char* text;
        const char* message;
    } const cases[] = {
        {"[fe80::1]", "^t: bad address '\\[fe80::1\\]'\n$"},
        {"[fe80::1]x:1", "^t: bad address '\\[fe80::1\\]x:1'\n$"},
        {"[fe80::1", "^t: bad address '\\[fe80::1'\n$"},
        {"h:65536", "^t: number 65536 is not in 0..65535 range\n$"},
        {"h:", "^t: invalid number ''\n$"}, {"[::1]:x", "^t: invalid number 'x'\n$"},
        {"1.2.3.4.5", "^t: bad address '1.2.3.4.5'\n$"},
        {"gw.test:80", "^t: bad address 'gw.test:80'\n$"}, // numeric only: no lookup
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EXIT(xdotted2sockaddr(c.text, 1), ExitedWithCode(1), c.message);
    }
}

TEST(NetSockaddr, WithoutDieFlagReturnsNullAfterMessage)
{
    applet_name = "t";
    testing::internal::CaptureStderr();
    // AI_NUMERICHOST keeps the C library from looking the text up. Here failure is reported and
    // returned as null, where xdotted2sockaddr would end the process, so callers of this form must
    // check the pointer.
    sized_sockaddr* lsa = text_to_sockaddr("1.2.3.4.5", 1, AF_UNSPEC, AI_NUMERICHOST);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lsa, nullptr);
    EXPECT_EQ(err, "t: bad address '1.2.3.4.5'\n");
    lsa = text_to_sockaddr("1.2.3.4", 1, AF_INET6, AI_NUMERICHOST); // wrong family
    EXPECT_EQ(lsa, nullptr);
}

TEST(NetSockaddr, OtherFamiliesAreLeftAlone)
{
    // Raw bytes give room for a length and a sockaddr_un, which is larger than the IP address
    // structures, and zeroes make a stray write visible. The alignment lets the memory be used as
    // a sized_sockaddr.
    alignas(sized_sockaddr) unsigned char mem[sizeof(socklen_t) + sizeof(sockaddr_un)] = {};
    auto* lsa = reinterpret_cast<sized_sockaddr*>(mem);
    lsa->len = sizeof(sockaddr_un);
    lsa->u.sa.sa_family = AF_PACKET;
    set_nport(lsa, htons(80));
    // The scan starts just after the family field, which the test set itself. htons(80) has a
    // nonzero byte, so a port written for this family would be found.
    for (size_t i = offsetof(sized_sockaddr, u) + sizeof(sa_family_t); i < sizeof mem; i++)
        ASSERT_EQ(mem[i], 0) << i;
    EXPECT_EQ(xmalloc_sockaddr2dotted(&lsa->u.sa), nullptr);
}

// ---------------------------------------------------------------- sockets

int bound_port(int fd, int* family = nullptr)
{
    // sockaddr_in6 is the larger of the two structures, so it can receive the address of an IPv4
    // socket as well. The port is returned in host byte order, and the family is stored for
    // callers that ask for it.
    sockaddr_in6 sa {};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (family)
        *family = sa.sin6_family;
    return ntohs(sa.sin6_port); // same place in both families
}

TEST(NetSockets, BindListenConnect)
{
    applet_name = "t";
    // Unspecified bind address: the dual-stack IPv6 wildcard.
    int ls = create_and_bind_stream_or_die(nullptr, 0);
    int family = 0;
    int port = bound_port(ls, &family);
    EXPECT_EQ(family, AF_INET6);
    int on = 0;
    socklen_t olen = sizeof on;
    getsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, &olen);
    EXPECT_EQ(on, 1);
    // The backlog lets the connect below finish in the kernel, although the test does not call
    // accept.
    ASSERT_EQ(listen(ls, 4), 0);
    std::string text = "127.0.0.1:" + std::to_string(port);
    sized_sockaddr* lsa = xdotted2sockaddr(text.c_str(), 1);
    // An IPv4 connection reaching the IPv6 wildcard socket shows that the socket serves both
    // families.
    int c = xconnect_stream(lsa);
    EXPECT_GE(c, 0);
    free(lsa);
    close(c);
    close(ls);

    // A port inside the bind text overrides the argument.
    ls = create_and_bind_or_die("127.0.0.1", 0, SOCK_DGRAM);
    port = bound_port(ls);
    close(ls);
    text = "127.0.0.1:" + std::to_string(port);
    ls = create_and_bind_or_die(text.c_str(), 9, SOCK_DGRAM);
    EXPECT_EQ(bound_port(ls, &family), port);
    EXPECT_EQ(family, AF_INET);
    close(ls);
    ls = create_and_bind_or_die("", 0, SOCK_DGRAM); // empty text: any address
    bound_port(ls, &family);
    EXPECT_EQ(family, AF_INET6);
    close(ls);
}

// Makes socket(AF_INET6, ...) fail with EAFNOSUPPORT in this process, as on a
// kernel without IPv6.
bool refuse_ipv6_sockets()
{
    // Jump offsets count from the next instruction. If the call is not socket, the second
    // instruction skips 3 and lands on ALLOW. Otherwise the first argument is loaded, and a family
    // other than AF_INET6 skips 1, again to ALLOW. What remains is an IPv6 socket call, which
    // returns EAFNOSUPPORT without running.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // The kernel lets a process without privileges install a filter only after no_new_privs is
    // set, so the order matters. Neither setting can be undone, which is why the caller does this
    // in a forked child.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST(NetSockets, NoIpv6FallsBackSilently)
{
    applet_name = "t";
    int err[2];
    // The pipe collects the child's stderr, so the parent can check that the fallback printed
    // nothing.
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status, because googletest's results would be lost with
    // it: 0 is success, 4 a wrong address from xsocket_any_family, 5 a bind of the wrong family
    // and 10 no filter. _exit skips the cleanup that belongs to the parent.
    if (pid == 0) {
        dup2(err[1], 2);
        if (!refuse_ipv6_sockets() || socket(AF_INET6, SOCK_DGRAM, 0) >= 0)
            _exit(10); // no filter here (the target's emulator): nothing to show
        sized_sockaddr* lsa = nullptr;
        int fd = xsocket_any_family(&lsa, AF_UNSPEC, SOCK_DGRAM);
        // Both the family and the length must describe IPv4, since the kernel is given the two
        // together on a later bind or connect.
        if (lsa->u.sa.sa_family != AF_INET || lsa->len != sizeof(sockaddr_in))
            _exit(4);
        close(fd);
        fd = create_and_bind_or_die(nullptr, 0, SOCK_DGRAM);
        int family = 0;
        bound_port(fd, &family);
        _exit(family == AF_INET ? 0 : 5);
    }
    // The parent's copy of the write end must go, or the read below would not see end of file
    // after the child exits.
    close(err[1]);
    char msg[256];
    // The read blocks until the child writes or exits. A silent child gives 0 bytes.
    ssize_t n = read(err[0], msg, sizeof msg);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 10 is looked at before the success check, so a system without filters skips the test
    // and does not fail it.
    if (WEXITSTATUS(status) == 10)
        GTEST_SKIP() << "seccomp filters are not available here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(n, 0) << std::string(msg, n > 0 ? size_t(n) : 0); // and no message
}

TEST(NetSockets, ConnectFailureTexts)
{
    applet_name = "t";
    // Binding to port 0 and closing again yields a port that was free a moment ago. A connection
    // to it is then refused at once and has no timeout to wait for.
    int fd = create_and_bind_or_die("127.0.0.1", 0, SOCK_STREAM);
    int port = bound_port(fd);
    close(fd); // nothing listens there now
    std::string v4 = "127.0.0.1:" + std::to_string(port);
    std::string v6 = "[::1]:" + std::to_string(port);
    // The IPv4 message names the address in brackets, while the IPv6 message below has no address.
    EXPECT_EXIT(xconnect_stream(xdotted2sockaddr(v4.c_str(), 0)), ExitedWithCode(1),
        "^t: cannot connect to remote host \\(127.0.0.1\\): Connection refused\n$");
    EXPECT_EXIT(xconnect_stream(xdotted2sockaddr(v6.c_str(), 0)), ExitedWithCode(1),
        "^t: cannot connect to remote host: Connection refused\n$");
    // This address is from a range reserved for documentation, so no local interface should hold
    // it and the bind fails.
    EXPECT_EXIT(create_and_bind_or_die("192.0.2.77", 0, SOCK_DGRAM), ExitedWithCode(1),
        "^t: bind: Cannot assign requested address\n$");
}

TEST(NetSockets, LookupPort)
{
    // The third argument, 7, is the default, returned for a null or empty text, an unknown
    // service, trailing characters and a number over 65535. Zero is a valid port and is not
    // replaced. Names are looked up together with the protocol.
    struct Case {
        const char* text;
        const char* proto;
        int expect;
    } const cases[] = {
        {nullptr, "tcp", 7},
        {"ftp", "tcp", 21},
        {"domain", "udp", 53},
        {"0", "tcp", 0},
        {"65535", "tcp", 65535},
        {"65536", "tcp", 7},
        {"nosuch", "tcp", 7},
        {"21x", "tcp", 7},
        {"", "tcp", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        // A failed number or service lookup may change errno. Planting EBADF shows that
        // ob_lookup_port restores it on each path in the table.
        errno = EBADF;
        EXPECT_EQ(ob_lookup_port(c.text, c.proto, 7), c.expect);
        EXPECT_EQ(errno, EBADF);
    }
}

TEST(NetSockets, RawIcmpSockets)
{
    applet_name = "ping";
    if (geteuid() != 0)
        GTEST_SKIP() << "raw sockets need root";
    struct Case {
        int (*make)();
        int proto;
    } const cases[] = {{create_icmp_socket, IPPROTO_ICMP}, {create_icmp6_socket, IPPROTO_ICMPV6}};
    // The socket is first made as root and its type and protocol are read back. The two children
    // then fail in different ways. The first gives up groups and the group id before the user id,
    // since without root it could no longer change them. The second sets its descriptor limit to
    // zero, so no new socket can be opened.
    for (const Case& c : cases) {
        int fd = c.make();
        ASSERT_GE(fd, 0);
        int v = 0;
        socklen_t len = sizeof v;
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &v, &len);
        EXPECT_EQ(v, SOCK_RAW);
        getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &v, &len);
        EXPECT_EQ(v, c.proto);
        close(fd);
        // Without the rights: the fixed text, no error suffix.
        EXPECT_EXIT(
            {
                if (setgroups(0, nullptr) || setgid(65534) || setuid(65534))
                    _exit(3);
                c.make();
            },
            ExitedWithCode(1), "^ping: permission denied. \\(are you root\\?\\)\n$");
        // Any other failure: the other text, with the error's.
        EXPECT_EXIT(
            {
                rlimit none {};
                setrlimit(RLIMIT_NOFILE, &none);
                c.make();
            },
            ExitedWithCode(1), "^ping: can't create raw socket: Too many open files\n$");
    }
}

// ---------------------------------------------------------------- numeric lookups

TEST(NetResolve, NumericForwardLookups)
{
    struct Case {
        const char* text;
        int result;
        const char* addr;
    } const cases[] = {
        {"default", 1, "0.0.0.0"},
        {"10", 0, "0.0.0.10"},
        {"127.1", 0, "127.0.0.1"},
        {"0x7f.1", 0, "127.0.0.1"},
        {"192.168.1.1", 0, "192.168.1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sockaddr_in sin;
        // The fill pattern stands for an uninitialised structure. It shows that INET_resolve sets
        // the family and a zero port itself and does not depend on the caller to clear them.
        memset(&sin, 0xAB, sizeof sin);
        EXPECT_EQ(INET_resolve(c.text, &sin, 0), c.result);
        EXPECT_EQ(sin.sin_family, AF_INET);
        EXPECT_EQ(sin.sin_port, 0);
        char buf[INET_ADDRSTRLEN];
        EXPECT_STREQ(inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf), c.addr);
    }
    sockaddr_in6 sin6 {};
    EXPECT_EQ(INET6_resolve("2001:db8::1", &sin6), 0);
    EXPECT_EQ(sin6.sin6_family, AF_INET6);
    EXPECT_EQ(sin6.sin6_addr.s6_addr[15], 1);
}

// Fills in family and address and leaves the port zero. The text must be a full dotted address,
// because inet_pton takes no short forms.
sockaddr_in v4(const char* text)
{
    sockaddr_in sin {};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, text, &sin.sin_addr);
    return sin;
}

TEST(NetResolve, NumericReverseTexts)
{
    struct Case {
        const char* addr;
        int numeric;
        const char* expect;
    } const cases[] = {
        {"0.0.0.0", 0x8000, "default"},
        {"0.0.0.0", 0, "*"},
        {"0.0.0.0", 0x8001, "0.0.0.0"},
        {"0.0.0.0", 0x4000, "*"},
        {"10.1.2.3", 1, "10.1.2.3"},
        {"10.1.2.3", 0x0800, "10.1.2.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.addr) + " " + std::to_string(c.numeric));
        sockaddr_in sin = v4(c.addr);
        EXPECT_EQ(Text(INET_rresolve(&sin, c.numeric, 0)).str(), c.expect);
    }
    sockaddr_in sin = v4("10.1.2.3");
    // The address bytes stay valid and the family alone is wrong, so the null result comes from
    // the family check.
    sin.sin_family = AF_INET6;
    errno = 0;
    EXPECT_EQ(INET_rresolve(&sin, 1, 0), nullptr);
    EXPECT_EQ(errno, EAFNOSUPPORT);

    sockaddr_in6 sin6 {};
    sin6.sin6_family = AF_INET6;
    EXPECT_EQ(Text(INET6_rresolve(&sin6, 0x8000)).str(), "default");
    EXPECT_EQ(Text(INET6_rresolve(&sin6, 0)).str(), "*");
    // IPv6 differs from IPv4 here: 0x4000 gives the digits "::", where the IPv4 function gives
    // "*".
    EXPECT_EQ(Text(INET6_rresolve(&sin6, 0x4000)).str(), "::");
    inet_pton(AF_INET6, "fe80::1", &sin6.sin6_addr);
    EXPECT_EQ(Text(INET6_rresolve(&sin6, 1)).str(), "fe80::1");
    sin6.sin6_family = AF_INET;
    errno = 0;
    EXPECT_EQ(INET6_rresolve(&sin6, 1), nullptr);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

// ---------------------------------------------------------------- DNS queries

std::string hex(const unsigned char* p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST(NetDns, QueryEncoding)
{
    unsigned char q[DNS_PACKET_MAX];
    // The size is 12 bytes of header, 6 of name and 4 of type and class. The name "a.bc" takes 6
    // because each label has a length byte and a zero byte ends it: 1+1, 1+2 and 1.
    ASSERT_EQ(dns_encode_query(q, "a.bc", 0x1234, DNS_TYPE_AAAA), 12 + 6 + 4);
    // The header bytes are the identifier 1234, flags 0100 for recursion desired, one question and
    // three zero counts. 001c is 28, the AAAA type, and 0001 the Internet class.
    EXPECT_EQ(hex(q, 22),
        "123401000001000000000000"
        "0161026263"
        "00"
        "001c"
        "0001");

    const std::string l63(63, 'x'), l64(64, 'x');
    std::string long496, long497; // encoded sizes 496 and 497
    // Encoding adds two bytes to a dotted name, a first length byte and the closing zero, so 494
    // characters become 496. The loop adds seven pieces of 64, which makes 448, and 46 more
    // characters follow. long497 lengthens that last label by one, to 47, so the total size is
    // what gets it refused and not a label.
    while (long496.size() + 64 <= 494 - 1)
        long496 += l63 + ".";
    long496 += std::string(494 - long496.size(), 'y');
    long497 = long496 + "z";
    struct Case {
        std::string name;
        const char* qname_hex; // nullptr: refused
    } const cases[] = {
        {"a.bc.", "016102626300"}, // a trailing dot adds nothing
        {"", "00"},
        {".", "00"},
        {"a..b", nullptr}, // an empty label would query a shorter name
        {".a", nullptr},
        {"a..", nullptr},
        {l64 + ".test", nullptr}, // its length byte would read as a pointer
        {std::string(300, 'x'), nullptr},
        {l63, nullptr /* checked below */},
        {long496, nullptr},
        {long497, nullptr},
        {std::string(1000, 'a'), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20));
        int n = dns_encode_query(q, c.name.c_str(), 1, DNS_TYPE_A);
        // This row and the next are accepted although their hex column is null. They must be
        // recognised by name before the general test for refused names.
        if (c.name == l63) {
            EXPECT_EQ(n, 12 + 65 + 4);
        } else if (c.name == long496) {
            EXPECT_EQ(n, 12 + 496 + 4);
            // The last of the 496 name bytes is the closing zero, which shows that the name was
            // not cut.
            EXPECT_EQ(q[12 + 495], 0);
        } else if (!c.qname_hex) {
            EXPECT_EQ(n, -1);
        } else {
            size_t qn = strlen(c.qname_hex) / 2;
            ASSERT_EQ(n, int(12 + qn + 4));
            // Two hex digits stand for one byte, and the name starts right after the 12-byte
            // header.
            EXPECT_EQ(hex(q + 12, qn), c.qname_hex);
            EXPECT_EQ(hex(q + 12 + qn, 4), "00010001");
        }
    }
}

// ---------------------------------------------------------------- DNS replies

const char A1[4] = {(char)203, 0, 113, 1};
const char A2[4] = {(char)203, 0, 113, 2};

struct Parsed {
    int rc;
    dns_answer ans;
    unsigned char extra[DNS_MAX_EXTRA * 16];
};

void parse(const DnsMsg& m, int qtype, Parsed* p, unsigned id = 0x4242, size_t extra_size = 0)
{
    p->ans.extra = p->extra;
    // A size of 0 means the full area for the type. Tests pass a smaller size to see the parser
    // stop early.
    p->ans.extra_size = extra_size ? extra_size : DNS_MAX_EXTRA * (qtype == DNS_TYPE_A ? 4 : 16);
    // An exact-size heap copy, so a read past the end is caught by the sanitizer.
    auto* buf = static_cast<unsigned char*>(malloc(m.size() ? m.size() : 1));
    // An empty message may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (m.size())
        memcpy(buf, m.b.data(), m.size());
    p->rc = dns_parse_reply(buf, m.size(), id, qtype, &p->ans);
    // The parser leaves data pointing into the copy that is about to be freed. The same offset in
    // the message holds the same bytes, so the message has to outlive the parsed result.
    if (p->ans.data) // keep the data readable after the copy goes
        p->ans.data = m.b.data() + p->ans.data_offset;
    free(buf);
}

// Question "x.test" starts at offset 12; records point there.
constexpr unsigned Q = 12;

TEST(NetDns, RepliesRejected)
{
    const std::string name255 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
        std::string(63, 'c') + "." + std::string(63, 'd'); // 255
    struct Case {
        const char* what;
        DnsMsg m;
        int qtype;
    };
    // Builds a reply with the expected identifier and a question for x.test. Flags 0x8180 mean a
    // response with recursion desired and available and no error, so a case that keeps them fails
    // for the defect it adds.
    auto start = [](unsigned an, unsigned flags = 0x8180) {
        return dns_reply_start(0x4242, an, "x.test", 1, flags);
    };
    // A case is added with its start and then completed through back(), so the completing line
    // must directly follow its push_back.
    std::vector<Case> cases;
    cases.push_back({"11 bytes", DnsMsg().header(0x4242, 0x8180, 0, 1), 1});
    cases.back().m.b.resize(11);
    cases.push_back({"wrong id", dns_reply_start(0x4243, 1, "x.test", 1), 1});
    cases.back().m.a_rec(Q, A1);
    // 0x0180 lacks the top bit, which marks a message as a response. The record is otherwise good,
    // so the missing bit is the reason for the refusal.
    cases.push_back({"response bit clear", start(1, 0x0180), 1});
    cases.back().m.a_rec(Q, A1);
    // The low four bits of the flags are the error code: 2 here and 3 in the next case. A good
    // record follows in both, which must not rescue the reply.
    cases.push_back({"server failure", start(1, 0x8182), 1});
    cases.back().m.a_rec(Q, A1);
    cases.push_back({"name error", start(1, 0x8183), 1});
    cases.back().m.a_rec(Q, A1);
    cases.push_back({"no answers", start(0), 1});
    cases.push_back({"record cut short", start(1), 1});
    // Two of the four address bytes are cut off, so the record's length reaches beyond the
    // message.
    cases.back().m.a_rec(Q, A1).b.resize(cases.back().m.size() - 2);
    cases.push_back({"record header cut", start(1), 1});
    // The record stops after type and class, before its time to live and data length.
    cases.back().m.ptr(Q).u16(1).u16(1);
    cases.push_back({"question cut", DnsMsg().header(0x4242, 0x8180, 1, 1).raw("\x01x\x04te"), 1});
    // The count promises 65535 questions, but one is present, so skipping them runs out of bytes.
    cases.push_back(
        {"65535 questions", DnsMsg().header(0x4242, 0x8180, 65535, 1).question("x.test", 1), 1});
    cases.push_back({"pointer to itself", start(1), 1});
    // The pointer is given the offset at which it will itself be stored, so following it would not
    // end.
    cases.back().m.ptr(unsigned(cases.back().m.size())).rr(1, 4, std::string(A1, 4));
    cases.push_back({"pointer forward", start(1), 1});
    // A pointer takes two bytes, so size + 2 is the byte right after it. Pointers have to lead
    // backwards.
    cases.back().m.ptr(unsigned(cases.back().m.size()) + 2).rr(1, 4, std::string(A1, 4));
    cases.push_back({"pointer past the end", start(1), 1});
    // 0x3FFF is the largest offset that the 14 bits of a pointer can hold.
    cases.back().m.ptr(0x3FFF).rr(1, 4, std::string(A1, 4));
    cases.push_back({"half a pointer", start(1), 1});
    // The two top bits of 0xC0 announce a pointer, but the second byte is missing.
    cases.back().m.u8(0xC0);
    cases.push_back({"label past the end", start(1), 1});
    cases.back().m.u8(40).raw("abc");
    cases.push_back({"extended label type", start(1), 1});
    // In 0x41 the top bits are 01, which is neither a plain label (00) nor a pointer (11), so it
    // must not be read as a label of 65 bytes.
    cases.back().m.u8(0x41).raw("a").u8(0).rr(1, 4, std::string(A1, 4));
    {
        // A label loop: the pointer after "abc" leads back to the label.
        DnsMsg m;
        m.header(0x4242, 0x8180, 1, 1).u8(3).raw("abc").ptr(12).u16(1).u16(1);
        m.ptr(12).rr(1, 4, std::string(A1, 4));
        cases.push_back({"label loop", m, 1});
    }
    cases.push_back({"A of 3 bytes", start(1), 1});
    cases.back().m.ptr(Q).rr(1, 3, "abc");
    cases.push_back({"A of 5 bytes", start(1), 1});
    cases.back().m.ptr(Q).rr(1, 5, "abcde");
    cases.push_back({"AAAA of 4 bytes", dns_reply_start(0x4242, 1, "x.test", 28), 28});
    cases.back().m.ptr(Q).rr(28, 4, std::string(A1, 4));
    cases.push_back({"second A of 16 bytes", start(2), 1});
    // The first record is good, yet the second makes the whole reply fail. The parser does not
    // return the part that it has already read.
    cases.back().m.a_rec(Q, A1).ptr(Q).rr(1, 16, std::string(16, 'x'));
    cases.push_back({"data length past the end", start(1), 1});
    // A wrong length counts even in a record of another type, because the parser needs it to find
    // the next record.
    cases.back().m.ptr(Q).rr(5, 200, "abc");
    cases.push_back({"owner name of 256", start(1), 1});
    // 254 characters and ".e" make 256, one more than the 255 that RepliesAccepted takes.
    cases.back().m.name(name255.substr(0, 254) + ".e").rr(1, 4, std::string(A1, 4));
    cases.push_back({"owner name over 256", start(1), 1});
    cases.back().m.name(name255 + "." + std::string(63, 'e')).rr(1, 4, std::string(A1, 4));
    cases.push_back({"more answers than bytes", start(300), 1});
    // Type 5 is CNAME and each record's data is a pointer to offset 12. They are well formed but
    // do not match, so the parser keeps looking for the 300 announced and runs out of bytes.
    for (int i = 0; i < 5; i++)
        cases.back().m.ptr(Q).rr(5, 2, std::string("\xC0\x0C", 2));
    cases.push_back({"empty", DnsMsg(), 1});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Parsed p;
        parse(c.m, c.qtype, &p);
        EXPECT_EQ(p.rc, -1);
    }
}

TEST(NetDns, RepliesAccepted)
{
    const std::string name255 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
        std::string(63, 'c') + "." + std::string(63, 'd');
    Parsed p;

    DnsMsg m = dns_reply_start(0x4242, 1, "x.test", 1);
    m.a_rec(Q, A1);
    parse(m, 1, &p);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.ans.type, 1);
    EXPECT_STREQ(p.ans.name, "x.test");
    EXPECT_EQ(p.ans.rdlength, 4);
    EXPECT_EQ(p.ans.ttl, 60u);
    EXPECT_EQ(memcmp(p.ans.data, A1, 4), 0);
    EXPECT_EQ(p.ans.extra_count, 0);

    // CNAME, then two A records owned by the target.
    m = dns_reply_start(0x4242, 3, "x.test", 1);
    // The data length is 8: a length byte, the six letters of "target" and the closing zero.
    m.ptr(Q).u16(5).u16(1).u32(60).u16(8);
    // This offset is where the CNAME's data begins, so the two address records name their owner by
    // pointing into it.
    size_t target = m.size();
    m.u8(6).raw("target").u8(0);
    m.ptr(unsigned(target)).rr(1, 4, std::string(A1, 4));
    m.ptr(unsigned(target)).rr(1, 4, std::string(A2, 4));
    parse(m, 1, &p);
    ASSERT_EQ(p.rc, 0);
    EXPECT_STREQ(p.ans.name, "target");
    EXPECT_EQ(p.ans.extra_count, 1);
    EXPECT_EQ(memcmp(p.extra, A2, 4), 0);

    // Only a CNAME: accepted, nothing matched.
    m = dns_reply_start(0x4242, 1, "x.test", 1);
    m.ptr(Q).u16(5).u16(1).u32(60).u16(2).ptr(Q);
    parse(m, 1, &p);
    // Success does not mean that an address was found. Type 0 and null data mark a sound reply
    // without a match, so callers must look at those too.
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.ans.type, 0);
    EXPECT_EQ(p.ans.data, nullptr);

    // An AAAA answer to an A question does not match either.
    m = dns_reply_start(0x4242, 1, "x.test", 1);
    m.ptr(Q).rr(28, 16, std::string(16, '\1'));
    parse(m, 1, &p);
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.ans.type, 0);

    // Ten A records (and hundreds announced): the first and seven more.
    for (unsigned an : {10u, 300u}) {
        m = dns_reply_start(0x4242, an, "x.test", 1);
        for (int i = 1; i <= 10; i++) {
            char a[4] = {(char)198, 51, 100, (char)i};
            m.a_rec(Q, a);
        }
        parse(m, 1, &p);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.ans.extra_count, 7);
        EXPECT_EQ(p.ans.data[3], 1);
        // The first address is kept in data, so the extra area starts with the second: entry 0
        // ends in 2 and entry 6 in 8.
        for (int i = 0; i < 7; i++)
            EXPECT_EQ(p.extra[i * 4 + 3], i + 2);
    }

    // A small extra area keeps what fits.
    parse(m, 1, &p, 0x4242, 8);
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.ans.extra_count, 2);

    // AAAA records; the truncation bit is ignored.
    m = dns_reply_start(0x4242, 2, "x.test", 28, 0x8380);
    std::string v6a(16, '\0'), v6b(16, '\0');
    v6a[15] = 1;
    v6b[15] = 2;
    m.ptr(Q).rr(28, 16, v6a).ptr(Q).rr(28, 16, v6b);
    parse(m, 28, &p);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.ans.rdlength, 16);
    EXPECT_EQ(p.ans.extra_count, 1);
    EXPECT_EQ(p.extra[15], 2);

    // An owner name of 255 bytes, and the root name.
    m = dns_reply_start(0x4242, 1, "x.test", 1);
    m.name(name255).rr(1, 4, std::string(A1, 4));
    parse(m, 1, &p);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(strlen(p.ans.name), 255u);
    // The root name is a single zero byte, so the question has it at offset 12 and the record's
    // pointer leads to an empty name.
    m = dns_reply_start(0x4242, 1, "", 1);
    m.ptr(Q).rr(1, 4, std::string(A1, 4));
    parse(m, 1, &p);
    ASSERT_EQ(p.rc, 0);
    EXPECT_STREQ(p.ans.name, "");

    // Pointer to a pointer, both backwards; other records after the match are skipped.
    m = dns_reply_start(0x4242, 3, "x.test", 1);
    size_t alias = m.size();
    // This owner is the label "w" followed by a pointer to the question. The address record points
    // here in turn, so its name is put together over two jumps as "w.x.test". Type 16 records are
    // TXT and do not match.
    m.u8(1).raw("w").ptr(Q).rr(16, 3, "\x02hi");
    m.ptr(unsigned(alias)).rr(1, 4, std::string(A1, 4));
    m.ptr(Q).rr(16, 1, "z");
    parse(m, 1, &p);
    ASSERT_EQ(p.rc, 0);
    EXPECT_STREQ(p.ans.name, "w.x.test");
    EXPECT_EQ(p.ans.extra_count, 0);
}

// ---------------------------------------------------------------- host entries

TEST(NetDns, LiteralAddressesNeedNoQuery)
{
    struct Case {
        const char* text;
        const char* addr;
    } const cases[] = {
        {"127.1", "127.0.0.1"}, {"0x7f.1", "127.0.0.1"}, {"198.51.100.7", "198.51.100.7"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The entry keeps the text as it was given, so "127.1" stays the name while the address
        // list holds 127.0.0.1.
        hostent* h = ZPL_GPL_Gethostbyname(c.text, AF_INET, nullptr);
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(h->h_name, c.text);
        ASSERT_NE(h->h_aliases[0], nullptr);
        EXPECT_STREQ(h->h_aliases[0], c.text);
        EXPECT_EQ(h->h_aliases[1], nullptr);
        EXPECT_EQ(h->h_addrtype, AF_INET);
        EXPECT_EQ(h->h_length, 4);
        char buf[INET_ADDRSTRLEN];
        EXPECT_STREQ(inet_ntop(AF_INET, h->h_addr_list[0], buf, sizeof buf), c.addr);
        EXPECT_EQ(h->h_addr_list[1], nullptr);
    }
    // The C library's dotted form allows text after a blank: the copy is cut to the name area.
    std::string longname = "10.0.0.1 " + std::string(1000, 'x');
    hostent* h = ZPL_GPL_Gethostbyname(longname.c_str(), AF_INET, nullptr);
    ASSERT_NE(h, nullptr);
    // 472 bytes less 17 pointers and 8 addresses, less the NUL
    EXPECT_EQ(strlen(h->h_name), DNS_WORK_BUFSIZE - 17 * sizeof(char*) - 8 * 4 - 1);
    EXPECT_EQ(strncmp(h->h_name, longname.c_str(), strlen(h->h_name)), 0);
}

TEST(NetDns, RefusedRequests)
{
    EXPECT_EQ(ZPL_GPL_Gethostbyname(nullptr, AF_INET, nullptr), nullptr);
    EXPECT_EQ(ZPL_GPL_Gethostbyname(nullptr, AF_INET6, nullptr), nullptr);
    // 3 is neither of the two supported families, so even a valid literal address is refused.
    EXPECT_EQ(ZPL_GPL_Gethostbyname("127.0.0.1", 3, nullptr), nullptr);
    hostent he;
    // out starts as a valid pointer, so finding it null afterwards shows that the failed call
    // cleared it.
    hostent* out = &he;
    char small[100];
    EXPECT_EQ(lookup_ipv4_host("127.0.0.1", &he, small, sizeof small, &out, nullptr), DNS_NO_ROOM);
    EXPECT_EQ(out, nullptr);
    // The buffer is still too small, but a null name is reported first.
    EXPECT_EQ(lookup_ipv4_host(nullptr, &he, small, sizeof small, &out, nullptr), DNS_REFUSED);
    // Names that cannot be encoded fail before anything is sent.
    char buf[DNS_WORK_BUFSIZE + 1];
    std::string label64 = std::string(64, 'a') + ".test";
    // This call starts at buf + 1 and the next at buf, so at least one of them gets a start that
    // is not aligned for pointers. Both must get past the room check and fail at the name.
    EXPECT_EQ(lookup_ipv4_host(label64.c_str(), &he, buf + 1, DNS_WORK_BUFSIZE, &out, nullptr),
        DNS_NO_ANSWER);
    EXPECT_EQ(lookup_ipv4_host("a..test", &he, buf, sizeof buf, &out, nullptr), DNS_NO_ANSWER);
}

} // namespace
