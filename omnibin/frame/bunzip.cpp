// The bzip2 decoder behind the usage texts: one in-memory stream, via libbz2.
#include "ob_frame.h"
#include "ob_messages.h"

#include <bzlib.h>
#include <cstdlib>
#include <cstring>

struct bunzip_data {
    bz_stream strm;
    bool initialised;
    bool at_end;
};

enum { BUNZIP_ERR_DATA = -1, BUNZIP_ERR_NOT_BZIP = -2, BUNZIP_ERR_INPUT = -3, BUNZIP_ERR_MEM = -4 };

int start_bunzip(bunzip_data** bdp, int in_fd, const unsigned char* inbuf, int len)
{
    *bdp = nullptr;
    if (in_fd != -1 || !inbuf || len < 4)
        return BUNZIP_ERR_INPUT;
    bunzip_data* bd = (bunzip_data*)calloc(1, sizeof(bunzip_data));
    if (!bd)
        ob_error_msg_and_die("%s", ob_msg_memory_exhausted);
    *bdp = bd;
    if (memcmp(inbuf, "BZh", 3) != 0 || inbuf[3] < '1' || inbuf[3] > '9')
        return BUNZIP_ERR_NOT_BZIP;
    if (BZ2_bzDecompressInit(&bd->strm, 0, 0) != BZ_OK)
        ob_error_msg_and_die("%s", ob_msg_memory_exhausted);
    bd->initialised = true;
    bd->strm.next_in = (char*)inbuf;
    bd->strm.avail_in = (unsigned)len;
    // Reading the stream header allocates the working block; a failure to get
    // it ends the process at once.
    char probe;
    bd->strm.next_out = &probe;
    bd->strm.avail_out = 0;
    int r = BZ2_bzDecompress(&bd->strm);
    if (r == BZ_MEM_ERROR)
        ob_error_msg_and_die("%s", ob_msg_memory_exhausted);
    if (r != BZ_OK && r != BZ_STREAM_END)
        return BUNZIP_ERR_DATA;
    return 0;
}

int read_bunzip(bunzip_data* bd, char* outbuf, int len)
{
    if (!bd || !bd->initialised)
        return BUNZIP_ERR_INPUT;
    bd->strm.next_out = outbuf;
    bd->strm.avail_out = (unsigned)len;
    while (bd->strm.avail_out && !bd->at_end) {
        unsigned before_in = bd->strm.avail_in, before_out = bd->strm.avail_out;
        int r = BZ2_bzDecompress(&bd->strm);
        if (r == BZ_STREAM_END) {
            bd->at_end = true;
            break;
        }
        if (r == BZ_MEM_ERROR)
            ob_error_msg_and_die("%s", ob_msg_memory_exhausted);
        if (r != BZ_OK)
            return BUNZIP_ERR_DATA;
        // Running past the end of the input is an error.
        if (bd->strm.avail_in == 0 && before_in == 0 && before_out == bd->strm.avail_out)
            return BUNZIP_ERR_DATA;
    }
    return len - (int)bd->strm.avail_out;
}

void dealloc_bunzip(bunzip_data* bd)
{
    if (!bd)
        return;
    if (bd->initialised)
        BZ2_bzDecompressEnd(&bd->strm);
    free(bd);
}
