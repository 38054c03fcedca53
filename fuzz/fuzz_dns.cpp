// libFuzzer target for the DNS client's reply walk (and its query encoder).
// Input: one control byte, then the reply as received.  Control bit 0 picks
// the question type (A / AAAA), bit 1 a wrong identifier, bits 2-4 the size of
// the extra area in addresses.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "diag/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const unsigned ctl = data[0];
    const int qtype = (ctl & 1) ? DNS_TYPE_AAAA : DNS_TYPE_A;
    const size_t addrlen = qtype == DNS_TYPE_A ? 4 : 16;
    data++;
    size--;

    // An exact-size copy: any read past the reply is caught.
    auto* reply = static_cast<unsigned char*>(malloc(size ? size : 1));
    memcpy(reply, data, size);
    uint16_t id = size >= 2 ? uint16_t((reply[0] << 8) | reply[1]) : 0;
    if (ctl & 2)
        id ^= 0x8001;

    const size_t slots = (ctl >> 2) & 7;
    auto* extra = static_cast<unsigned char*>(malloc(slots * addrlen + 1));
    dns_answer ans;
    ans.extra = extra;
    ans.extra_size = slots * addrlen;
    if (dns_parse_reply(reply, size, id, qtype, &ans) == 0) {
        // Every result must point inside what was given.
        volatile size_t sink = strlen(ans.name);
        if (sink >= DNS_OWNER_MAX)
            abort();
        if (ans.type) {
            if (ans.rdlength != addrlen || ans.data_offset + ans.rdlength > size ||
                ans.data != reply + ans.data_offset)
                abort();
            for (size_t i = 0; i < ans.rdlength; i++)
                sink = sink + ans.data[i];
        }
        if (ans.extra_count < 0 || ans.extra_count > DNS_MAX_EXTRA ||
            size_t(ans.extra_count) * addrlen > ans.extra_size)
            abort();
        for (size_t i = 0; i < size_t(ans.extra_count) * addrlen; i++)
            sink = sink + extra[i];
    }
    free(extra);

    // The same bytes as a name to encode.
    char* name = static_cast<char*>(malloc(size + 1));
    memcpy(name, data, size);
    name[size] = '\0';
    unsigned char query[DNS_PACKET_MAX];
    int n = dns_encode_query(query, name, id, qtype);
    if (n > int(DNS_PACKET_MAX))
        abort();
    free(name);
    free(reply);
    return 0;
}
