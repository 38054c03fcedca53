// The /proc/net line parsers: fields, bounds, and the byte order of the
// addresses, which the kernel prints as host-order words (so these cases
// build their lines the same way on every host, the big-endian target too).
#include "netconf/procnet.h"
#include "netconf/routes.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <net/route.h>
#include <string>
#include <vector>

namespace {

std::string word(const char* dotted)
{
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    char buf[16];
    snprintf(buf, sizeof buf, "%08X", a.s_addr);
    return buf;
}

// The inverse of word() for a parsed value. inet_ntoa writes into a static buffer, so the result
// is copied into a string before another call can overwrite it.
std::string dotted(uint32_t s_addr)
{
    in_addr a;
    a.s_addr = s_addr;
    return inet_ntoa(a);
}

} // namespace

TEST(NetconfProcnet, RouteLines)
{
    // The neighbouring counters hold different values (1, 2, 5), so a parser that is off by one
    // column gives a wrong metric instead of passing by luck.
    std::string line = "eth0\t" + word("192.0.2.0") + "\t" + word("198.51.100.254") +
        "\t0003\t1\t2\t5\t" + word("255.255.255.0") + "\t1500\t4096\t7\n";
    route_line r;
    ASSERT_EQ(parse_route_line(line.c_str(), &r), 11);
    EXPECT_STREQ(r.iface, "eth0");
    EXPECT_EQ(dotted(r.dst), "192.0.2.0");
    EXPECT_EQ(dotted(r.gw), "198.51.100.254");
    EXPECT_EQ(dotted(r.mask), "255.255.255.0");
    EXPECT_EQ(r.flags, 3u);
    EXPECT_EQ(r.metric, 5);
    EXPECT_EQ(r.irtt, 7);
    // A short line returns the number of fields read before it ended, so callers have to compare
    // the count.
    EXPECT_EQ(parse_route_line("eth0 00000000 00000000\n", &r), 3);
    // A blank line gives -1, not 0.
    EXPECT_EQ(parse_route_line("\n", &r), -1);
    // the interface field is bounded by its buffer; the rest of the name
    // is no number, so the line is bad
    std::string longname(200, 'x');
    EXPECT_EQ(parse_route_line((longname + " 0 0 1 0 0 0 0 0 0 0\n").c_str(), &r), 1);
    // 63 characters and the terminating NUL: the cut name is still a proper string.
    EXPECT_EQ(strlen(r.iface), 63u);
}

TEST(NetconfProcnet, Route6LinesAndAddressText)
{
    const char* line = "20010db8007700000000000000000000 30 00000000000000000000000000000000 00 "
                       "20010db8000100000000000000000002 00000001 00000002 0000000a 00010003     "
                       "eth0\n";
    route6_line r;
    // The text has ten columns but a complete line counts 9, so one column is read past without
    // being counted.
    ASSERT_EQ(parse_route6_line(line, &r), 9);
    // The prefix length is hex in this table: 30 is 3 * 16 = 48. The use counter 0000000a is
    // likewise 10.
    EXPECT_EQ(r.dst_len, 48u);
    EXPECT_EQ(r.metric, 1u);
    EXPECT_EQ(r.use, 10u);
    EXPECT_EQ(r.flags, 0x10003u);
    EXPECT_STREQ(r.iface, "eth0");
    // Eight groups of four digits, seven colons and the NUL make exactly 40. The text is never
    // shortened with "::", so every address needs the full size.
    char text[40];
    route6_address_text(r.dst, text);
    EXPECT_STREQ(text, "2001:0db8:0077:0000:0000:0000:0000:0000");
    route6_address_text(r.gw, text);
    EXPECT_STREQ(text, "2001:0db8:0001:0000:0000:0000:0000:0002");
}

