// The diagnostics' shared pieces: the Internet checksum, the judges of
// received ICMP / ICMPv6 datagrams, ping's results file and traceroute's
// rebuild of "/var/TRStats" (on files in a scratch directory).
#include "diag/icmp_reply.h"
#include "diag/ping_engine.h"
#include "diag/tr_stats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds IPv4, ICMP and ICMPv6 datagrams byte by byte and checks the verdicts that the checksum
// and reply judges give on them. Small builders return byte vectors, which are joined into outer
// header, message and quoted probe and handed over as pointer and length. Malformed input comes
// from shortening a vector or raising a header-length nibble. The text tests compare complete
// output, and those for the results file run in a temporary directory of their own, where each
// rebuild starts from what the previous one left, so the order of calls matters.
void be16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

// An IPv4 header of IHL words (options zero) with protocol PROTO and TTL.
Bytes ip4(int ihl, uint8_t proto, uint8_t ttl = 64)
{
    Bytes b(size_t(ihl) * 4, 0);
    // The low nibble counts 32-bit words: 5 gives 20 bytes, 15 gives 0x4F and 60 bytes. The
    // total-length field stays zero, so a judge has to go by the size of the buffer.
    b[0] = uint8_t(0x40 | ihl);
    b[8] = ttl;
    b[9] = proto;
    return b;
}

// The first vector is taken by value, so the caller's copy stays as it was and one reply can be
// reused behind several headers.
Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The two words fill bytes 4 to 7: identifier and sequence number in an echo message, unused and
// next-hop MTU in a "fragmentation needed" one. The checksum stays zero, and the judges are
// expected to accept such messages.
Bytes icmp(uint8_t type, uint8_t code, uint16_t w1, uint16_t w2, size_t data = 0)
{
    Bytes b(8 + data, 0);
    b[0] = type;
    b[1] = code;
    be16(b, 4, w1);
    be16(b, 6, w2);
    return b;
}

TEST(DiagChecksum, KnownSumsOddLengthsAndSelfCheck)
{
    // RFC 1071's example words sum to ddf2; the checksum is its complement.
    const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The four words add up to 0x2ddf0; folding the carry 2 back in gives 0xddf2, whose complement
    // is 0x220d.
    EXPECT_EQ(inet_cksum(words, sizeof words), uint16_t(~0xddf2));
    // an odd last byte is the high byte of a word
    const uint8_t odd[] = {0x12, 0x34, 0x56};
    // 0x1234 + 0x5600 is 0x6834, so the result is 0x97cb. Taking the last byte as 0x0056 would
    // give another value.
    EXPECT_EQ(inet_cksum(odd, 3), uint16_t(~(0x1234 + 0x5600)));
    // a packet with its checksum in place sums to zero
    Bytes p = icmp(8, 0, 0x1234, 7, 56);
    p[9] = 0xAB;
    uint16_t c = inet_cksum(p.data(), p.size());
    // Bytes 2 and 3 were still zero while the sum was taken, which the checksum's definition
    // requires.
    be16(p, 2, c);
    EXPECT_EQ(inet_cksum(p.data(), p.size()), 0);
    // chaining a pseudo-header gives the same result as one buffer
    Bytes both = cat(Bytes {1, 2, 3, 4}, p);
    // The prefix has an even length, so the packet's bytes keep their high and low places in the
    // words.
    EXPECT_EQ(inet_cksum(p.data(), p.size(), inet_sum(both.data(), 4)),
        inet_cksum(both.data(), both.size()));
}

