// The echo engine behind ping and ping6: options, lookup, the IPv4 and IPv6
// exchanges, the summary and the management files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

// The -i interface's IPv4 address, and whether it holds one.
extern sockaddr_in pinterfaceipsin;
extern bool pinterfaceipsin_valid;

constexpr char PING_PID_FILE[] = "/var/pingPid";
constexpr char PING_STATS_FILE[] = "/var/pingStats";

// The figures of "/var/pingStats".
struct ping_figures {
    bool done; // first line: 1 when the run is finished
    const char* host; // numeric address text
    uint32_t sent;
    uint32_t received;
    uint32_t duplicates;
    uint32_t rtt_count; // round trips measured (duplicates included)
    uint32_t min_us;
    uint32_t max_us;
    uint64_t sum_us;
};

// Loss in whole percent, 0 when nothing was sent.
uint32_t ping_loss_percent(uint32_t sent, uint32_t received);
// The eight lines of the results file into OUT; the length written.  While the
// run goes on, Sent is the number sent so far and Lost the loss so far; with no
// round trip measured Min, Max and Average read 0.000.
size_t ping_format_stats(char* out, size_t size, const ping_figures& f);

// ARGV as ping's (ping6 passes its arguments with -6 in front).
int ping_run(int argc, char** argv);
