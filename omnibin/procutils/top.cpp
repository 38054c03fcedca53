// top: a screen of memory, processor and load figures and the processes
// that used the most processor time, refreshed every few seconds.
#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_numbers.h"
#include "ob_xfuncs.h"
#include "procps.h"
#include "procutils.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Samples the processes and the processor counters under /proc, works out what each process used
// since the sample before, sorts by that and draws a screen. All samples share one top_state:
// scan_processes fills the process array, read_cpu_and_deltas compares it with the saved previous
// sample, and display reads the result. The order matters, because the deltas need a fresh scan
// and the saved copy must be made before the sort. Percentages go through the fixed-point scales,
// which are built once per screen and applied per row.
OB_USAGE("top",
    "[-b] [-n COUNT] [-d SECONDS]\n"
    "\n"
    "Provide a view of process activity in real time\n"
    "\n"
    "Options:\n"
    "\t-b\tBatch mode: plain text, every process\n"
    "\t-n COUNT\tExit after COUNT screens\n"
    "\t-d SECONDS\tDelay between screens (default 5)")

top_scale top_make_scale(uint64_t num, uint64_t den)
{
    top_scale s {0, 21};
    if (den == 0)
        den = 1;
    s.factor = (num << 21) / den;
    // A small factor leaves room for the value it is multiplied by. For 100 / 1000 the factor
    // starts at 209715 and ends at 204 with shift 11; the value 1000 then gives (204000 + 1024) >>
    // 11 = 100.
    while (s.factor >= 512 && s.shift > 1) {
        s.factor /= 4;
        s.shift -= 2;
    }
    return s;
}

unsigned top_apply_scale(uint64_t value, top_scale s)
{
    // The shift is at least 1, so this shift count cannot be negative.
    uint64_t half = uint64_t(1) << (s.shift - 1);
    uint64_t r = (value * s.factor + half) >> s.shift;
    return r > 0xffffffffu ? 0xffffffffu : unsigned(r);
}

top_scale top_mem_scale(uint64_t total_kb)
{
    return top_make_scale(100, total_kb);
}

top_scale top_cpu_scale(uint64_t busy_delta, uint64_t total_delta, uint64_t sum_deltas)
{
    // When the processes report more ticks than the busy counters, their shares are scaled down.
    // With busy 50, total 100 and sum 80, a process with 80 ticks shows 50%; with sum 40, one with
    // 40 ticks shows 40%.
    uint64_t share = std::max(sum_deltas, busy_delta);
    return top_make_scale(
        100 * busy_delta, std::max<uint64_t>(share, 1) * std::max<uint64_t>(total_delta, 1));
}

