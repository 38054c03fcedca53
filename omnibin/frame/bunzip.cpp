// The bzip2 decoder behind the usage texts: one stream in memory, decoded
// block by block.  A block is Huffman-coded move-to-front indexes with runs of
// the front symbol, over a Burrows-Wheeler transform of run-length-coded
// bytes; every block and the whole stream carry a CRC that is checked.
#include "ob_frame.h"
#include "ob_xfuncs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

enum { BUNZIP_ERR_DATA = -1, BUNZIP_ERR_NOT_BZIP = -2, BUNZIP_ERR_INPUT = -3 };

constexpr int MAX_GROUPS = 6;
constexpr int MAX_ALPHA = 258; // 256 symbols, RUNA/RUNB in place of one, end of block
constexpr int MAX_CODE_LEN = 20;
constexpr int GROUP_SIZE = 50;
constexpr int MAX_SELECTORS = 32767; // what 15 bits can count
constexpr uint64_t BLOCK_MAGIC = 0x314159265359;
constexpr uint64_t END_MAGIC = 0x177245385090;

struct huffman_table {
    uint16_t perm[MAX_ALPHA]; // symbols in code order
    uint16_t count[MAX_CODE_LEN + 1]; // codes of each length
    uint32_t first[MAX_CODE_LEN + 1]; // first code of each length
    uint16_t index[MAX_CODE_LEN + 1]; // where that length starts in perm
};

} // namespace

struct bunzip_data {
    const unsigned char* in;
    const unsigned char* in_end;
    uint32_t bits; // unread bits, the oldest highest
    int nbits;

    uint32_t* tt; // the block: byte in the low 8 bits, next position above
    uint32_t block_max;
    uint32_t crc_table[256];
    uint32_t stream_crc, block_crc, want_block_crc;

    // output of the current block
    uint32_t pos; // next entry of tt to follow
    uint32_t left; // bytes of the block not yet produced
    int last; // the byte before, -1 at a block's start
    int same; // how many times it came in a row
    int repeat; // copies of last still to write
    bool in_block;
    bool at_end;

    unsigned char selectors[MAX_SELECTORS];
    huffman_table tables[MAX_GROUPS];
};

