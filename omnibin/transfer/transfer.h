// Shared pieces of the transfer clients (wget, ftpget, ftpput): the settings
// record in the common scratch area, the once-a-second watchdog, name to
// address, the connect helper, the copy helpers with their time-outs, gzip
// output, argument checks and the progress line.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "ob_frame.h"
#include "sockaddr.h"

// Exit statuses the management software reads.
constexpr int XFER_OK = 0;
constexpr int XFER_NO_CONNECTION = 241;
constexpr int XFER_REFUSED = 242; // refused or out-of-range transfer, size limit, 404, time-out
constexpr int XFER_FAILED = 243;
constexpr int XFER_AUTH = 244;

// Seconds of the watchdog around each blocking step.
constexpr int XFER_CONNECT_SECS = 20;
constexpr int XFER_IO_SECS = 30;
constexpr int XFER_COMMAND_SECS = 20;
constexpr int XFER_TIMER_OFF = -1;

// Copy blocks of the helpers (not visible outside; larger blocks keep up with
// loopback transfers).
constexpr size_t XFER_COPY_BLOCK = 128 * 1024;

struct __attribute__((packed, aligned(4))) transfer_settings {
    volatile sig_atomic_t timer; // countdown of transfer_tick; -1: off
    int gzip; // -c: received data written through zlib
    int64_t end_offset; // -1 no range; 0 open at the end; >0 last wanted byte
    int64_t max_size; // below 1: no limit
    const char* bind_addr; // -B
    const char* range_start; // -b, as given
    const char* range_len; // -e, as given
    void* gz; // gzip output handle while one is open
};
static_assert(sizeof(transfer_settings) < sizeof ob_common_bufsiz1);

inline transfer_settings& xfer()
{
    return *reinterpret_cast<transfer_settings*>(ob_common_bufsiz1);
}

// Start values of the record, and the range fields from -b and -e
// (both already checked to be decimal numbers).
void transfer_settings_init();
void transfer_set_range(const char* start, const char* len);
// The options both clients share, checked (usage on a bad value) and stored:
// -b START, -e LEN (at least 1), -m MAX, -B ADDR, -c.
void transfer_settings_from_options(
    const char* start, const char* len, const char* max, const char* bind, bool gzip);

// The watchdog: a one-second SIGALRM tick (SA_RESTART) that counts the timer
// down; an armed timer of N ends the run on the (N+1)-th tick with
// "<applet>: Transfer timeout!\n\n" written by write(2) and _exit(242).
void transfer_tick(int sig);
void zpl_setup_alarm();
inline void transfer_timer(int secs)
{
    xfer().timer = secs;
}

// IPv6 literal, IPv4 literal, then the system's DNS client for AAAA and A.
// OUT is cleared to SIZE first.  1 on success, 0 on failure.
int ZPL_TransHostname2IP(const char* host, char* out, size_t size, int* is_ipv6);

// Connected TCP socket under a 20-second timer, bound first when BIND_ADDR is
// given.  Failures end the run.
int xbind_connect(const sized_sockaddr* sa, const char* bind_addr);

// Copies from SRC to DST (negative: discard) in 4 KiB blocks, each read and
// write under a 30-second timer; SIZE above 0 stops after that many bytes.
// Returns the total, or -1 after "read error"/"write error".
int64_t zpl_copy_fd_with_timeout(int src, int dst, int64_t size);
// Like the above with every block through zpl_zip_write.
int64_t zpl_copy_to_zipfile(int src, void* gz, int64_t size);
// The block to the gzip output (when -c) or to FD; a short write ends the run.
int zpl_zip_write(void* gz, int fd, const void* buf, size_t len);
// As zpl_copy_fd_with_timeout, but a total below SIZE ends the run with
// "read error" (status as set by the caller).
int64_t xfer_copy_exact(int src, int dst, int64_t size);

// Received data from SRC to the output (DST, or the gzip output when one is
// open), SIZE as above; more than LIMIT (when 1 or more) bytes ends the run
// with "File too big" and status 242.
int64_t xfer_receive(int src, int dst, int64_t size, int64_t limit);

// Output file of a download: gzip ("wb9") with -c, else created, truncated.
// Returns the descriptor (-1 with gzip output, whose handle is in xfer().gz).
int xfer_open_output(const char* path, const char* gz_fail_msg);
// Writes a block of received data to the output.
void xfer_write_output(int fd, const void* buf, size_t len);
// Closes the output; a failed final flush or close ends with "write error".
void xfer_close_output(int fd);

// Checks of values placed on the wire: NUL-free by construction, so any
// control character (below 32, or 127) ends the run with the usage text.
void reject_ctl_arg(const char* value);
// A non-negative decimal number, or the usage text.
int64_t xfer_decimal_arg(const char* value);
// Overwrites the text of a secret in the argument vector.
void scrub_arg(char* value);
// Length of TEXT up to its first byte below 32 or equal to 127.
int peer_text_len(const char* text);

// The one-line progress display on a terminal standard error.
void progress_start(int64_t expected);
void progress_update(int64_t done);
void progress_end();

// A growable text (request heads, Authorization values).
struct strbuf {
    char* s = nullptr;
    size_t len = 0;
    size_t cap = 0;
    void append(const char* text, size_t n);
    void append(const char* text);
    void appendf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void clear()
    {
        len = 0;
        if (s)
            s[0] = '\0';
    }
    void release();
};
