// Name lookups against real and hostile DNS servers.  These cases exist only
// when tests/net/test_dns.py runs this binary inside the network and mount
// namespaces it made (OB_NET_NS=real: dnsmasq, pinned /etc/hosts and
// resolv.conf, interfaces br0 and br1; OB_NET_NS=hostile: dns_hostile.py;
// OB_NET_NS=none: no server at all).
// Elsewhere they are not even registered, so no lookup can leave the machine.
#include "diag/dns.h"
#include "ob_messages.h"
#include "sockaddr.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <vector>

using ::testing::ExitedWithCode;

namespace {

// An unset variable becomes an empty string, so register_ns can pass the result to strcmp, and it
// matches none of the three modes.
const char* ns_mode()
{
    const char* m = getenv("OB_NET_NS");
    return m ? m : "";
}

// The namespace script leaves this marker in its private /var, and lays a
// directory of its own over the kernel's IPv6 settings.
void require_private_namespace()
{
    struct stat st;
    // A failed assertion here returns from this helper alone, but googletest then skips the test
    // body because the failure happened during SetUp. That keeps a body from sending lookups or
    // changing switches outside the namespace.
    ASSERT_EQ(stat("/var/.ob-net-ns", &st), 0) << "not inside the test's namespace";
    // A kernel with IPv6 has this file, so its absence shows that the directory has been covered
    // and that set_switch will write to the test's copy.
    ASSERT_NE(stat("/proc/sys/net/ipv6/conf/all/forwarding", &st), 0)
        << "the IPv6 switch directory is not the test's own";
}

// Adapts a plain function to a googletest object, which is what RegisterTest's factory has to
// return. SetUp runs before the body in each case, so the namespace check cannot be forgotten by a
// new test.
class NsTest : public testing::Test {
public:
    explicit NsTest(void (*body)())
        : body_(body)
    {
    }
    void SetUp() override
    {
        // The expected error texts in this file begin with "t: ", which comes from this name.
        applet_name = "t";
        require_private_namespace();
    }
    void TestBody() override { body_(); }

private:
    void (*body_)();
};

// Runs during static initialisation, before RUN_ALL_TESTS, which is when googletest must learn
// about its tests. The returned value carries no result: it exists so that a constant's
// initialiser can make the call.
bool register_ns(const char* mode, const char* suite, const char* name, void (*body)(), int line)
{
    // The mode is compared once, at start-up, so changing OB_NET_NS later in the process has no
    // effect on the set of tests.
    if (strcmp(ns_mode(), mode) == 0)
        testing::RegisterTest(suite, name, nullptr, nullptr, __FILE__, line,
            [body]() -> testing::Test* { return new NsTest(body); });
    return true;
}

// Declares the body, registers it through the constant's initialiser and then opens the
// definition, so the braces after the macro become the function. NS_TEST("real", NsReal,
// SourceAddress) yields NsReal_SourceAddress and reg_NsReal_SourceAddress. The body is a free
// function, not a fixture member.
#define NS_TEST(mode, suite, name)                                                                 \
    void suite##_##name();                                                                         \
    [[maybe_unused]] const bool reg_##suite##_##name =                                             \
        register_ns(mode, #suite, #name, suite##_##name, __LINE__);                                \
    void suite##_##name()

// ---------------------------------------------------------------- helpers

std::vector<std::string> addresses(const hostent* h)
{
    // The address list ends with a null pointer. h_addrtype tells inet_ntop whether to read 4 or
    // 16 bytes, and the buffer has room for the longer IPv6 text. The result holds copies, so it
    // stays valid whatever a later lookup does to the entry.
    std::vector<std::string> v;
    for (char** p = h->h_addr_list; *p; p++) {
        char buf[INET6_ADDRSTRLEN];
        v.push_back(inet_ntop(h->h_addrtype, *p, buf, sizeof buf));
    }
    return v;
}

// Takes its argument by value, so the caller's list keeps its order. It serves checks where the
// server may return the records in either order.
std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// Reads the whole log again on each call, so a later call sees lines added since. A missing
// variable or file gives an empty list, the same as no match. The lines keep their newline, which
// callers use to anchor the end of a field.
std::vector<std::string> log_lines(const char* needle)
{
    std::vector<std::string> out;
    const char* path = getenv("OB_DNS_LOG");
    FILE* f = path ? fopen(path, "r") : nullptr;
    if (!f)
        return out;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        if (strstr(line, needle))
            out.emplace_back(line);
    }
    fclose(f);
    return out;
}

// Waits (at most 10 s) until the server has logged NEEDLE at least N times.
size_t wait_log(const char* needle, size_t n)
{
    // Polls up to 1000 times with 10 ms between, because the server is another process and may log
    // after the reply has arrived. On timeout it returns the count it has, so the caller must
    // check it. It stops at the first count that reaches N and does not show that no more will
    // follow.
    size_t have = 0;
    for (int i = 0; i < 1000; i++) {
        have = log_lines(needle).size();
        if (have >= n)
            break;
        usleep(10000);
    }
    return have;
}

// The monotonic clock is not moved by changes of the wall clock, so differences measure real
// waiting time.
double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void set_switch(const char* path, const char* content)
{
    // A null content removes the file, while an empty string leaves an empty file. Ipv6Switches
    // needs both, because an absent config file allows IPv6 and an empty one forbids it.
    if (!content) {
        unlink(path);
        return;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // These assertions leave the helper, not the calling test, which goes on with the failure
    // recorded.
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content, strlen(content)), ssize_t(strlen(content)));
    close(fd);
}

