// The interface block, byte counts, the /proc/net/dev layouts and the
// hardware tables of ifconfig and arp.
#include "netconf/interface.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <net/if.h>
#include <string>

namespace {

// Runs f against an in-memory stream and returns what it wrote. The buffer and length from
// open_memstream are only dependable after a flush or close, so fclose has to come before the
// string is built. The buffer belongs to the caller, hence the free once it has been copied.
template<typename F>
std::string capture(F f)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    f(out);
    fclose(out);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Builds an IPv4 address in a generic sockaddr, which is as large as sockaddr_in, so it can be
// returned by value and assigned straight to the record's address fields.
sockaddr inet(const char* dotted)
{
    sockaddr sa {};
    auto* sin = reinterpret_cast<sockaddr_in*>(&sa);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &sin->sin_addr);
    return sa;
}

// A name no interface has, so no IPv6 lines are added.
interface base_record()
{
    // The empty braces matter: the tests set only the fields they need and rely on the others
    // starting out cleared, such as the metric, which is then printed as 1.
    interface ife {
    };
    strcpy(ife.name, "zz9x");
    // With -1 no queue length is printed, even after the collisions counter where statistics are
    // shown.
    ife.tx_queue_len = -1;
    ife.mtu = 1500;
    return ife;
}

} // namespace