TEST(NetconfProcnet, RouteFlagTexts)
{
    // The second member is the mask of flags that may appear, so the same bits can give different
    // texts for the two families. A reject route starts with "!" in place of "U", and other
    // letters still follow it.
    struct {
        unsigned flags, shown;
        const char* text;
    } cases[] = {
        {RTF_UP, RTF_SHOWN4, "U"},
        {RTF_UP | RTF_GATEWAY, RTF_SHOWN4, "UG"},
        {RTF_UP | RTF_HOST | RTF_GATEWAY | RTF_DYNAMIC | RTF_MODIFIED | RTF_REINSTATE, RTF_SHOWN4,
            "UGHRDM"},
        {RTF_UP | RTF_REJECT, RTF_SHOWN4, "!"},
        {RTF_UP | RTF_REJECT | RTF_HOST, RTF_SHOWN4, "!H"},
        // the IPv6 letters only where they are shown
        {RTF_UP | RTF_GATEWAY | 0x10000 | 0x40000 | 0x1000000, RTF_SHOWN4, "UG"},
        {RTF_UP | RTF_GATEWAY | 0x10000 | 0x40000 | 0x1000000 | RTF_DYNAMIC, RTF_SHOWN6, "UGDAC"},
    };
    for (const auto& c : cases) {
        char text[16];
        route_flags_text(c.flags, c.shown, text);
        EXPECT_STREQ(text, c.text) << std::hex << c.flags;
    }
}

TEST(NetconfProcnet, InetLines)
{
    // Ports and queue sizes are hex: 0FA0 is 4000 and D431 is 54321. The queue pair is transmit
    // first, then receive.
    std::string l4 = "   0: " + word("127.0.0.1") + ":0FA0 " + word("192.0.2.9") +
        ":D431 01 00000005:00000007 00:00000000 00000000     0        0 7172 1 "
        "000000002be3403f 100 0 0 10 0\n";
    inet_line r;
    // Ten fields, from the slot to the timer length, make a usable line. What follows may vary, so
    // the count is only checked from below.
    ASSERT_GE(parse_inet_line(l4.c_str(), &r), 10);
    EXPECT_EQ(r.family, AF_INET);
    // An IPv4 address sits in the first 32-bit word of the in6_addr, so one record type serves
    // both families.
    EXPECT_EQ(dotted(r.local.s6_addr32[0]), "127.0.0.1");
    EXPECT_EQ(dotted(r.remote.s6_addr32[0]), "192.0.2.9");
    EXPECT_EQ(r.local_port, 4000u);
    EXPECT_EQ(r.remote_port, 54321u);
    EXPECT_EQ(r.state, 1u);
    EXPECT_EQ(r.txq, 5u);
    EXPECT_EQ(r.rxq, 7u);

    in6_addr a6;
    inet_pton(AF_INET6, "2001:db8::1:2", &a6);
    char hex[33];
    // The kernel prints an IPv6 address as four host-order words, so each word is formatted by
    // itself as in word(); printing byte by byte would be wrong on little-endian hosts.
    snprintf(hex, sizeof hex, "%08X%08X%08X%08X", a6.s6_addr32[0], a6.s6_addr32[1], a6.s6_addr32[2],
        a6.s6_addr32[3]);
    std::string l6 = std::string("   1: ") + hex +
        ":0FA1 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000     0        0 7173 1\n";
    ASSERT_GE(parse_inet_line(l6.c_str(), &r), 10);
    EXPECT_EQ(r.family, AF_INET6);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &r.local, text, sizeof text);
    EXPECT_STREQ(text, "2001:db8::1:2");
    EXPECT_EQ(r.remote_port, 0u);

    // Read as scanf would, 0A passes for a remote address, and the missing colon after it ends the
    // line at four fields.
    EXPECT_LT(parse_inet_line("   0: 0100007F:0FA0 0A\n", &r), 10);
    EXPECT_LT(parse_inet_line("", &r), 10);
    // a local and a remote address of different families is no line
    EXPECT_LT(parse_inet_line(("   1: " + std::string(hex) +
                                  ":0FA1 00000000:0000 0A 00000000:00000000 00:00000000 0 0 0 1\n")
                                  .c_str(),
                  &r),
        10);
}