namespace {

// Reads n (up to 24) bits; -1 past the end of the input.
int get_bits(bunzip_data* bd, int n)
{
    while (bd->nbits < n) {
        if (bd->in == bd->in_end)
            return -1;
        bd->bits = (bd->bits << 8) | *bd->in++;
        bd->nbits += 8;
    }
    bd->nbits -= n;
    return (int)((bd->bits >> bd->nbits) & ((1u << n) - 1));
}

int64_t get_bits48(bunzip_data* bd)
{
    int hi = get_bits(bd, 24);
    int lo = hi < 0 ? -1 : get_bits(bd, 24);
    return lo < 0 ? -1 : ((int64_t)hi << 24) | lo;
}

int64_t get_bits32(bunzip_data* bd)
{
    int hi = get_bits(bd, 16);
    int lo = hi < 0 ? -1 : get_bits(bd, 16);
    return lo < 0 ? -1 : ((int64_t)hi << 16) | lo;
}

void make_table(huffman_table* t, const unsigned char* len, int alpha)
{
    memset(t->count, 0, sizeof t->count);
    for (int i = 0; i < alpha; i++)
        t->count[len[i]]++;
    uint32_t code = 0;
    int index = 0;
    for (int l = 1; l <= MAX_CODE_LEN; l++) {
        t->first[l] = code;
        t->index[l] = (uint16_t)index;
        code = (code + t->count[l]) << 1;
        index += t->count[l];
    }
    for (int l = 1, k = 0; l <= MAX_CODE_LEN; l++)
        for (int i = 0; i < alpha; i++)
            if (len[i] == l)
                t->perm[k++] = (uint16_t)i;
}

int decode_symbol(bunzip_data* bd, const huffman_table* t)
{
    uint32_t code = 0;
    for (int l = 1; l <= MAX_CODE_LEN; l++) {
        int b = get_bits(bd, 1);
        if (b < 0)
            return -1;
        code = (code << 1) | (uint32_t)b;
        uint32_t k = code - t->first[l];
        if (k < t->count[l])
            return t->perm[t->index[l] + k];
    }
    return -1;
}

// Reads the next block into tt; 1 done, 0 at the end of the stream, <0 error.
int read_block(bunzip_data* bd)
{
    int64_t magic = get_bits48(bd);
    int64_t crc = get_bits32(bd);
    if (magic < 0 || crc < 0)
        return BUNZIP_ERR_DATA;
    if ((uint64_t)magic == END_MAGIC)
        return (uint32_t)crc == bd->stream_crc ? 0 : BUNZIP_ERR_DATA;
    if ((uint64_t)magic != BLOCK_MAGIC)
        return BUNZIP_ERR_DATA;
    bd->want_block_crc = (uint32_t)crc;
    // randomised blocks are no longer made by any encoder
    int randomised = get_bits(bd, 1);
    int orig = get_bits(bd, 24);
    int used16 = get_bits(bd, 16);
    if (randomised != 0 || orig < 0 || used16 < 0)
        return BUNZIP_ERR_DATA;

    unsigned char seq_to_byte[256];
    int in_use = 0;
    for (int i = 0; i < 16; i++) {
        if (!(used16 & (0x8000 >> i)))
            continue;
        int m = get_bits(bd, 16);
        if (m < 0)
            return BUNZIP_ERR_DATA;
        for (int j = 0; j < 16; j++)
            if (m & (0x8000 >> j))
                seq_to_byte[in_use++] = (unsigned char)(i * 16 + j);
    }
    if (in_use == 0)
        return BUNZIP_ERR_DATA;
    int alpha = in_use + 2;

    int groups = get_bits(bd, 3);
    int nsel = get_bits(bd, 15);
    if (groups < 2 || groups > MAX_GROUPS || nsel < 1)
        return BUNZIP_ERR_DATA;
    unsigned char mtf_groups[MAX_GROUPS] = {0, 1, 2, 3, 4, 5};
    for (int i = 0; i < nsel; i++) {
        int j = 0;
        for (;;) {
            int b = get_bits(bd, 1);
            if (b < 0)
                return BUNZIP_ERR_DATA;
            if (!b)
                break;
            if (++j >= groups)
                return BUNZIP_ERR_DATA;
        }
        unsigned char g = mtf_groups[j];
        memmove(mtf_groups + 1, mtf_groups, (size_t)j);
        mtf_groups[0] = g;
        bd->selectors[i] = g;
    }

    for (int g = 0; g < groups; g++) {
        unsigned char len[MAX_ALPHA];
        int l = get_bits(bd, 5);
        for (int i = 0; i < alpha; i++) {
            for (;;) {
                if (l < 1 || l > MAX_CODE_LEN)
                    return BUNZIP_ERR_DATA;
                int b = get_bits(bd, 1);
                if (b < 0)
                    return BUNZIP_ERR_DATA;
                if (!b)
                    break;
                b = get_bits(bd, 1);
                if (b < 0)
                    return BUNZIP_ERR_DATA;
                l += b ? -1 : 1;
            }
            len[i] = (unsigned char)l;
        }
        make_table(&bd->tables[g], len, alpha);
    }

    // Move-to-front indexes, with runs of the front byte in a bijective base
    // 2 of RUNA (1) and RUNB (2), into tt; counts of each byte on the way.
    unsigned char mtf[256];
    for (int i = 0; i < 256; i++)
        mtf[i] = (unsigned char)i;
    uint32_t byte_count[256] = {};
    uint32_t n = 0;
    uint32_t run = 0, run_weight = 1;
    int sel = 0, in_group = 0;
    const huffman_table* table = nullptr;
    for (;;) {
        if (in_group == 0) {
            if (sel >= nsel)
                return BUNZIP_ERR_DATA;
            table = &bd->tables[bd->selectors[sel++]];
            in_group = GROUP_SIZE;
        }
        in_group--;
        int sym = decode_symbol(bd, table);
        if (sym < 0 || sym >= alpha)
            return BUNZIP_ERR_DATA;
        if (sym <= 1) {
            if (run_weight > bd->block_max)
                return BUNZIP_ERR_DATA;
            run += run_weight << sym;
            run_weight <<= 1;
            continue;
        }
        if (run) {
            if (run > bd->block_max - n)
                return BUNZIP_ERR_DATA;
            unsigned char b = seq_to_byte[mtf[0]];
            byte_count[b] += run;
            while (run--)
                bd->tt[n++] = b;
            run = 0;
            run_weight = 1;
        }
        if (sym == alpha - 1)
            break;
        if (n >= bd->block_max)
            return BUNZIP_ERR_DATA;
        int k = sym - 1;
        unsigned char m = mtf[k];
        memmove(mtf + 1, mtf, (size_t)k);
        mtf[0] = m;
        unsigned char b = seq_to_byte[m];
        byte_count[b]++;
        bd->tt[n++] = b;
    }
    if ((uint32_t)orig >= n)
        return BUNZIP_ERR_DATA;

    // Inverse transform: each entry learns which entry follows it.
    uint32_t start[256];
    for (uint32_t i = 0, sum = 0; i < 256; i++) {
        start[i] = sum;
        sum += byte_count[i];
    }
    for (uint32_t i = 0; i < n; i++)
        bd->tt[start[bd->tt[i] & 0xff]++] |= i << 8;
    bd->pos = bd->tt[orig] >> 8;
    bd->left = n;
    bd->last = -1;
    bd->same = 0;
    bd->repeat = 0;
    bd->block_crc = 0xffffffff;
    bd->in_block = true;
    return 1;
}

void put_byte(bunzip_data* bd, char** out, int b)
{
    *(*out)++ = (char)b;
    bd->block_crc = (bd->block_crc << 8) ^ bd->crc_table[(bd->block_crc >> 24) ^ (unsigned)b];
}

} // namespace