constexpr char kernel_switch[] = "/proc/sys/net/ipv6/conf/all/enable";
constexpr char config_switch[] = "/var/dns/ipv6";

// Takes ownership of the string and frees it. A null pointer becomes "(null)", so a failed call
// shows up as a readable mismatch and not as a crash.
std::string text(char* p)
{
    std::string s = p ? p : "(null)";
    free(p);
    return s;
}

// ---------------------------------------------------------------- dnsmasq

NS_TEST("real", NsReal, AddressesOfBothFamilies)
{
    hostent* h = ZPL_GPL_Gethostbyname("multi.test", AF_INET, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "multi.test");
    EXPECT_EQ(h->h_addrtype, AF_INET);
    EXPECT_EQ(h->h_length, 4);
    // An IPv4 entry repeats the name as its first alias, whereas the IPv6 entry below has an empty
    // alias list.
    EXPECT_STREQ(h->h_aliases[0], "multi.test");
    EXPECT_EQ(h->h_aliases[1], nullptr);
    EXPECT_EQ(sorted(addresses(h)), (std::vector<std::string> {"198.51.100.10", "198.51.100.11"}));

    h = ZPL_GPL_Gethostbyname("multi.test", AF_INET6, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->h_addrtype, AF_INET6);
    EXPECT_EQ(h->h_length, 16);
    EXPECT_EQ(h->h_aliases[0], nullptr);
    EXPECT_EQ(addresses(h), (std::vector<std::string> {"2001:db8::10"}));

    // A CNAME first: the name is the owner of the first address record.
    h = ZPL_GPL_Gethostbyname("alias.test", AF_INET, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "multi.test");
    EXPECT_EQ(addresses(h).size(), 2u);
    EXPECT_EQ(wait_log("query[A] alias.test from 127.0.0.1", 1), 1u);
}

