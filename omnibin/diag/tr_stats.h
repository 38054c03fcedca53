// The results file of traceroute's management mode: rebuilt after every hop
// from the previous copy, so that it holds one block per finished hop.
#pragma once

#include <cstddef>

constexpr char TR_PID_FILE[] = "/var/TRPid";
constexpr char TR_STATS_FILE[] = "/var/TRStats";
constexpr char TR_STATS_TMP_FILE[] = "/var/TRStatsTmp";
constexpr size_t TR_HOP_HOST_SIZE = 64;
constexpr size_t TR_HOP_ADDR_SIZE = 32;
constexpr int TR_HOP_TIMES = 3;

struct tr_hop_result {
    char host[TR_HOP_HOST_SIZE]; // printed name of the answering router; "*" when silent
    char addr[TR_HOP_ADDR_SIZE]; // its dotted address; "*" when silent
    unsigned long error_code; // ICMP code of an unreachable answer
    unsigned long times[TR_HOP_TIMES]; // whole milliseconds of probes 1 to 3
};

struct tr_stats_files {
    const char* stats;
    const char* tmp;
};

// Rebuilds the results file for HOP (0: the final rewrite, which adds no
// block) with the run's RESPONSE_MS; TIMES_SHOWN is min(probes per hop, 3).
// Files that cannot be opened are skipped silently.
void tr_stats_rebuild(const tr_stats_files& files, int hop, unsigned long response_ms,
    const tr_hop_result* block, int times_shown);
