// Rebuilding "/var/TRStats": the previous content is copied aside, the file
// is rewritten with the new first lines, the earlier blocks and the new one.
#include "tr_stats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "filetree.h"

namespace {

constexpr char hops_key[] = "RouteHopsNumber";
constexpr int LINES_PER_BLOCK = 5;

void write_block(FILE* out, int hop, const tr_hop_result& b, int times_shown)
{
    fprintf(out, "hop: %d\nHopHost: %s\nHopHostAddress: %s\nHopErrorCode: %lu\nHopRTTimes: ", hop,
        b.host, b.addr, b.error_code);
    for (int i = 0; i < times_shown && i < TR_HOP_TIMES; i++)
        fprintf(out, i ? ",%lu" : "%lu", b.times[i]);
    fputc('\n', out);
}

// The block count of a copy whose first three lines were read, or -1 when the
// copy is not a results file.
int copied_block_count(FILE* in, char** line, size_t* cap)
{
    for (int i = 0; i < 3; i++)
        if (getline(line, cap, in) < 0)
            return -1;
    if (!strstr(*line, hops_key))
        return -1;
    int n;
    if (sscanf(*line, "RouteHopsNumber:%d", &n) != 1 || n < 0)
        return -1;
    return n;
}

} // namespace

void tr_stats_rebuild(const tr_stats_files& files, int hop, unsigned long response_ms,
    const tr_hop_result* block, int times_shown)
{
    struct stat st;
    bool made = false;
    FILE* in = nullptr;
    if (stat(files.stats, &st) == 0 && copy_file(files.stats, files.tmp, 0) == 0) {
        made = true;
        in = fopen(files.tmp, "r");
        if (!in) {
            unlink(files.tmp);
            return;
        }
    }
    FILE* out = fopen(files.stats, "w");
    if (out) {
        fprintf(out, "%d\nResponseTime: %lu ms\n", hop, response_ms);
        char* line = nullptr;
        size_t cap = 0;
        // A copy that is not a results file counts as none.
        int n = in ? copied_block_count(in, &line, &cap) : -1;
        if (n < 0)
            n = 0;
        fprintf(out, "RouteHopsNumber:%d\n", hop ? n + 1 : n);
        for (long i = 0; i < long(n) * LINES_PER_BLOCK; i++) {
            if (getline(&line, &cap, in) < 0)
                break;
            fputs(line, out);
        }
        free(line);
        if (hop && block)
            write_block(out, hop, *block, times_shown);
        fclose(out);
    }
    if (in)
        fclose(in);
    if (made)
        unlink(files.tmp);
}