// The family decides which server is asked first: IPv4 loopback for A and ::1 for AAAA. A name
// error is not taken as final, so the lookup makes two attempts at the first server and two at the
// other, four queries in all.
NS_TEST("real", NsReal, NameErrorTriesBothServersTwice)
{
    struct Case {
        int family;
        const char* qtype;
        const char* first;
        const char* second;
    } const cases[] = {{AF_INET, "A", "127.0.0.1", "::1"}, {AF_INET6, "AAAA", "::1", "127.0.0.1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.qtype);
        EXPECT_EQ(ZPL_GPL_Gethostbyname("nosuch.test", c.family, nullptr), nullptr);
        // The log names the client's address, but over loopback that is also the address of the
        // server asked, so the text after "from " identifies the server.
        std::string q = std::string("query[") + c.qtype + "] nosuch.test from ";
        ASSERT_EQ(wait_log(q.c_str(), 4), 4u);
        std::vector<std::string> lines = log_lines(q.c_str());
        ASSERT_EQ(lines.size(), 4u);
        for (int i = 0; i < 4; i++) {
            std::string from = i < 2 ? c.first : c.second;
            // The newline after the address makes the match cover the whole field.
            EXPECT_NE(lines[i].find(q + from + "\n"), std::string::npos) << lines[i];
        }
    }
}

// An absent file allows IPv6, and a file that is present must hold the number 1. "01" therefore
// passes, while "0", "2", "x" and an empty file refuse. Both files must agree: kernel 1 with
// config 2 is refused.
NS_TEST("real", NsReal, Ipv6Switches)
{
    struct Case {
        const char* kernel; // nullptr: no file
        const char* config;
        bool allowed;
    } const cases[] = {
        {nullptr, nullptr, true},
        {"1\n", "1\n", true},
        {"1", nullptr, true},
        {"0\n", nullptr, false},
        {nullptr, "0\n", false},
        {nullptr, "", false},
        {"1\n", "2\n", false},
        {"x", nullptr, false},
        {nullptr, "01\n", true},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i);
        set_switch(kernel_switch, c.kernel);
        set_switch(config_switch, c.config);
        // A new name for each row ties the logged queries to that row.
        std::string name = "v6-" + std::to_string(i) + ".test";
        hostent* h = ZPL_GPL_Gethostbyname(name.c_str(), AF_INET6, nullptr);
        // A literal address needs no query, yet it is refused in the same way when IPv6 is off.
        // This shows the gate comes before the parsing result is returned.
        hostent* lit = ZPL_GPL_Gethostbyname("2001:db8::77", AF_INET6, nullptr);
        EXPECT_EQ(lit != nullptr, c.allowed);
        // IPv4 lookups are never gated.
        hostent* h4 = ZPL_GPL_Gethostbyname("multi.test", AF_INET, nullptr);
        EXPECT_NE(h4, nullptr);
        // This lookup is sent after the AAAA one, so once it is in the log, earlier queries are
        // there too. Without it, a count of zero could just mean that the server had not written
        // its line yet.
        std::string marker = "marker-" + std::to_string(i) + ".test";
        ZPL_GPL_Gethostbyname(marker.c_str(), AF_INET, nullptr);
        ASSERT_GE(wait_log(("] " + marker).c_str(), 1), 1u);
        size_t queries = log_lines(("query[AAAA] " + name + " ").c_str()).size();
        // The lookup returns null in both branches, so the number of queries is what tells a
        // refused family from an unknown name.
        if (c.allowed) {
            // v6-N.test is not known: the lookup was sent (to all four attempts).
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(queries, 4u);
        } else {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(queries, 0u);
        }
        i++;
    }
    // The table uses unknown names, so this known name shows that with both switches at 1 an
    // answer really comes back.
    set_switch(kernel_switch, "1\n");
    set_switch(config_switch, "1\n");
    hostent* h = ZPL_GPL_Gethostbyname("v6.test", AF_INET6, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addresses(h), (std::vector<std::string> {"2001:db8::20"}));
    // Both files are removed again, since later AAAA tests in this process expect IPv6 to be
    // allowed.
    set_switch(kernel_switch, nullptr);
    set_switch(config_switch, nullptr);
}

NS_TEST("real", NsReal, SourceAddress)
{
    hostent* h = ZPL_GPL_Gethostbyname("multi.test", AF_INET, "127.0.0.1");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addresses(h).size(), 2u);
    // An IPv6 source sends the A question to ::1.
    size_t before = log_lines("query[A] gw.test from ::1").size();
    EXPECT_EQ(
        ZPL_GPL_Gethostbyname("gw.test", AF_INET, "::1"), nullptr); // dnsmasq does not know it
    // The source address, not the family asked for, picks the server here. All four attempts of
    // this A lookup go to ::1, where without a source two would have gone to 127.0.0.1.
    EXPECT_EQ(wait_log("query[A] gw.test from ::1", before + 4), before + 4);
    EXPECT_EQ(log_lines("query[A] gw.test from 127.0.0.1").size(), 0u);
    h = ZPL_GPL_Gethostbyname("multi.test", AF_INET6, "::1");
    ASSERT_NE(h, nullptr);
    // A source that is not an address of this host: nothing is sent, no retry.
    double t0 = now_s();
    EXPECT_EQ(ZPL_GPL_Gethostbyname("src.test", AF_INET, "192.0.2.99"), nullptr);
    // One second is less than a single 2 s receive wait, so passing means that the lookup gave up
    // without waiting for a reply.
    EXPECT_LT(now_s() - t0, 1.0);
    ZPL_GPL_Gethostbyname("marker-src.test", AF_INET, nullptr);
    ASSERT_GE(wait_log("] marker-src.test", 1), 1u);
    EXPECT_EQ(log_lines("src.test from").size() - log_lines("marker-src.test").size(), 0u);
}