TEST(DiagPingJudge, RepliesOthersAndWhatIsIgnored)
{
    const uint16_t id = 0x4321;
    Bytes reply = icmp(0, 0, id, 5, 56);
    const uint32_t stamp = 0xA1B2C3D4;
    // The stamp takes the first four data bytes in host order, as the sender reads back its own
    // bytes.
    memcpy(reply.data() + 8, &stamp, 4);
    // Protocol 1 is ICMP. The TTL of 61 is in the outer header, and the 64 bytes expected below
    // are the 8-byte ICMP header plus 56 of data.
    Bytes dgram = cat(ip4(5, 1, 61), reply);
    ping_reply r = ping4_judge(dgram.data(), dgram.size(), id, 56);
    EXPECT_EQ(r.kind, PING_ECHO_REPLY);
    EXPECT_EQ(r.seq, 5);
    EXPECT_EQ(r.ttl, 61);
    EXPECT_EQ(r.icmp_len, 64u);
    EXPECT_TRUE(r.has_stamp);
    EXPECT_EQ(r.stamp, stamp);

    // IP options are skipped by the header length
    Bytes opt = cat(ip4(15, 1), reply);
    // The datagram is 124 bytes long, and the 60 header bytes must not count towards the message.
    EXPECT_EQ(ping4_judge(opt.data(), opt.size(), id, 56).icmp_len, 64u);

    struct Case {
        const char* what;
        Bytes dgram;
        size_t datalen;
        int kind;
    };
    // The data length is what the sender asked for: with 56, a reply carrying 20 data bytes is
    // ignored, while with 0 the bare 8-byte header is a full reply. An error message is reported
    // as "other" instead of being dropped.
    const Case cases[] = {
        {"another identifier", cat(ip4(5, 1), icmp(0, 0, id + 1, 5, 56)), 56, PING_IGNORE},
        {"our own request", cat(ip4(5, 1), icmp(8, 0, id, 5, 56)), 56, PING_IGNORE},
        {"shorter than the data", cat(ip4(5, 1), icmp(0, 0, id, 5, 20)), 56, PING_IGNORE},
        {"a reply without data", cat(ip4(5, 1), icmp(0, 0, id, 5, 0)), 0, PING_ECHO_REPLY},
        {"unreachable with our id", cat(ip4(5, 1), icmp(3, 1, id, 0, 28)), 20, PING_OTHER},
        {"no time stamp", cat(ip4(5, 1), icmp(0, 0, id, 9, 2)), 2, PING_ECHO_REPLY},
    };
    for (const Case& c : cases) {
        ping_reply got = ping4_judge(c.dgram.data(), c.dgram.size(), id, c.datalen);
        EXPECT_EQ(got.kind, c.kind) << c.what;
    }
    Bytes nostamp = cat(ip4(5, 1), icmp(0, 0, id, 9, 2));
    // Two data bytes cannot hold the four-byte stamp, yet the reply itself still counts.
    EXPECT_FALSE(ping4_judge(nostamp.data(), nostamp.size(), id, 2).has_stamp);

    // a header that claims 60 bytes in a 28-byte datagram is not read past its end
    Bytes liar = cat(ip4(5, 1), icmp(0, 0, id, 5, 0));
    liar[0] = 0x4F;
    EXPECT_EQ(ping4_judge(liar.data(), liar.size(), id, 0).kind, PING_IGNORE);
    // Three bytes do not even hold the fixed 20-byte IP header.
    Bytes tiny = {0x45, 0, 0};
    EXPECT_EQ(ping4_judge(tiny.data(), tiny.size(), id, 0).kind, PING_IGNORE);

    // IPv6: the message alone
    Bytes r6 = icmp(129, 0, id, 3, 56);
    ping_reply g6 = ping6_judge(r6.data(), r6.size(), id, 56);
    EXPECT_EQ(g6.kind, PING_ECHO_REPLY);
    EXPECT_EQ(g6.seq, 3);
    EXPECT_EQ(g6.icmp_len, 64u);
    Bytes q6 = icmp(128, 0, id, 3, 56);
    EXPECT_EQ(ping6_judge(q6.data(), q6.size(), id, 56).kind, PING_IGNORE);
    Bytes o6 = icmp(1, 4, id, 0, 56);
    ping_reply go6 = ping6_judge(o6.data(), o6.size(), id, 56);
    EXPECT_EQ(go6.kind, PING_OTHER);
    EXPECT_EQ(go6.type, 1);
    // One byte short of 8 + 56, cut through the length argument alone.
    EXPECT_EQ(ping6_judge(r6.data(), 63, id, 56).kind, PING_IGNORE);
}

// The probe as quoted by a router: its IP header, then 8 bytes of UDP/ICMP.
Bytes quoted_udp(uint16_t sport, uint16_t dport, int ihl = 5)
{
    // The ports are the first four bytes; UDP length and checksum stay zero, as the matching does
    // not depend on them.
    Bytes l4(8, 0);
    be16(l4, 0, sport);
    be16(l4, 2, dport);
    return cat(ip4(ihl, 17, 1), l4);
}