TEST(NetconfProcnet, UnixLines)
{
    char with_path[] = "00000000a155827d: 00000002 00000000 00010000 0001 01  4372 /tmp/a b\n";
    unix_line r;
    // The seven fields are the ones up to the inode. The path is not counted, because a socket may
    // have none.
    ASSERT_EQ(parse_unix_line(with_path, &r), 7);
    EXPECT_EQ(r.refcnt, 2u);
    EXPECT_EQ(r.flags, 0x10000u);
    EXPECT_EQ(r.type, 1u);
    EXPECT_EQ(r.state, 1u);
    EXPECT_EQ(r.inode, 4372u);
    // The path is the whole rest of the line, blanks included, without the newline.
    EXPECT_STREQ(r.path, "/tmp/a b");
    char no_path[] = "0000000000000000: 00000003 00000000 00000000 0002 03  4373\n";
    ASSERT_EQ(parse_unix_line(no_path, &r), 7);
    // Without a path the record holds an empty string, not a null pointer.
    EXPECT_STREQ(r.path, "");
    char abstract_[] = "0000000000000000: 00000002 00000000 00000000 0001 03 9 @srv\n";
    ASSERT_EQ(parse_unix_line(abstract_, &r), 7);
    EXPECT_STREQ(r.path, "@srv");
    char bogus[] = "0000000000000000: 00000002 zz\n";
    EXPECT_LT(parse_unix_line(bogus, &r), 7);
}

// The hand-written socket line parsers read what the C library's scanf reads
// with the table formats, on every cut and on bytes changed anywhere in real
// lines (sign, blank, separator, a letter that is no digit).
std::vector<std::string> variants(const std::string& line)
{
    std::vector<std::string> out;
    // Runs up to and including the full size, so both the empty string and the unchanged line are
    // among the cuts.
    for (size_t i = 0; i <= line.size(); i++)
        out.push_back(line.substr(0, i));
    // Each position takes seven replacements, so a line of n characters gives n + 1 cuts and 7n
    // changed copies: 25 for three characters.
    for (size_t i = 0; i < line.size(); i++)
        for (char c : {' ', ':', '-', '+', 'g', 'x', '0'}) {
            std::string v = line;
            v[i] = c;
            out.push_back(v);
        }
    return out;
}