// ---------------------------------------------------------------- the C library's resolver

NS_TEST("real", NsReal, HostTextsWithNames)
{
    // The second argument is a default port. It is used for "gw.test", giving 99, but the port in
    // "gw6.test:21" replaces it. The IPv6 text comes back with brackets to keep the port apart
    // from the address.
    sized_sockaddr* lsa = xhost2sockaddr("gw.test", 99);
    EXPECT_EQ(text(xmalloc_sockaddr2dotted(&lsa->u.sa)), "192.0.2.1:99");
    free(lsa);
    lsa = xhost2sockaddr("gw6.test:21", 99);
    EXPECT_EQ(text(xmalloc_sockaddr2dotted(&lsa->u.sa)), "[2001:db8::1]:21");
    free(lsa);
    // The call ends the process, so googletest runs it in a child and checks the exit status and
    // the message there.
    EXPECT_EXIT(
        xhost2sockaddr("nosuch.test", 1), ExitedWithCode(1), "^t: bad address 'nosuch.test'\n$");

    sockaddr_in sin {};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "198.51.100.10", &sin.sin_addr);
    EXPECT_EQ(text(xmalloc_sockaddr2host_noport(reinterpret_cast<sockaddr*>(&sin))), "multi.test");
    EXPECT_EQ(
        text(xmalloc_sockaddr2dotted_noport(reinterpret_cast<sockaddr*>(&sin))), "198.51.100.10");

    testing::internal::CaptureStderr();
    sockaddr_in r {};
    EXPECT_EQ(INET_resolve("gw.test", &r, 0), 0);
    EXPECT_EQ(r.sin_addr.s_addr, inet_addr("192.0.2.1"));
    EXPECT_EQ(INET_resolve("multi.test", &r, 0), 0);
    EXPECT_EQ(INET_resolve("nosuch.test", &r, 0), -1);
    sockaddr_in6 r6 {};
    EXPECT_EQ(INET6_resolve("gw6.test", &r6), 0);
    EXPECT_EQ(r6.sin6_family, AF_INET6);
    EXPECT_EQ(r6.sin6_addr.s6_addr[15], 1);
    EXPECT_EQ(INET6_resolve("nosuch.test", &r6), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // The capture spans five lookups, two of which fail. A full match on one line shows that
    // INET_resolve fails silently and that INET6_resolve alone reports. The number is left open
    // because resolver error codes differ between C libraries.
    EXPECT_TRUE(testing::internal::RE::FullMatch(err, "t: getaddrinfo: nosuch\\.test: -[0-9]+\n"))
        << err;

    sockaddr_in6 s6 {};
    s6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::10", &s6.sin6_addr);
    EXPECT_EQ(text(INET6_rresolve(&s6, 0)), "multi.test");
}

// Repeats lookups whose answers should be remembered, then counts PTR queries in the log. The
// numbers hold only if nothing else in the run has asked for these two addresses.
NS_TEST("real", NsReal, ReverseNameCache)
{
    auto v4 = [](const char* a) {
        sockaddr_in s {};
        s.sin_family = AF_INET;
        inet_pton(AF_INET, a, &s.sin_addr);
        return s;
    };
    sockaddr_in gw = v4("10.0.0.1");
    sockaddr_in net = v4("10.0.0.0");
    uint32_t mask8 = inet_addr("255.0.0.0");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(text(INET_rresolve(&gw, 0, 0)), "gw-ptr.test");
    // A network (no bits outside the mask) is formatted, not looked up.
    EXPECT_EQ(text(INET_rresolve(&net, 0, mask8)), "10.0.0.0");
    EXPECT_EQ(text(INET_rresolve(&net, 0, mask8)), "10.0.0.0");
    // Forced host lookup of the same address: its own cache entry.
    EXPECT_EQ(text(INET_rresolve(&net, 0x4000, mask8)), "net10.test");
    EXPECT_EQ(text(INET_rresolve(&net, 0x4000, mask8)), "net10.test");
    // Asking again without 0x4000 must still give the digits, which shows that the cached host
    // name did not replace the network's entry.
    EXPECT_EQ(text(INET_rresolve(&net, 0, mask8)), "10.0.0.0");
    EXPECT_EQ(text(INET_rresolve(&gw, 1, 0)), "10.0.0.1");

    ZPL_GPL_Gethostbyname("marker-rr.test", AF_INET, nullptr);
    ASSERT_GE(wait_log("] marker-rr.test", 1), 1u);
    EXPECT_EQ(log_lines("query[PTR] 1.0.0.10.in-addr.arpa").size(), 1u);
    EXPECT_EQ(log_lines("query[PTR] 0.0.0.10.in-addr.arpa").size(), 1u);
}