TEST(DiagTracerouteJudge, AnswersToTheCurrentProbeOnly)
{
    // The first value is the UDP source port or the echo identifier, the second the sequence
    // number, the third the UDP destination port; the flag selects echo probes.
    const tr_probe_id udp {0x8123, 7, 33441, false};
    // Outer header, ICMP header, quoted IP header and quoted UDP header make 20 + 8 + 20 + 8 = 56
    // bytes. The TTL of 63 must come from the outer header, not the 1 in the quoted one.
    Bytes te = cat(ip4(5, 1, 63), cat(icmp(11, 0, 0, 0), quoted_udp(0x8123, 33441)));
    tr_answer a = tr4_judge(te.data(), te.size(), udp);
    EXPECT_EQ(a.kind, TR_TIME_EXCEEDED);
    EXPECT_EQ(a.ttl, 63);
    EXPECT_EQ(a.hlen, 20u);

    // Type 3 code 4 carries the MTU in its last header word. The quoted header has six words, so
    // the ports start 24 bytes into the quote, not 20.
    Bytes frag = cat(ip4(5, 1), cat(icmp(3, 4, 0, 1400), quoted_udp(0x8123, 33441, 6)));
    tr_answer f = tr4_judge(frag.data(), frag.size(), udp);
    EXPECT_EQ(f.kind, TR_UNREACH);
    EXPECT_EQ(f.code, 4);
    EXPECT_EQ(f.mtu, 1400u);

    struct Case {
        const char* what;
        Bytes dgram;
        int kind;
    };
    Bytes truncated = te;
    // Leaves seven of the eight quoted UDP bytes. Both ports are still there, but the judge wants
    // the whole eight.
    truncated.resize(te.size() - 1);
    // The ports differ from the current probe by one, so near misses are covered. The last row has
    // 27 bytes, one below the minimum of 28, and gets a verdict of its own.
    const Case cases[] = {
        {"an earlier probe", cat(ip4(5, 1), cat(icmp(11, 0, 0, 0), quoted_udp(0x8123, 33440))),
            TR_NONE},
        {"another sender's probe",
            cat(ip4(5, 1), cat(icmp(11, 0, 0, 0), quoted_udp(0x8124, 33441))), TR_NONE},
        {"reassembly time exceeded",
            cat(ip4(5, 1), cat(icmp(11, 1, 0, 0), quoted_udp(0x8123, 33441))), TR_NONE},
        {"an echo reply to UDP probes", cat(ip4(5, 1), icmp(0, 0, 0x8123, 7)), TR_NONE},
        {"an echo request", cat(ip4(5, 1), icmp(8, 0, 0x8123, 7)), TR_NONE},
        {"quote cut before the ports", truncated, TR_NONE},
        {"shorter than header + 8", cat(ip4(5, 1), Bytes(7, 0)), TR_SHORT},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tr4_judge(c.dgram.data(), c.dgram.size(), udp).kind, c.kind) << c.what;

    // the quoted header claims options that are not in the datagram
    Bytes liar = te;
    // Offset 28 is the first byte of the quoted IP header. It now claims 60 bytes where 28 remain.
    liar[20 + 8] = 0x4F;
    EXPECT_EQ(tr4_judge(liar.data(), liar.size(), udp).kind, TR_NONE);

    const tr_probe_id echo {0x8123, 7, 0, true};
    Bytes rep = cat(ip4(5, 1, 1), icmp(0, 0, 0x8123, 7));
    tr_answer e = tr4_judge(rep.data(), rep.size(), echo);
    EXPECT_EQ(e.kind, TR_ECHO_REPLY);
    EXPECT_EQ(e.ttl, 1);
    // The quote holds what was sent, an echo request of type 8, although a direct answer would be
    // of type 0.
    Bytes inner = cat(ip4(5, 1, 1), icmp(8, 0, 0x8123, 7));
    Bytes ex = cat(ip4(5, 1), cat(icmp(11, 0, 0, 0), inner));
    EXPECT_EQ(tr4_judge(ex.data(), ex.size(), echo).kind, TR_TIME_EXCEEDED);
    // Right identifier, but sequence number 8 instead of 7.
    Bytes other = cat(ip4(5, 1), icmp(0, 0, 0x8123, 8));
    EXPECT_EQ(tr4_judge(other.data(), other.size(), echo).kind, TR_NONE);
}

// The UDP header after the IPv6 part is left zero, so a match has to come from the 16-byte
// payload, which holds identifier, sequence number and send time.
Bytes quoted6(uint32_t ident, uint32_t seq, bool fragment, uint8_t next = 17)
{
    Bytes ip6(40, 0);
    ip6[0] = 0x60;
    // Next-header value 44 announces a fragment header, whose own first byte then names the real
    // protocol.
    ip6[6] = fragment ? 44 : next;
    Bytes out = ip6;
    if (fragment) {
        Bytes fh(8, 0);
        fh[0] = next;
        out = cat(out, fh);
    }
    Bytes payload(16, 0);
    tr6_fill_payload(payload.data(), payload.size(), ident, seq, 12, 345678);
    return cat(cat(out, Bytes(8, 0)), payload);
}