int start_bunzip(bunzip_data** bdp, int in_fd, const unsigned char* inbuf, int len)
{
    *bdp = nullptr;
    if (in_fd != -1 || !inbuf || len < 4)
        return BUNZIP_ERR_INPUT;
    bunzip_data* bd = (bunzip_data*)xzalloc(sizeof(bunzip_data));
    *bdp = bd;
    if (memcmp(inbuf, "BZh", 3) != 0 || inbuf[3] < '1' || inbuf[3] > '9')
        return BUNZIP_ERR_NOT_BZIP;
    bd->in = inbuf + 4;
    bd->in_end = inbuf + len;
    bd->block_max = (uint32_t)(inbuf[3] - '0') * 100000;
    bd->tt = (uint32_t*)xmalloc(bd->block_max * sizeof(uint32_t));
    crc32_filltable(bd->crc_table, true);
    return 0;
}

int read_bunzip(bunzip_data* bd, char* outbuf, int len)
{
    if (!bd || !bd->tt)
        return BUNZIP_ERR_INPUT;
    char* out = outbuf;
    char* end = outbuf + len;
    while (out < end && !bd->at_end) {
        if (!bd->in_block) {
            int r = read_block(bd);
            if (r < 0)
                return r;
            if (r == 0) {
                bd->at_end = true;
                break;
            }
        }
        while (out < end && bd->repeat) {
            bd->repeat--;
            put_byte(bd, &out, bd->last);
        }
        // After four equal bytes the next one counts further copies.
        while (out < end && bd->left) {
            uint32_t e = bd->tt[bd->pos];
            bd->pos = e >> 8;
            bd->left--;
            int b = (int)(e & 0xff);
            if (bd->same == 4) {
                bd->same = 0;
                bd->repeat = b;
                while (out < end && bd->repeat) {
                    bd->repeat--;
                    put_byte(bd, &out, bd->last);
                }
                continue;
            }
            bd->same = b == bd->last ? bd->same + 1 : 1;
            bd->last = b;
            put_byte(bd, &out, b);
        }
        if (!bd->left && !bd->repeat) {
            // the block is whole: its CRC, then the stream's
            uint32_t crc = ~bd->block_crc;
            if (crc != bd->want_block_crc)
                return BUNZIP_ERR_DATA;
            bd->stream_crc = ((bd->stream_crc << 1) | (bd->stream_crc >> 31)) ^ crc;
            bd->in_block = false;
        }
    }
    return (int)(out - outbuf);
}

void dealloc_bunzip(bunzip_data* bd)
{
    if (!bd)
        return;
    free(bd->tt);
    free(bd);
}