namespace {

constexpr int kWidth = 79;
// Together with the four head lines this fills 24 lines.
constexpr int kRows = 20;

struct top_entry {
    int pid, ppid;
    unsigned vsz;
    int uid;
    unsigned ticks; // user plus system time
    unsigned pcpu; // ticks used since the previous sample
    char state[4];
    char comm[16];
};

// Most processor time since the last sample first, then the larger virtual
// size, then the most processor time in all; the lower id breaks a tie.
int by_use(const void* pa, const void* pb)
{
    const auto* a = static_cast<const top_entry*>(pa);
    const auto* b = static_cast<const top_entry*>(pb);
    if (a->pcpu != b->pcpu)
        return a->pcpu > b->pcpu ? -1 : 1;
    if (a->vsz != b->vsz)
        return a->vsz > b->vsz ? -1 : 1;
    if (a->ticks != b->ticks)
        return a->ticks > b->ticks ? -1 : 1;
    // qsort is not stable, so the id is what fixes the order of otherwise equal entries.
    return a->pid < b->pid ? -1 : a->pid > b->pid;
}

struct prev_entry {
    int pid;
    unsigned ticks;
};

// usr nice sys idle iowait irq softirq steal, then total and busy
struct cpu_counters {
    uint64_t v[8];
    uint64_t total, busy;
};

// Both arrays are kept and reused from sample to sample; they grow but do not shrink until
// top_main frees them.
struct top_state {
    top_entry* top;
    size_t ntop, captop;
    prev_entry* prev;
    size_t nprev, capprev;
    cpu_counters cur, last;
    uint64_t sum_pcpu;
};

void scan_processes(top_state* g)
{
    g->ntop = 0;
    proc_status* sp = nullptr;
    while ((sp = procps_scan(sp,
                PSSCAN_PID | PSSCAN_PPID | PSSCAN_UIDGID | PSSCAN_COMM | PSSCAN_STATE | PSSCAN_VSZ |
                    PSSCAN_STIME | PSSCAN_UTIME))) {
        if (!sp->state[0])
            continue; // it ended while the scan read it
        if (g->ntop == g->captop) {
            g->captop = g->captop ? g->captop * 2 : 64;
            g->top = static_cast<top_entry*>(xrealloc(g->top, g->captop * sizeof(top_entry)));
        }
        top_entry* e = &g->top[g->ntop++];
        e->pid = sp->pid;
        e->ppid = sp->ppid;
        e->vsz = sp->vsize;
        e->uid = sp->uid;
        e->ticks = sp->utime + sp->stime;
        e->pcpu = 0;
        memcpy(e->state, sp->state, sizeof e->state);
        memcpy(e->comm, sp->comm, sizeof e->comm);
    }
    // Past this point ntop is at least 1.
    if (g->ntop == 0)
        ob_error_msg_and_die("no process info in /proc");
}

uint64_t delta(uint64_t now, uint64_t before)
{
    // counters of a processor taken off line leave the sum
    return now > before ? now - before : 0;
}

// Reads the processor counters and each process's ticks since the previous
// sample; the current sample becomes the previous one.
void read_cpu_and_deltas(top_state* g)
{
    g->last = g->cur;
    FILE* f = xfopen("stat", "r");
    char line[256];
    cpu_counters c {};
    // Read as signed, so that a negative counter can be turned into 0 instead of a huge number.
    // Fields that an older kernel does not print stay 0; the first four are required.
    long long v[8] = {};
    int n = fgets(line, sizeof line, f)
        ? sscanf(line, "cpu  %lld %lld %lld %lld %lld %lld %lld %lld", &v[0], &v[1], &v[2], &v[3],
              &v[4], &v[5], &v[6], &v[7])
        : 0;
    fclose(f);
    if (n < 4)
        ob_error_msg_and_die("failed to read /proc/stat");
    for (int i = 0; i < 8; i++) {
        c.v[i] = v[i] < 0 ? 0 : uint64_t(v[i]);
        c.total += c.v[i];
    }
    // Idle and iowait both count as time not busy.
    c.busy = c.total - c.v[3] - c.v[4];
    g->cur = c;

    g->sum_pcpu = 0;
    // Both arrays are in scan order, so the match is usually just after the previous one. Starting
    // there and wrapping round keeps the search short, while a process that moved is still found.
    size_t last = 0;
    for (size_t i = 0; i < g->ntop; i++) {
        top_entry* e = &g->top[i];
        e->pcpu = e->ticks; // a process new since the last sample used all its ticks
        for (size_t k = 0; k < g->nprev; k++) {
            size_t j = (last + k) % g->nprev;
            if (g->prev[j].pid != e->pid)
                continue;
            // Fewer ticks than before means that the id now belongs to another process, which
            // keeps its full count.
            if (e->ticks >= g->prev[j].ticks)
                e->pcpu = e->ticks - g->prev[j].ticks;
            last = j + 1;
            break;
        }
        g->sum_pcpu += e->pcpu;
    }

    if (g->capprev < g->ntop) {
        // captop is never below ntop, so the saved array has room for the whole sample.
        g->capprev = g->captop;
        g->prev = static_cast<prev_entry*>(xrealloc(g->prev, g->capprev * sizeof(prev_entry)));
    }
    for (size_t i = 0; i < g->ntop; i++)
        g->prev[i] = {g->top[i].pid, g->top[i].ticks};
    g->nprev = g->ntop;
}

struct mem_figures {
    unsigned long total, used, free, shared, buffers, cached;
};

mem_figures read_meminfo()
{
    mem_figures m {};
    FILE* f = xfopen("meminfo", "r");
    char line[128];
    if (fgets(line, sizeof line, f) && strncmp(line, "MemTotal:", 9) != 0) {
        // the old form: a header, then one line of byte counts
        if (fgets(line, sizeof line, f))
            sscanf(line, "Mem: %lu %lu %lu %lu %lu %lu", &m.total, &m.used, &m.free, &m.shared,
                &m.buffers, &m.cached);
        m.total /= 1024;
        m.used /= 1024;
        m.free /= 1024;
        m.shared /= 1024;
        m.buffers /= 1024;
        m.cached /= 1024;
    } else {
        struct key {
            const char* name;
            unsigned long* dest;
        };
        const key keys[] = {{"MemTotal:", &m.total}, {"MemFree:", &m.free},
            {"MemShared:", &m.shared}, {"Buffers:", &m.buffers}, {"Cached:", &m.cached}};
        // Each bit marks a key that was read. The mask 0x1b leaves out bit 2, MemShared, so its
        // absence does not force reading to the end.
        unsigned seen = 0;
        do {
            for (unsigned i = 0; i < 5; i++) {
                size_t len = strlen(keys[i].name);
                if (strncmp(line, keys[i].name, len) == 0 &&
                    sscanf(line + len, "%lu", keys[i].dest) == 1)
                    seen |= 1u << i;
            }
        } while ((seen & 0x1b) != 0x1b && fgets(line, sizeof line, f));
        m.used = m.total - m.free;
    }
    fclose(f);
    return m;
}

// One text line of the screen head, cut to 80 bytes.
void OB_PRINTF(1, 2) head_line(const char* fmt, ...)
{
    // The callers write the newline themselves, so a line that was cut still ends properly.
    char buf[81];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fputs(buf, stdout);
}

unsigned percent(uint64_t part, uint64_t whole)
{
    // whole must not be 0. The result is rounded down: 1 of 3 gives 33.
    return unsigned(part * 100 / whole);
}

void display(top_state* g, bool batch)
{
    mem_figures m = read_meminfo();
    if (!batch)
        fputs("\033[H\033[J", stdout);
    head_line("Mem: %luK used, %luK free, %luK shrd, %luK buff, %luK cached", m.used, m.free,
        m.shared, m.buffers, m.cached);
    putchar('\n');

    uint64_t d[8];
    for (int i = 0; i < 8; i++)
        d[i] = delta(g->cur.v[i], g->last.v[i]);
    // Two samples within one tick would give 0, which percent cannot divide by.
    uint64_t total = delta(g->cur.total, g->last.total);
    if (total == 0)
        total = 1;
    // The figures are printed in another order than the kernel's, hence d[2] before d[1]. Steal
    // time, d[7], counts in the total but is not shown.
    head_line("CPU:%4u%% usr%4u%% sys%4u%% nice%4u%% idle%4u%% io%4u%% irq%4u%% softirq",
        percent(d[0], total), percent(d[2], total), percent(d[1], total), percent(d[3], total),
        percent(d[4], total), percent(d[5], total), percent(d[6], total));
    putchar('\n');

    // Fourteen bytes hold three averages such as "0.20 0.18 0.12"; longer figures lose their last
    // digits.
    char load[15];
    int fd = xopen("loadavg", O_RDONLY);
    ssize_t n = safe_read(fd, load, 14);
    close(fd);
    load[n > 0 ? n : 0] = '\0';
    load[strcspn(load, "\n")] = '\0';
    head_line("Load average: %s", load);
    putchar('\n');

    static const char header[] = "  PID  PPID USER     STAT   VSZ %MEM %CPU COMMAND";
    printf(batch ? "%.*s" : "\033[7m%.*s\033[0m", kWidth, header);

    top_scale mem = top_mem_scale(m.total);
    top_scale cpu = top_cpu_scale(delta(g->cur.busy, g->last.busy), total, g->sum_pcpu);
    size_t rows = batch ? g->ntop : std::min<size_t>(kRows, g->ntop);
    char line[kWidth + 32];
    char cmd[kWidth + 1];
    for (size_t i = 0; i < rows; i++) {
        const top_entry* e = &g->top[i];
        char size[16];
        // Keeps the column seven wide: 99999 is printed as it is, while 204800 becomes 200m.
        if (e->vsz < 100000)
            snprintf(size, sizeof size, "%7ld", long(e->vsz));
        else
            snprintf(size, sizeof size, "%6ldm", long(e->vsz / 1024));
        int len = snprintf(line, sizeof line, "%5u%6u %-8.8s %s%s%4u%%%4u%% ", unsigned(e->pid),
            unsigned(e->ppid), get_cached_username(uid_t(e->uid)), e->state, size,
            top_apply_scale(e->vsz, mem), top_apply_scale(e->pcpu, cpu));
        // A wide row is cut at 79 columns, which also keeps the size passed to read_cmdline at 1
        // or more.
        if (len > kWidth)
            len = kWidth;
        line[len] = '\0';
        read_cmdline(cmd, size_t(kWidth - len + 1), e->pid, e->comm);
        // The newline comes before each row, so the last row of a full screen does not make the
        // terminal scroll.
        putchar('\n');
        fputs(line, stdout);
        fputs(cmd, stdout);
    }
    putchar(batch ? '\n' : '\r');
    ob_fflush_stdout();
}

} // namespace