TEST(DiagTraceroute6Judge, QuotedPayloadWithOrWithoutFragmentHeader)
{
    for (bool fragment : {false, true}) {
        Bytes m = cat(icmp(3, 0, 0, 0), quoted6(4242, 9, fragment));
        tr6_answer a = tr6_judge(m.data(), m.size(), 4242, 9);
        EXPECT_EQ(a.kind, TR_TIME_EXCEEDED) << fragment;
        // The send time is recovered from the quote, so the caller need not remember it per probe.
        EXPECT_EQ(a.sec, 12u);
        EXPECT_EQ(a.usec, 345678u);
        Bytes u = cat(icmp(1, 4, 0, 0), quoted6(4242, 9, fragment));
        tr6_answer b = tr6_judge(u.data(), u.size(), 4242, 9);
        EXPECT_EQ(b.kind, TR_UNREACH);
        EXPECT_EQ(b.code, 4);
        // every cut of the quote is refused, none is read past
        for (size_t n = 0; n < m.size(); n++) {
            // The whole message is 72 bytes, or 80 with the fragment header; losing just the last
            // payload byte is enough for a refusal.
            Bytes cut(m.begin(), m.begin() + long(n));
            EXPECT_EQ(tr6_judge(cut.data(), cut.size(), 4242, 9).kind, TR_NONE) << n;
        }
    }
    Bytes old = cat(icmp(3, 0, 0, 0), quoted6(4242, 8, false));
    EXPECT_EQ(tr6_judge(old.data(), old.size(), 4242, 9).kind, TR_NONE);
    // Protocol 6 is TCP: the payload matches, but the quote is not of a UDP probe.
    Bytes tcp = cat(icmp(1, 4, 0, 0), quoted6(4242, 9, false, 6));
    EXPECT_EQ(tr6_judge(tcp.data(), tcp.size(), 4242, 9).kind, TR_NONE);
    Bytes reasm = cat(icmp(3, 1, 0, 0), quoted6(4242, 9, false));
    EXPECT_EQ(tr6_judge(reasm.data(), reasm.size(), 4242, 9).kind, TR_NONE);
    // Type 2 is "packet too big", which is not taken as an answer even though the quote matches.
    Bytes big = cat(icmp(2, 0, 0, 1280), quoted6(4242, 9, false));
    EXPECT_EQ(tr6_judge(big.data(), big.size(), 4242, 9).kind, TR_NONE);
}

std::string stats(const ping_figures& f)
{
    char buf[512];
    // The returned length bounds the string, so a count that disagrees with the text shows up in
    // the comparison.
    size_t n = ping_format_stats(buf, sizeof buf, f);
    return std::string(buf, n);
}

TEST(DiagPingStats, LinesDuringAndAtTheEnd)
{
    // Times are in microseconds. The average is 20000 / 4 = 5000, or 5.000 ms, not a division by
    // the 3 received; the loss is one of four, 25 percent.
    ping_figures f {false, "203.0.113.2", 4, 3, 1, 4, 1500, 12345, 20000};
    EXPECT_EQ(stats(f),
        "0\nHost = 203.0.113.2\nSent = 4\nReceive = 3\nLost = 25\n"
        "Min = 1.500 ms\nMax = 12.345 ms\nAverage = 5.000 ms\n");
    f.done = true;
    EXPECT_EQ(stats(f).substr(0, 2), "1\n");
    // no round trip measured: zeros, not the start value of the minimum
    ping_figures none {true, "2001:db8::2", 2, 0, 0, 0, UINT32_MAX, 0, 0};
    EXPECT_EQ(stats(none),
        "1\nHost = 2001:db8::2\nSent = 2\nReceive = 0\nLost = 100\n"
        "Min = 0.000 ms\nMax = 0.000 ms\nAverage = 0.000 ms\n");
    EXPECT_EQ(ping_loss_percent(0, 0), 0u);
    // One lost of three is 33.3, rounded down. More replies than requests count as no loss,
    // nothing sent avoids a division by zero, and the largest count times 100 needs more than 32
    // bits.
    EXPECT_EQ(ping_loss_percent(3, 2), 33u);
    EXPECT_EQ(ping_loss_percent(3, 5), 0u);
    EXPECT_EQ(ping_loss_percent(UINT32_MAX, 0), 100u);
}