TEST(NetconfProcnet, SocketLinesReadAsScanfReadsThem)
{
    const std::string inet[] = {
        "   0: 0100007F:0FA0 0900020C:D431 01 00000005:00000007 00:00000000 00000000     0        "
        "0 7172 1 000000002be3403f 100 0 0 10 0\n",
        "  12: B80D0120000000000000000002000100:0FA1 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 02:0000012C 00000000     0        0 7173 1\n",
        // fields too long for their words
        "   1: 0100007F:123456789ABCDEF0123 0100007F:-1 1FFFFFFFF 123456789ABCDEF0123:5 0:1\n",
    };
    for (const std::string& base : inet)
        for (const std::string& v : variants(base)) {
            SCOPED_TRACE(v);
            inet_line r;
            int n = parse_inet_line(v.c_str(), &r);
            int slot, uid, timeout;
            unsigned lport, rport, state, timer_run;
            unsigned long txq, rxq, time_len, retr;
            long inode;
            char local[65], remote[65], more[513];
            // The reference reading. The widths 64 and 512 leave room for the NUL in the arrays
            // above; the conversions after the tenth are optional.
            int want = sscanf(v.c_str(),
                "%d: %64[0-9A-Fa-f]:%X %64[0-9A-Fa-f]:%X %X %lX:%lX %X:%lX %lX %d %d %ld %512s",
                &slot, local, &lport, remote, &rport, &state, &txq, &rxq, &timer_run, &time_len,
                &retr, &uid, &timeout, &inode, more);
            // scanf fills the address arrays only once it has counted that far, so their lengths
            // are taken only then; before that they are uninitialised.
            size_t ll = want >= 2 ? strlen(local) : 0, rl = want >= 4 ? strlen(remote) : 0;
            // The format alone accepts any run of hex digits. Up to 8 digits is IPv4, exactly 32
            // is IPv6, and both ends must agree, so 9 digits, or 32 against 8, is refused.
            bool addresses =
                (ll <= 8 || ll == 32) && (rl <= 8 || rl == 32) && (ll <= 8) == (rl <= 8);
            // For a bad line only the failure is compared, not the exact count, since the parser
            // may stop at the address where scanf reads on.
            if (want < 10 || !addresses) {
                EXPECT_LT(n, 10);
                continue;
            }
            ASSERT_GE(n, 10);
            EXPECT_EQ(r.family, ll <= 8 ? AF_INET : AF_INET6);
            EXPECT_EQ(r.local_port, lport);
            EXPECT_EQ(r.remote_port, rport);
            EXPECT_EQ(r.state, state);
            EXPECT_EQ(r.txq, txq);
            EXPECT_EQ(r.rxq, rxq);
        }

    // The last line has numbers too long for their types and a negative one; what the C library
    // makes of them is the expected value.
    const std::string unix_lines[] = {
        "00000000a155827d: 00000002 00000000 00010000 0001 01  4372 /tmp/a b\n",
        "0000000000000000: 00000003 00000000 00000000 0002 03  4373\n",
        "123456789ABCDEF0123: 123456789ABCDEF0123 -2 0 1FFFFFFFF 1 99999999999999999999999 p\n",
    };
    for (const std::string& base : unix_lines)
        for (const std::string& v : variants(base)) {
            SCOPED_TRACE(v);
            std::string copy = v;
            unix_line r;
            int n = parse_unix_line(copy.data(), &r);
            unsigned long long address, inode;
            unsigned long refcnt, proto, flags;
            unsigned type, state;
            int path_at = 0;
            // If the newline was cut off or replaced, find gives npos and the whole text is kept.
            std::string cut = v.substr(0, v.find('\n'));
            // %n records where the path starts, after the blanks, and does not add to the count,
            // so a complete line is 7.
            int want = sscanf(cut.c_str(), "%llx: %lX %lX %lX %X %X %llu %n", &address, &refcnt,
                &proto, &flags, &type, &state, &inode, &path_at);
            // scanf reports an empty input as -1 where this parser returns 0; all other counts
            // must be equal.
            EXPECT_EQ(n, want < 0 ? 0 : want);
            // Past the point where reading stopped, the variables were never set and cannot be
            // compared.
            if (want < 7)
                continue;
            EXPECT_EQ(r.refcnt, refcnt);
            EXPECT_EQ(r.proto, proto);
            EXPECT_EQ(r.flags, flags);
            EXPECT_EQ(r.type, type);
            EXPECT_EQ(r.state, state);
            EXPECT_EQ(r.inode, inode);
            EXPECT_EQ(std::string(r.path), cut.substr((size_t)path_at));
        }
}

TEST(NetconfProcnet, ArpLines)
{
    arp_line r;
    // The "*" mask column counts as a field, which makes six.
    ASSERT_EQ(parse_arp_line("192.0.2.1        0x1         0x6         02:fc:00:00:00:05     *    "
                             "    eth0\n",
                  &r),
        6);
    EXPECT_STREQ(r.ip, "192.0.2.1");
    EXPECT_EQ(r.type, 1u);
    EXPECT_EQ(r.flags, 6u);
    EXPECT_STREQ(r.hwa, "02:fc:00:00:00:05");
    EXPECT_STREQ(r.dev, "eth0");
    std::string huge = std::string(300, '1') + " 0x1 0x2 " + std::string(300, 'a') + " * eth0\n";
    // The count is left unchecked here; the point is that 300 digits are cut to 99 and a NUL.
    parse_arp_line(huge.c_str(), &r);
    EXPECT_EQ(strlen(r.ip), 99u);
    EXPECT_LT(parse_arp_line("\n", &r), 4);
}