// Returns the port in host byte order. The tests bind to port 0 and need this to learn which port
// the kernel chose.
int bound(int fd, sockaddr_in6* sa)
{
    socklen_t len = sizeof *sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(sa), &len);
    return ntohs(sa->sin6_port);
}

NS_TEST("real", NsReal, LinkLocalScope)
{
    // fe80::1 is on br0 only and fe80::2 on br1 only, so a bind succeeds only
    // with the right scope (the scope read back by getsockname is not used:
    // the emulator of the target build garbles it).
    ASSERT_NE(if_nametoindex("br0"), 0u);
    ASSERT_NE(if_nametoindex("br1"), 0u);
    // Without a scope: the LAN bridge.
    int ls = create_and_bind_stream_or_die("fe80::1", 0);
    sockaddr_in6 sa {};
    int port = bound(ls, &sa);
    // The kernel completes a connection into the listen queue, so the connect below succeeds
    // although nothing calls accept.
    ASSERT_EQ(listen(ls, 2), 0);
    // The client must name the interface as well, because a link-local address means nothing
    // without one.
    std::string peer = "[fe80::1%br0]:" + std::to_string(port);
    sized_sockaddr* lsa = xdotted2sockaddr(peer.c_str(), 0);
    int c = xconnect_stream(lsa);
    EXPECT_GE(c, 0);
    close(c);
    free(lsa);
    close(ls);
    // Without a scope the bind is tried on br0, where fe80::2 does not exist, so the kernel
    // refuses the address.
    EXPECT_EXIT(create_and_bind_stream_or_die("fe80::2", 0), ExitedWithCode(1),
        "^t: bind: Cannot assign requested address\n$");
    // A scope in the text stands.
    ls = create_and_bind_stream_or_die("fe80::2%br1", 0);
    EXPECT_GE(ls, 0);
    close(ls);
    // The 0 in the text takes the place of the argument 7, so the kernel picks a free port.
    ls = create_and_bind_or_die("[fe80::2%br1]:0", 7, SOCK_DGRAM);
    EXPECT_NE(bound(ls, &sa), 7);
    close(ls);
}

// ---------------------------------------------------------------- hostile replies

struct HostileCase {
    const char* name;
    int family;
    const char* source;
    int naddrs; // 0: null
    const char* order; // the servers of the queries logged for the name
};

