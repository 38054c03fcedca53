// The IPv4 routing table display.
#include "netconf/routes.h"

#include <cstdio>
#include <cstdlib>
#include <net/route.h>

#include "netconf/procnet.h"
#include "ob_messages.h"
#include "ob_xfuncs.h"
#include "sockaddr.h"

namespace {

// Prints the IPv4 routing table from /proc/net/route and turns route flag bits into letters for
// both address families. ob_displayroutes reads a line, has parse_route_line split it, skips
// routes that are not up, and assembles the output row in a local buffer. The put_ helpers each
// write at a cursor and return its new position, so their calls chain from left to right and add
// no NUL.
struct flag_letter {
    unsigned bit;
    char letter;
};
// In this order; the IPv6 "D" is the default-route flag.
constexpr flag_letter flag_letters[] = {
    {RTF_GATEWAY, 'G'},
    {RTF_HOST, 'H'},
    {RTF_REINSTATE, 'R'},
    {RTF_DYNAMIC, 'D'},
    {RTF_MODIFIED, 'M'},
    {0x10000, 'D'},
    {0x40000, 'A'},
    {0x1000000, 'C'},
};

} // namespace

// A letter appears when its bit is set in both FLAGS and SHOWN, which keeps the two "D" entries
// apart: each family's SHOWN mask holds just one of them. The first character plus all eight
// letters and the NUL take 10 of the 16 bytes.
void route_flags_text(unsigned flags, unsigned shown, char out[16])
{
    char* p = out;
    *p++ = (flags & RTF_REJECT) ? '!' : 'U';
    for (const flag_letter& f : flag_letters)
        if (flags & shown & f.bit)
            *p++ = f.letter;
    *p = '\0';
}

namespace {

// The row is built by hand: printf is most of the time of a large table.
char* put_text(char* q, const char* s, int width, int max)
{
    // WIDTH pads on the right with blanks; a MAX of 0 or more cuts the text, a negative one leaves
    // it whole.
    int n = 0;
    for (; s[n] && (max < 0 || n < max); n++)
        *q++ = s[n];
    for (; n < width; n++)
        *q++ = ' ';
    return q;
}

char* put_int(char* q, int v, int width, bool left)
{
    char digits[12];
    int n = 0;
    // Negating as unsigned also works for the smallest int, whose positive value does not fit an
    // int. Ten digits and a sign fit in the 12 bytes.
    unsigned u = v < 0 ? 0u - (unsigned)v : (unsigned)v;
    // Digits come out lowest first and are copied backwards below; do-while makes 0 print as one
    // digit.
    do
        digits[n++] = (char)('0' + u % 10);
    while (u /= 10);
    if (v < 0)
        digits[n++] = '-';
    int pad = width > n ? width - n : 0;
    if (!left)
        for (; pad; pad--)
            *q++ = ' ';
    while (n)
        *q++ = digits[--n];
    for (; pad; pad--)
        *q++ = ' ';
    return q;
}

void dotted(uint32_t s_addr, char out[16])
{
    const auto* b = reinterpret_cast<const unsigned char*>(&s_addr);
    char* q = out;
    for (int i = 0; i < 4; i++) {
        if (i)
            *q++ = '.';
        q = put_int(q, b[i], 0, true);
    }
    *q = '\0';
}

} // namespace

void ob_displayroutes(bool numeric, bool extended)
{
    constexpr char path[] = "/proc/net/route";
    FILE* fp = procnet_fopen(path);
    if (!fp)
        ob_perror_msg_and_die("can't open '%s'", path);
    printf(
        "Kernel IP routing table\nDestination     Gateway         Genmask         Flags %s Iface\n",
        extended ? "  MSS Window  irtt" : "Metric Ref    Use");
    char line[512];
    // The first line holds the column titles and is dropped; an empty file shows just the heading.
    if (!fgets(line, sizeof line, fp)) {
        fclose(fp);
        return;
    }
    while (fgets(line, sizeof line, fp)) {
        route_line r;
        int n = parse_route_line(line, &r);
        if (n < 0)
            break;
        if (n != 11)
            ob_error_msg_and_die("fscanf");
        if (!(r.flags & RTF_UP))
            continue;
        char dst_num[16], gw_num[16], mask[16], flags[16];
        // Null means numeric: the row then uses dst_num and gw_num. Otherwise these own the
        // resolver's strings, freed after each row.
        char* dst = nullptr;
        char* gw = nullptr;
        if (numeric) {
            dotted(r.dst, dst_num);
            dotted(r.gw, gw_num);
        } else {
            sockaddr_in s {};
            s.sin_family = AF_INET;
            s.sin_addr.s_addr = r.dst;
            // The destination is resolved with its route mask, the gateway as a single host with
            // an all-ones mask.
            dst = INET_rresolve(&s, RTF_DEFAULT_NAME, r.mask);
            s.sin_addr.s_addr = r.gw;
            gw = INET_rresolve(&s, RTF_FORCE_HOST, 0xFFFFFFFFu);
        }
        dotted(r.mask, mask);
        route_flags_text(r.flags, RTF_SHOWN4, flags);
        // "%-15.15s %-15.15s %-16s%-6s" then "%-6d %-2d %7d %s\n" or
        // "%5d %-5d %6d %s\n"
        char row[sizeof line + 128];
        char* q = row;
        q = put_text(q, dst ? dst : dst_num, 15, 15);
        *q++ = ' ';
        q = put_text(q, gw ? gw : gw_num, 15, 15);
        *q++ = ' ';
        q = put_text(q, mask, 16, -1);
        q = put_text(q, flags, 6, -1);
        if (extended) {
            q = put_int(q, r.mtu, 5, false);
            *q++ = ' ';
            q = put_int(q, r.window, 5, true);
            *q++ = ' ';
            q = put_int(q, r.irtt, 6, false);
        } else {
            q = put_int(q, r.metric, 6, true);
            *q++ = ' ';
            q = put_int(q, r.refcnt, 2, true);
            *q++ = ' ';
            q = put_int(q, r.use, 7, false);
        }
        *q++ = ' ';
        q = put_text(q, r.iface, 0, -1);
        *q++ = '\n';
        // The row has no NUL, so its length comes from the cursor.
        fwrite(row, 1, (size_t)(q - row), stdout);
        free(dst);
        free(gw);
    }
    fclose(fp);
}