int top_main(int, char** argv)
{
    const char* sdelay = nullptr;
    const char* scount = nullptr;
    opt_complementary = "-";
    // The bits follow the order of the letters in the option string.
    enum : uint32_t { OPT_d = 1 << 0, OPT_n = 1 << 1, OPT_b = 1 << 2 };
    uint32_t opt = getopt32(argv, "d:n:b", &sdelay, &scount);
    unsigned delay = sdelay ? xatou16(sdelay) : 5;
    bool counted = scount != nullptr;
    uint32_t count = counted ? xatoul(scount) : 0;
    bool batch = opt & OPT_b;

    // a screen goes out in one write (the scratch area is this applet's)
    setvbuf(stdout, ob_common_bufsiz1, _IOFBF, sizeof ob_common_bufsiz1);
    // The later opens of stat, meminfo and loadavg use relative names and depend on this.
    xchdir("/proc");

    top_state g {};
    // This first sample is not shown. It gives the first screen a base 0.1 seconds old; without it
    // each process would be charged with all the ticks of its life.
    scan_processes(&g);
    read_cpu_and_deltas(&g);
    usleep(100000);
    for (;;) {
        scan_processes(&g);
        read_cpu_and_deltas(&g);
        qsort(g.top, g.ntop, sizeof *g.top, by_use);
        display(&g, batch);
        clear_username_cache();
        // A COUNT of 0 still shows one screen. Without -n the counter wraps below 0, which does no
        // harm because it is not tested.
        if (counted && count <= 1)
            break;
        count--;
        sleep(delay);
    }
    free(g.top);
    free(g.prev);
    putchar('\n');
    return 0;
}