class DiagTrStats : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp() replaces the X characters in place.
        char tmpl[] = "/tmp/diag_trstats.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        stats_path = dir + "/TRStats";
        tmp_path = dir + "/TRStatsTmp";
    }
    void TearDown() override
    {
        // Both files have to go before rmdir(), which refuses a directory with entries; unlinking
        // an absent one does no harm.
        unlink(stats_path.c_str());
        unlink(tmp_path.c_str());
        rmdir(dir.c_str());
    }
    // The pointers borrow from the fixture's strings and hold as long as those are not changed.
    tr_stats_files files() const { return {stats_path.c_str(), tmp_path.c_str()}; }
    std::string read() const
    {
        FILE* f = fopen(stats_path.c_str(), "r");
        // Tells a missing file from an empty one.
        if (!f)
            return "(none)";
        std::string s;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        fclose(f);
        return s;
    }
    void write(const char* text) const
    {
        FILE* f = fopen(stats_path.c_str(), "w");
        fputs(text, f);
        fclose(f);
    }
    std::string dir, stats_path, tmp_path;
};

tr_hop_result hop(const char* host, const char* addr, unsigned long code, unsigned long a,
    unsigned long b, unsigned long c)
{
    tr_hop_result h {};
    snprintf(h.host, sizeof h.host, "%s", host);
    snprintf(h.addr, sizeof h.addr, "%s", addr);
    h.error_code = code;
    h.times[0] = a;
    h.times[1] = b;
    h.times[2] = c;
    return h;
}

TEST_F(DiagTrStats, BlocksAccumulateAndTheFinalRewriteAddsNone)
{
    tr_hop_result h1 = hop("gw.test", "198.51.100.2", 0, 1, 2, 3);
    tr_hop_result h2 = hop("*", "*", 0, 0, 0, 0);
    tr_hop_result h3 = hop("", "203.0.113.2", 3, 4, 5, 6);
    tr_stats_rebuild(files(), 3, 6, &h1, 3);
    EXPECT_EQ(read(),
        "3\nResponseTime: 6 ms\nRouteHopsNumber:1\nhop: 3\nHopHost: gw.test\n"
        "HopHostAddress: 198.51.100.2\nHopErrorCode: 0\nHopRTTimes: 1,2,3\n");
    tr_stats_rebuild(files(), 4, 10006, &h2, 3);
    // With a probe count of 1, the first time alone is written, although the hop holds three.
    tr_stats_rebuild(files(), 5, 10021, &h3, 1);
    const char* blocks = "hop: 3\nHopHost: gw.test\nHopHostAddress: 198.51.100.2\n"
                         "HopErrorCode: 0\nHopRTTimes: 1,2,3\n"
                         "hop: 4\nHopHost: *\nHopHostAddress: *\nHopErrorCode: 0\n"
                         "HopRTTimes: 0,0,0\n"
                         "hop: 5\nHopHost: \nHopHostAddress: 203.0.113.2\nHopErrorCode: 3\n"
                         "HopRTTimes: 4\n";
    EXPECT_EQ(read(), std::string("5\nResponseTime: 10021 ms\nRouteHopsNumber:3\n") + blocks);
    // A null hop rewrites the header and keeps the blocks: the first line becomes 0 while the hop
    // count stays 3.
    tr_stats_rebuild(files(), 0, 10021, nullptr, 3);
    EXPECT_EQ(read(), std::string("0\nResponseTime: 10021 ms\nRouteHopsNumber:3\n") + blocks);
    // The temporary file must not be left behind.
    EXPECT_NE(access(tmp_path.c_str(), F_OK), 0);
}

TEST_F(DiagTrStats, AFileThatIsNoResultsFileCountsAsNone)
{
    // The third line carries no hop count, so the old text is dropped, including its last line,
    // which looks like a block.
    write("garbage\nmore\nno count here\nhop: 1\n");
    tr_hop_result h = hop("", "192.0.2.1", 0, 7, 0, 0);
    tr_stats_rebuild(files(), 1, 7, &h, 2);
    EXPECT_EQ(read(),
        "1\nResponseTime: 7 ms\nRouteHopsNumber:1\nhop: 1\nHopHost: \n"
        "HopHostAddress: 192.0.2.1\nHopErrorCode: 0\nHopRTTimes: 7,0\n");
    // a file that cannot be written is skipped without a trace
    tr_stats_files nowhere {"/nonexistent-dir/TRStats", "/nonexistent-dir/TRStatsTmp"};
    tr_stats_rebuild(nowhere, 1, 7, &h, 2);
    EXPECT_NE(access("/nonexistent-dir", F_OK), 0);
}

} // namespace