// The order string has one character for each query, 4 or 6 for the server asked, so its length is
// also the expected number of attempts. "4466" is a reply rejected four times and "4" a reply
// accepted at once. onlycname is accepted too, so it returns null after one query. The counts stop
// at 8 even when more addresses arrive, and a source address keeps the attempts on its own family,
// as in "6666".
const HostileCase hostile_cases[] = {
    {"ok.h.test", AF_INET, nullptr, 1, "4"},
    {"ok.h.test", AF_INET6, nullptr, 1, "6"},
    {"ten.h.test", AF_INET, nullptr, 8, "4"},
    {"ten.h.test", AF_INET6, nullptr, 8, "6"},
    {"many.h.test", AF_INET, nullptr, 8, "4"},
    {"many.h.test", AF_INET6, nullptr, 8, "6"},
    {"cname.h.test", AF_INET, nullptr, 2, "4"},
    {"onlycname.h.test", AF_INET, nullptr, 0, "4"},
    {"tc.h.test", AF_INET, nullptr, 1, "4"},
    {"name255.h.test", AF_INET, nullptr, 1, "4"},
    {"name256.h.test", AF_INET, nullptr, 0, "4466"},
    {"wrongid.h.test", AF_INET, nullptr, 0, "4466"},
    {"wrongid.h.test", AF_INET6, nullptr, 0, "6644"},
    {"qrclear.h.test", AF_INET, nullptr, 0, "4466"},
    {"rcode2.h.test", AF_INET, nullptr, 0, "4466"},
    {"ancount0.h.test", AF_INET, nullptr, 0, "4466"},
    {"short.h.test", AF_INET, nullptr, 0, "4466"},
    {"trunc.h.test", AF_INET, nullptr, 0, "4466"},
    {"trunc.h.test", AF_INET6, nullptr, 0, "6644"},
    {"loop.h.test", AF_INET, nullptr, 0, "4466"},
    {"selfptr.h.test", AF_INET, nullptr, 0, "4466"},
    {"pastend.h.test", AF_INET, nullptr, 0, "4466"},
    {"rdlen3.h.test", AF_INET, nullptr, 0, "4466"},
    {"rdlen3.h.test", AF_INET6, nullptr, 0, "6644"},
    {"mixlen.h.test", AF_INET, nullptr, 0, "4466"},
    {"mixlen.h.test", AF_INET6, nullptr, 0, "6644"},
    {"hugeqd.h.test", AF_INET, nullptr, 0, "4466"},
    {"extlabel.h.test", AF_INET, nullptr, 0, "4466"},
    {"manycname.h.test", AF_INET, nullptr, 0, "4466"},
    {"wrongid.s6.h.test", AF_INET, "::1", 0, "6666"},
    {"wrongid.s4.h.test", AF_INET6, "127.0.0.1", 0, "4444"},
};

NS_TEST("hostile", NsHostile, EachReplyGetsItsResult)
{
    for (const HostileCase& c : hostile_cases) {
        std::string what = std::string(c.name) + (c.family == AF_INET ? " A" : " AAAA");
        SCOPED_TRACE(what);
        // These are the DNS type numbers of A and AAAA, as the responder logs them.
        const int qtype = c.family == AF_INET ? 1 : 28;
        // The spaces on both sides stop the key from matching a longer name or another type. Some
        // names occur once for each family, so the type has to be part of it.
        std::string key = std::string(" ") + c.name + " " + std::to_string(qtype) + " ";
        size_t before = log_lines(key.c_str()).size();
        double t0 = now_s();
        hostent* h = ZPL_GPL_Gethostbyname(c.name, c.family, c.source);
        // The limit is below one 2 s wait, so a rejected reply must lead straight to the next
        // attempt and not to waiting for a better one.
        EXPECT_LT(now_s() - t0, 1.5); // the responder always answers at once
        std::vector<std::string> lines = log_lines(key.c_str());
        // There is no wait_log here, so the check relies on the responder logging a query before
        // its reply is seen. The size is asserted first because the loop below reads these lines.
        ASSERT_EQ(lines.size() - before, strlen(c.order));
        std::string order, id;
        for (size_t i = before; i < lines.size(); i++) {
            const std::string& l = lines[i];
            order += l[0];
            // One identifier for all attempts; recursion desired only.
            std::string this_id = l.substr(l.size() - 10, 4);
            if (id.empty())
                id = this_id;
            EXPECT_EQ(this_id, id) << l;
            EXPECT_EQ(l.substr(l.size() - 5), "0100\n") << l;
        }
        EXPECT_EQ(order, c.order);
        if (c.naddrs == 0) {
            EXPECT_EQ(h, nullptr);
            continue;
        }
        ASSERT_NE(h, nullptr);
        std::vector<std::string> got = addresses(h);
        ASSERT_EQ(got.size(), size_t(c.naddrs));
        for (int i = 0; i < c.naddrs; i++) { // in reply order
            char want[64];
            if (c.family == AF_INET)
                snprintf(want, sizeof want, "203.0.113.%d", i + 1);
            else
                snprintf(want, sizeof want, "2001:db8::%x", i + 1);
            EXPECT_EQ(got[size_t(i)], want);
        }
        // h_name is the owner of the first address record, which is the CNAME's target in that
        // case and the queried name in most others. name255 checks the longest name accepted.
        if (strncmp(c.name, "cname.", 6) == 0)
            EXPECT_EQ(std::string(h->h_name), std::string("target.") + c.name);
        else if (strncmp(c.name, "name255.", 8) == 0)
            EXPECT_EQ(strlen(h->h_name), 255u);
        else
            EXPECT_STREQ(h->h_name, c.name);
    }
}