TEST(NetconfDisplay, ByteCounts)
{
    // The fraction is cut off, not rounded: 1048575 / 1024 is 1023.999, shown as 1023.9 KiB. The
    // largest 64-bit value likewise ends in .9 TiB.
    struct {
        unsigned long long n;
        const char* text;
    } cases[] = {
        {0, "X bytes:0 (0.0 B)"},
        {1023, "X bytes:1023 (1023.0 B)"},
        {1024, "X bytes:1024 (1.0 KiB)"},
        {1536, "X bytes:1536 (1.5 KiB)"},
        {1048575, "X bytes:1048575 (1023.9 KiB)"},
        {1048576, "X bytes:1048576 (1.0 MiB)"},
        {5ull << 40, "X bytes:5497558138880 (5.0 TiB)"},
        // at most four divisions
        {3ull << 50, "X bytes:3377699720527872 (3072.0 TiB)"},
        {18446744073709551615ull, "X bytes:18446744073709551615 (16777215.9 TiB)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(capture([&](FILE* f) { print_bytes(f, c.n); }), c.text) << c.n;
}

TEST(NetconfDisplay, CompressedSlipLinesAndTheDeviceMap)
{
    interface ife = base_record();
    // Types 257 and 259 add the compressed counters to the packet lines. The heading for 257 is
    // UNSPEC with sixteen address bytes, printed even though all are zero.
    ife.type = 257;
    ife.flags = IFF_UP | IFF_POINTOPOINT | IFF_RUNNING;
    ife.has_ip = true;
    ife.addr = inet("192.0.2.1");
    ife.dstaddr = inet("192.0.2.2");
    ife.netmask = inet("255.255.255.255");
    ife.statistics_valid = true;
    // Larger than 32 bits can hold (4294967295), so a narrowed counter would show up in the text.
    ife.stats.rx_packets = 5000000000ull;
    ife.stats.rx_compressed = 7;
    ife.stats.tx_compressed = 8;
    ife.stats.rx_bytes = 1536;
    ife.map.irq = 5;
    ife.map.base_addr = 0x300;
    ife.map.mem_start = 0xd0000;
    ife.map.mem_end = 0xdffff;
    ife.map.dma = 3;
    std::string s = capture([&](FILE* f) { print_interface_block(&ife, f); });
    // The whole block is compared, so trailing spaces and the closing blank line are part of the
    // expected format.
    EXPECT_EQ(s,
        "zz9x      Link encap:UNSPEC  HWaddr 00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00  \n"
        "          inet addr:192.0.2.1  P-t-P:192.0.2.2  Mask:255.255.255.255\n"
        "          UP POINTOPOINT RUNNING  MTU:1500  Metric:1\n"
        "          RX packets:5000000000 errors:0 dropped:0 overruns:0 frame:0\n"
        "             compressed:7\n"
        "          TX packets:0 errors:0 dropped:0 overruns:0 carrier:0\n"
        "          collisions:0 compressed:8 \n"
        "          RX bytes:1536 (1.5 KiB)  TX bytes:0 (0.0 B)\n"
        "          Interrupt:5 Base address:0x300 Memory:d0000-dffff DMA chan:3 \n"
        "\n");
    ife.type = 259;
    EXPECT_NE(capture([&](FILE* f) { print_interface_block(&ife, f); }).find("compressed:7"),
        std::string::npos);
}

TEST(NetconfDisplay, FlagsMediaAndUnsetAddresses)
{
    interface ife = base_record();
    ife.type = 1;
    // The second byte is zero, so this has to be a copy by length; a string copy would stop after
    // 0x02.
    memcpy(ife.hwaddr, "\x02\x00\x5e\x10\x20\x30", 6);
    // IFF_PORTSEL and IFF_AUTOMEDIA do not appear among the flag words. They show up in the
    // heading as the media text instead, where port 4 gives 100baseT and the automatic flag adds
    // (auto).
    ife.flags = IFF_BROADCAST | IFF_SLAVE | IFF_MASTER | IFF_PORTSEL | IFF_AUTOMEDIA;
    ife.metric = 3;
    // Does not appear in the expected text: statistics_valid stays unset here, and the block has
    // no packet or collision lines.
    ife.tx_queue_len = 1000;
    ife.map.port = 4;
    // an address without broadcast and netmask answers
    ife.has_ip = true;
    ife.addr = inet("198.51.100.7");
    ife.map.base_addr = 0x80; // below 0x100: the line stays empty
    std::string s = capture([&](FILE* f) { print_interface_block(&ife, f); });
    EXPECT_EQ(s,
        "zz9x      Link encap:Ethernet  HWaddr 02:00:5E:10:20:30  Media:100baseT(auto)\n"
        "          inet addr:198.51.100.7  Bcast:[NONE SET]  Mask:[NONE SET]\n"
        "          BROADCAST SLAVE MASTER  MTU:1500  Metric:3\n"
        "          \n"
        "\n");

    // Nothing but name, type, queue length and MTU is set: no address line, no statistics, no
    // device map line, and [NO FLAGS] in place of the flag words.
    interface bare = base_record();
    bare.type = 772;
    EXPECT_EQ(capture([&](FILE* f) { print_interface_block(&bare, f); }),
        "zz9x      Link encap:Local Loopback  \n"
        "          [NO FLAGS]  MTU:1500  Metric:1\n"
        "\n");
    // IPv6-in-IPv4 hides a zero address, shows another
    bare.type = 776;
    // Position 0 means the block starts with this text, and the newline right after the title
    // shows that no HWaddr was added.
    EXPECT_EQ(capture([&](FILE* f) {
        print_interface_block(&bare, f);
    }).find("zz9x      Link encap:IPv6-in-IPv4  \n"),
        0u);
    bare.hwaddr[0] = 0xc0;
    EXPECT_NE(capture([&](FILE* f) {
        print_interface_block(&bare, f);
    }).find("HWaddr C0-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00  "),
        std::string::npos);
}

TEST(NetconfDisplay, ProcNetDevLayouts)
{
    // The layout is chosen from the column titles in the header: a compressed column, else a bytes
    // column, else packets only.
    EXPECT_EQ(
        procnetdev_version(" face |bytes    packets errs drop fifo frame compressed multicast|"
                           "bytes    packets errs drop fifo colls carrier compressed\n"),
        PND_COMPRESSED);
    EXPECT_EQ(
        procnetdev_version(" face |bytes    packets errs drop fifo frame|bytes\n"), PND_BYTES);
    EXPECT_EQ(
        procnetdev_version(" face |packets errs drop fifo frame|packets\n"), PND_PACKETS_ONLY);

    char name[IFNAME_MAX + 1];
    user_net_device_stats st;
    // Each counter equals its column number, except the first, so a wrong value names the column
    // it was read from. Receive fills columns 1 to 8 and transmit 9 to 16. The first count touches
    // the colon, as wide numbers leave no space.
    char l3[] = "eth0:6000000000 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
    ASSERT_NE(procnetdev_parse(l3, PND_COMPRESSED, name, &st), nullptr);
    EXPECT_STREQ(name, "eth0");
    EXPECT_EQ(st.rx_bytes, 6000000000ull);
    EXPECT_EQ(st.rx_packets, 2u);
    EXPECT_EQ(st.rx_compressed, 7u);
    EXPECT_EQ(st.rx_multicast, 8u);
    EXPECT_EQ(st.tx_bytes, 9u);
    EXPECT_EQ(st.collisions, 14u);
    EXPECT_EQ(st.tx_carrier_errors, 15u);
    EXPECT_EQ(st.tx_compressed, 16u);

    // Six receive columns, then seven transmit ones, so tx_bytes is the 7th. The same st is
    // reused, so rx_compressed being 0 also shows that the 7 from the previous line was cleared.
    char l2[] = "  lo: 1 2 3 4 5 6 7 8 9 10 11 12 13\n";
    ASSERT_NE(procnetdev_parse(l2, PND_BYTES, name, &st), nullptr);
    EXPECT_EQ(st.tx_bytes, 7u);
    EXPECT_EQ(st.tx_carrier_errors, 13u);
    EXPECT_EQ(st.rx_compressed, 0u);

    // Without byte columns there are five receive and six transmit counters: tx_packets is the
    // 6th, and rx_bytes reads 0.
    char l1[] = "  sl0: 1 2 3 4 5 6 7 8 9 10 11\n";
    ASSERT_NE(procnetdev_parse(l1, PND_PACKETS_ONLY, name, &st), nullptr);
    EXPECT_EQ(st.rx_packets, 1u);
    EXPECT_EQ(st.tx_packets, 6u);
    EXPECT_EQ(st.tx_carrier_errors, 11u);
    EXPECT_EQ(st.rx_bytes, 0u);

    // a short line leaves the missing counters at 0
    char shortline[] = "  x: 5\n";
    ASSERT_NE(procnetdev_parse(shortline, PND_COMPRESSED, name, &st), nullptr);
    EXPECT_EQ(st.rx_bytes, 5u);
    EXPECT_EQ(st.tx_compressed, 0u);

    // Sixteen letters are refused and the fifteen below accepted. Both lines carry the same three
    // counters, so only the name length decides.
    char longname[] = " abcdefghijklmnop: 1 2 3\n";
    EXPECT_EQ(procnetdev_parse(longname, PND_COMPRESSED, name, &st), nullptr);
    char fifteen[] = " abcdefghijklmno: 1 2 3\n";
    EXPECT_NE(procnetdev_parse(fifteen, PND_COMPRESSED, name, &st), nullptr);
    char nocolon[] = " eth0 1 2 3\n";
    EXPECT_EQ(procnetdev_parse(nocolon, PND_COMPRESSED, name, &st), nullptr);
}

TEST(NetconfDisplay, HardwareTablesAndMacTexts)
{
    EXPECT_EQ(get_hwtype("ether")->alen, 6);
    EXPECT_EQ(get_hwtype("loop")->alen, 0);
    EXPECT_EQ(get_hwtype("frob"), nullptr);
    EXPECT_STREQ(get_hwntype(1)->name, "ether");
    EXPECT_STREQ(get_hwntype(512)->title, "Point-to-Point Protocol");
    EXPECT_STREQ(get_hwntype(65534)->name, "unspec");
    EXPECT_STREQ(get_hwntype(776)->title, "IPv6-in-IPv4");
    EXPECT_EQ(get_aftype("inet")->af, AF_INET);
    EXPECT_EQ(get_aftype("inet6")->alen, 16);
    EXPECT_EQ(get_aftype("ipx"), nullptr);

    // A valid text has exactly six groups of one or two hex digits in either case, with nothing
    // after them. "000" fails on its length although its value would fit.
    struct {
        const char* text;
        int result;
        unsigned char mac[6];
    } cases[] = {
        {"0:1:2:3:4:5", 0, {0, 1, 2, 3, 4, 5}},
        {"aa:BB:cC:0d:e:F0", 0, {0xaa, 0xbb, 0xcc, 0x0d, 0x0e, 0xf0}},
        {"0:1:2:3:4", -1, {}},
        {"0:1:2:3:4:5:6", -1, {}},
        {"000:1:2:3:4:5", -1, {}},
        {"0:1:2:3:4:5 ", -1, {}},
        {"0:1::3:4:5", -1, {}},
        {"g:1:2:3:4:5", -1, {}},
        {"", -1, {}},
    };
    for (const auto& c : cases) {
        unsigned char mac[6] = {};
        EXPECT_EQ(parse_mac(c.text, mac), c.result) << c.text;
        // The bytes are compared only on success; what a refused text leaves in mac is not laid
        // down.
        if (c.result == 0) {
            EXPECT_EQ(memcmp(mac, c.mac, 6), 0) << c.text;
        }
    }
    sockaddr sa {};
    ASSERT_EQ(get_hwtype("ether")->input("2:0:0:0:0:9", &sa), 0);
    // The family is the hardware type number, the same 1 that get_hwntype maps to ether, and the
    // address bytes start at sa_data[0].
    EXPECT_EQ(sa.sa_family, 1);
    EXPECT_EQ(sa.sa_data[5], 9);
}
