// Builds DNS messages byte by byte for the client's tests and fuzz seeds.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct DnsMsg {
    std::vector<unsigned char> b;

    DnsMsg& u8(unsigned v)
    {
        b.push_back(static_cast<unsigned char>(v));
        return *this;
    }
    DnsMsg& u16(unsigned v) { return u8(v >> 8).u8(v); }
    DnsMsg& u32(uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
    DnsMsg& raw(const std::string& s)
    {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    DnsMsg& header(unsigned id, unsigned flags, unsigned qd, unsigned an)
    {
        return u16(id).u16(flags).u16(qd).u16(an).u16(0).u16(0);
    }
    // Dotted text as labels and the zero byte ("" is the root).
    DnsMsg& name(const std::string& dotted)
    {
        size_t s = 0;
        while (s < dotted.size()) {
            size_t e = dotted.find('.', s);
            if (e == std::string::npos)
                e = dotted.size();
            u8(unsigned(e - s)).raw(dotted.substr(s, e - s));
            s = e + 1;
        }
        return u8(0);
    }
    DnsMsg& ptr(unsigned offset) { return u16(0xC000 | offset); }
    DnsMsg& question(const std::string& qname, unsigned qtype)
    {
        return name(qname).u16(qtype).u16(1);
    }
    // Record fields after an owner name already written.
    DnsMsg& rr(unsigned type, unsigned rdlength, const std::string& data)
    {
        return u16(type).u16(1).u32(60).u16(rdlength).raw(data);
    }
    DnsMsg& a_rec(unsigned owner_ptr, const char addr[4])
    {
        return ptr(owner_ptr).rr(1, 4, std::string(addr, 4));
    }
    size_t size() const { return b.size(); }
};

// A standard reply to question QNAME of QTYPE: header, question, no answers yet.
inline DnsMsg dns_reply_start(
    unsigned id, unsigned an, const std::string& qname, unsigned qtype, unsigned flags = 0x8180)
{
    DnsMsg m;
    m.header(id, flags, 1, an).question(qname, qtype);
    return m;
}