NS_TEST("hostile", NsHostile, RootAndUnsendableNames)
{
    // An empty name is the DNS root and can be asked for: it is logged as "." with type 1.
    hostent* h = ZPL_GPL_Gethostbyname("", AF_INET, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "");
    EXPECT_EQ(addresses(h), (std::vector<std::string> {"203.0.113.9"}));
    EXPECT_EQ(log_lines("4 . 1 ").size(), 1u);

    // These cannot be encoded: a label of 64 bytes is one over the limit of 63, two names hold an
    // empty label, and the last has eight labels of 62 bytes, 504 with their dots, before its
    // ending.
    const std::string unsendable[] = {
        std::string(64, 'a') + ".h.test", "ok..h.test", ".ok.h.test",
        std::string(62, 'b') + "." + std::string(62, 'b') + "." + std::string(62, 'b') + "." +
            std::string(62, 'b') + "." + std::string(62, 'b') + "." + std::string(62, 'b') + "." +
            std::string(62, 'b') + "." + std::string(62, 'b') + ".ok.h.test", // over 496 bytes
    };
    // Log lines have fields parted by spaces, so this needle counts queries for whatever name, and
    // an unchanged count means that nothing was sent.
    size_t before = log_lines(" ").size();
    for (const std::string& n : unsendable) {
        SCOPED_TRACE(n.substr(0, 16));
        EXPECT_EQ(ZPL_GPL_Gethostbyname(n.c_str(), AF_INET, nullptr), nullptr);
    }
    EXPECT_EQ(log_lines(" ").size(), before);
}

// The default action of SIGALRM would end the process. An empty handler lets the signal interrupt
// a blocked receive and do nothing else.
void on_tick(int) { }

NS_TEST("hostile", NsHostile, SilentServersBoundTheWait)
{
    // Four attempts of 2 s; a once-a-second tick like the transfer clients'
    // (a handler without restart) neither cuts a wait short nor stretches it.
    for (bool ticking : {false, true}) {
        SCOPED_TRACE(ticking ? "with a ticking SIGALRM" : "quiet");
        struct sigaction sa { };
        sa.sa_handler = on_tick;
        sigaction(SIGALRM, &sa, nullptr);
        // 300000 microseconds are 0.3 s, so several ticks fall into each 2 s wait. In the quiet
        // run both values are zero, which leaves the timer off.
        itimerval tick {{0, ticking ? 300000 : 0}, {0, ticking ? 300000 : 0}};
        setitimer(ITIMER_REAL, &tick, nullptr);
        size_t before = log_lines(" silent.h.test 1 ").size();
        double t0 = now_s();
        EXPECT_EQ(ZPL_GPL_Gethostbyname("silent.h.test", AF_INET, nullptr), nullptr);
        double took = now_s() - t0;
        // A zero timer is disarmed, so no tick reaches the checks or later tests.
        tick = {};
        setitimer(ITIMER_REAL, &tick, nullptr);
        // Four waits of 2 s make 8 s. Waits ended by a tick would finish far below 7.8 s, and
        // waits begun anew at each tick would run past 9.5 s.
        EXPECT_GE(took, 7.8);
        EXPECT_LE(took, 9.5);
        EXPECT_EQ(log_lines(" silent.h.test 1 ").size() - before, 4u);
    }
}

// ---------------------------------------------------------------- no server

NS_TEST("none", NsNoServer, RefusedAttemptsDoNotWait)
{
    // Nothing listens on port 53: each attempt's receive fails at once with
    // the refusal, so four attempts take far less than one 2 s wait.
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "A" : "AAAA");
        double t0 = now_s();
        EXPECT_EQ(ZPL_GPL_Gethostbyname("x.test", family, nullptr), nullptr);
        EXPECT_LT(now_s() - t0, 1.9);
    }
}

} // namespace
