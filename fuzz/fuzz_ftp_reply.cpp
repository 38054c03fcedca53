// The FTP client's reply parsers over arbitrary reply lines.
#include <cstdint>
#include <string>

#include "transfer/ftp.h"

// Gives each input line to all four parsers, with one ftp_reply_state kept across the lines so
// that earlier lines can affect later ones.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    ftp_reply_state st {};
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        // c_str() cuts the line at its first NUL.
        std::string line = text.substr(pos, nl - pos).c_str();
        ftp_reply_line(&st, line.c_str());
        ftp_parse_pasv(line.c_str());
        ftp_parse_epsv(line.c_str());
        ftp_parse_size(line.c_str());
        pos = nl + 1;
    }
    return 0;
}
