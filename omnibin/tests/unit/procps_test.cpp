// The process table scan: the stat parser over odd records, a scan of
// children in known states, the name finder, command lines and the name cache.
#include "ob_xfuncs.h"
#include "pidns.h"
#include "procps.h"
#include "procutils/procutils.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct StatCase {
    const char* line;
    bool ok;
    const char* comm;
    const char* state;
    int ppid, pgrp, session, tty_major, tty_minor;
    unsigned utime, stime, vsize, rss;
};

// Records as the kernel writes them, and some it never should.
const StatCase stat_cases[] = {
    // a name with ") " in it, a terminal with a minor above 255, 5e9 bytes, nice -5
    {"123 (a) b) S 1 123 123 1083436 -1 0 0 0 0 0 5 7 0 0 20 -5 1 0 1 5000000000 300", true, "a) b",
        "S <", 1, 123, 123, 136, 300, 5, 7, 4882812, 1200},
    // a kernel thread: no memory, so "W"
    {"2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 1 0 0 20 0 1 0 5 0 0 18446744073709551615", true,
        "kthreadd", "SW ", 0, 0, 0, 0, 0, 0, 1, 0, 0},
    // a zombie has no memory either, but is no kernel thread
    {"50 (zz) Z 1 50 50 0 -1 4227084 0 0 0 0 3 4 0 0 20 0 1 0 900 0 0", true, "zz", "Z  ", 1, 50,
        50, 0, 0, 3, 4, 0, 0},
    // nice +19, blanks in the name, a name longer than 15 characters is cut
    {"77 (a b  c d e f g h i) R 1 77 7 34816 -1 0 0 0 0 0 100 200 0 0 39 19 1 0 9 2048 1", true,
        "a b  c d e f g ", "R N", 1, 77, 7, 136, 0, 100, 200, 2, 4},
    // every terminal bit: major 0xabc, minor 0xdef12, printed by the kernel as a negative int
    {"9 (t) S 1 9 9 -553993198 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 9 4096 1", true, "t", "S  ", 1, 9, 9,
        0xabc, 0xdef12, 0, 0, 4, 4},
    // more than 4 TiB of address space saturates
    {"10 (big) S 1 10 10 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 9 9007199254740992 4294967296", true,
        "big", "S  ", 1, 10, 10, 0, 0, 0, 0, 4294967295u, 4294967295u},
    // a short record keeps what it has
    {"7 (x) R 1 2", true, "x", "RW ", 1, 2, 0, 0, 0, 0, 0, 0, 0},
    {"8 (y)", true, "y", "", 0, 0, 0, 0, 0, 0, 0, 0, 0},
    // no name in parentheses: nothing to go on
    {"8 y R 1 2 3", false, "", "", 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"8 )y( R 1 2 3", false, "", "", 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

TEST(procps, ParseStatTable)
{
    for (const StatCase& c : stat_cases) {
        SCOPED_TRACE(c.line);
        proc_status ps {};
        ps.page_shift = 2; // 4 KiB pages
        std::string text = c.line;
        ASSERT_EQ(procps_parse_stat(&ps, text.data()), c.ok);
        EXPECT_STREQ(ps.comm, c.comm);
        EXPECT_STREQ(ps.state, c.state);
        EXPECT_EQ(ps.ppid, c.ppid);
        EXPECT_EQ(ps.pgrp, c.pgrp);
        EXPECT_EQ(ps.session, c.session);
        EXPECT_EQ(ps.tty_major, c.tty_major);
        EXPECT_EQ(ps.tty_minor, c.tty_minor);
        EXPECT_EQ(ps.utime, c.utime);
        EXPECT_EQ(ps.stime, c.stime);
        EXPECT_EQ(ps.vsize, c.vsize);
        EXPECT_EQ(ps.rss, c.rss);
    }
}

TEST(procps, BlankControls)
{
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"sleep\0"
         "100\0",
            "sleep 100 "},
        {"a\tb\nc\033[2J", "a b c [2J"},
        {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"}, // UTF-8 text stays, 0x9f inside it too
        {"\xe2\x82\xac 5", "\xe2\x82\xac 5"}, // a three-byte sequence
        {"x\xc2\x9b"
         "31m",
            "x  31m"}, // U+009B, the C1 introducer
        {"x\x9b"
         "31m",
            "x 31m"}, // the same as a raw byte
        {"\xa0\xc3", "\xa0\xc3"}, // stray bytes that are no controls
        {"\xc3", "\xc3"}, // a sequence cut at the end
    };
    for (auto& c : cases) {
        size_t len = strlen(c.out);
        std::string s(c.in, len);
        procps_blank_controls(s.data(), len);
        EXPECT_EQ(s, std::string(c.out)) << c.out;
    }
}

TEST(procps, PidlistReverse)
{
    pid_t a[] = {5, 4, 9, 1, 0};
    pidlist_reverse(a);
    EXPECT_EQ(std::vector<pid_t>(a, a + 5), (std::vector<pid_t> {1, 9, 4, 5, 0}));
    pid_t one[] = {7, 0};
    pidlist_reverse(one);
    EXPECT_EQ(one[0], 7);
    pid_t none[] = {0};
    EXPECT_EQ(pidlist_reverse(none), none);
}

TEST(procps, NameCache)
{
    EXPECT_STREQ(get_cached_username(0), "root");
    EXPECT_STREQ(get_cached_groupname(0), "root");
    // ids without an account, enough of them to need more than one block;
    // a name handed out earlier stays valid
    const char* first = get_cached_username(3999000);
    EXPECT_STREQ(first, "3999000");
    for (unsigned id = 3999001; id < 3999050; id++)
        EXPECT_EQ(std::to_string(id), get_cached_username(id));
    EXPECT_STREQ(first, "3999000");
    EXPECT_EQ(get_cached_username(3999000), first); // from the cache
    EXPECT_STREQ(get_cached_groupname(3999000), "3999000");
    clear_username_cache();
    EXPECT_STREQ(get_cached_username(0), "root");
    clear_username_cache();
}

// A child that sets itself up, reports ready on a pipe and then waits.
struct Child {
    pid_t pid = -1;
};

// Kills and reaps every child of a test, however the test ends.
struct Reaper {
    std::vector<pid_t> pids;
    ~Reaper()
    {
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }
};
Reaper* reaper;

enum class Kind { Sleeper, Niced, Stopped, Zombie };

Child spawn(Kind kind, const char* name)
{
    int p[2];
    if (pipe(p) != 0)
        abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        prctl(PR_SET_NAME, name, 0, 0, 0);
        if (kind == Kind::Niced) {
            errno = 0;
            if (nice(5) == -1 && errno)
                _exit(3);
        }
        if (kind == Kind::Sleeper)
            setsid();
        if (write(p[1], "r", 1) != 1)
            _exit(3);
        close(p[1]);
        if (kind == Kind::Zombie)
            _exit(0);
        for (;;)
            pause();
    }
    close(p[1]);
    pollfd pfd {p[0], POLLIN, 0};
    char c;
    if (poll(&pfd, 1, 10000) != 1 || read(p[0], &c, 1) != 1)
        abort();
    close(p[0]);
    if (reaper)
        reaper->pids.push_back(pid);
    if (kind == Kind::Stopped)
        kill(pid, SIGSTOP);
    return {pid};
}

// Waits until the child's state letter reads as wanted (it changes shortly
// after the signal or the exit).
void await_state(pid_t pid, char want)
{
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    for (int i = 0; i < 500; i++) {
        ssize_t n = open_read_close(path, buf, sizeof buf - 1);
        if (n > 0) {
            buf[n] = 0;
            const char* r = strrchr(buf, ')');
            if (r && r[1] == ' ' && r[2] == want)
                return;
        }
        usleep(10000);
    }
    FAIL() << "state of " << pid << " never became " << want;
}

struct Seen {
    proc_status rec {};
    std::string argv0;
    bool has_argv0 = false;
    bool found = false;
};

void scan_of_known_children()
{
    Reaper r;
    reaper = &r;
    Child sleeper = spawn(Kind::Sleeper, "a) b");
    Child niced = spawn(Kind::Niced, "obscan niced");
    Child stopped = spawn(Kind::Stopped, "obscan stopped");
    Child zombie = spawn(Kind::Zombie, "z\033[2J");
    await_state(stopped.pid, 'T');
    await_state(zombie.pid, 'Z');

    Child all[] = {sleeper, niced, stopped, zombie};
    Seen seen[4];
    int self_seen = 0;
    proc_status* sp = nullptr;
    int last_pid = 0;
    bool numeric_only = true;
    while ((sp = procps_scan(sp, 0xffff))) {
        EXPECT_EQ(1 << (sp->page_shift + 10), sysconf(_SC_PAGESIZE));
        numeric_only &= sp->pid > 0;
        last_pid = sp->pid;
        if (sp->pid == getpid())
            self_seen++;
        for (int i = 0; i < 4; i++) {
            if (sp->pid != all[i].pid)
                continue;
            seen[i].found = true;
            seen[i].rec = *sp;
            seen[i].has_argv0 = sp->argv0 != nullptr;
            if (sp->argv0)
                seen[i].argv0 = sp->argv0;
        }
    }
    EXPECT_TRUE(numeric_only);
    EXPECT_GT(last_pid, 0);
    EXPECT_EQ(self_seen, 1);

    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(seen[i].found);
        const proc_status& r = seen[i].rec;
        EXPECT_EQ(r.ppid, getpid());
        EXPECT_EQ(r.uid, int(geteuid()));
        EXPECT_EQ(r.gid, int(getegid()));
    }
    EXPECT_STREQ(seen[0].rec.comm, "a) b");
    EXPECT_STREQ(seen[0].rec.state, "S  ");
    EXPECT_EQ(seen[0].rec.session, sleeper.pid);
    EXPECT_EQ(seen[0].rec.pgrp, sleeper.pid);
    EXPECT_EQ(seen[0].rec.tty_major, 0);
    EXPECT_GT(seen[0].rec.vsize, 0u);
    EXPECT_GT(seen[0].rec.rss, 0u);
    EXPECT_TRUE(seen[0].has_argv0);

    EXPECT_STREQ(seen[1].rec.state, "S N");
    EXPECT_EQ(seen[1].rec.pgrp, getpgrp());
    EXPECT_STREQ(seen[2].rec.state, "T  ");
    // a zombie: no memory, no command line, and still no "W"
    EXPECT_STREQ(seen[3].rec.state, "Z  ");
    EXPECT_EQ(seen[3].rec.vsize, 0u);
    EXPECT_FALSE(seen[3].has_argv0);

    // a live child's arguments joined by blanks; a zombie has none, and its
    // name is shown without the control characters it chose
    char raw[256], buf[256];
    snprintf(buf, sizeof buf, "/proc/%d/cmdline", sleeper.pid);
    ssize_t n = open_read_close(buf, raw, sizeof raw - 1);
    ASSERT_GT(n, 0);
    std::string joined(raw, size_t(n));
    for (char& ch : joined)
        if (ch == 0)
            ch = ' ';
    read_cmdline(buf, sizeof buf, sleeper.pid, "unused");
    EXPECT_EQ(std::string(buf), joined.substr(0, sizeof buf - 1));
    EXPECT_EQ(seen[0].argv0, std::string(raw));
    read_cmdline(buf, sizeof buf, zombie.pid, seen[3].rec.comm);
    EXPECT_STREQ(buf, "[z [2J]");

    // the name finder: by command name, and never a cut 15-character name
    spawn(Kind::Sleeper, "obscan_15_chars");
    Child fourteen = spawn(Kind::Sleeper, "obscan_14_char");
    pid_t* pids = find_pid_by_name("obscan_15_chars");
    EXPECT_EQ(pids[0], 0);
    free(pids);
    pids = find_pid_by_name("obscan_14_char");
    EXPECT_EQ(pids[0], fourteen.pid);
    EXPECT_EQ(pids[1], 0);
    free(pids);
    pids = find_pid_by_name("a) b");
    EXPECT_EQ(pids[0], sleeper.pid);
    EXPECT_EQ(pids[1], 0);
    free(pids);
    reaper = nullptr;
}

TEST(procps, ScanOfKnownChildren)
{
    // failures inside are printed there and reported by the exit status
    in_own_pid_namespace([](int) {
        scan_of_known_children();
        return testing::Test::HasFailure() ? 1 : 0;
    });
}

TEST(procps, ReadCmdlineStaysInItsBuffer)
{
    // a buffer of 8 bytes gets 7 characters and the NUL, never more
    char buf[16];
    memset(buf, 'X', sizeof buf);
    read_cmdline(buf, 8, getpid(), "self");
    EXPECT_EQ(strlen(buf), 7u);
    EXPECT_EQ(buf[8], 'X');
    // a process that does not exist gives its name in brackets, cut likewise
    memset(buf, 'X', sizeof buf);
    read_cmdline(buf, 6, 0x7ffffff0, "abcdefgh");
    EXPECT_STREQ(buf, "[abcd");
    EXPECT_EQ(buf[6], 'X');
}

TEST(procps, ScanEndedEarlyIsFreed)
{
    procps_scan_guard g;
    ASSERT_TRUE(g.next(PSSCAN_PID));
    ASSERT_TRUE(g.next(PSSCAN_PID | PSSCAN_ARGV0));
    // the guard's destructor closes /proc and frees the record (ASan checks)
}

// top's fixed-point percentages, to the digit.
TEST(procutils, TopFixedPoint)
{
    struct {
        top_scale s;
        uint64_t value;
        unsigned want;
    } cases[] = {
        // 1,000,000 kB: factor 209 at shift 21
        {top_mem_scale(1000000), 50000, 5},
        {top_mem_scale(1000000), 1000000, 100},
        {top_mem_scale(1000000), 0, 0},
        // 32 MiB, a gateway: factor 6400 is lowered to 400 at shift 17; 50.5 rounds to 50
        {top_mem_scale(32768), 16384, 50},
        {top_mem_scale(32768), 3277, 10},
        // virtual size above the memory
        {top_mem_scale(32768), 65536, 200},
        // no total at all: no division by zero
        {top_mem_scale(0), 5, 500},
        // busy 50 of 100 ticks, the processes used 50: a quarter is 25%
        {top_cpu_scale(50, 100, 50), 25, 25},
        {top_cpu_scale(50, 100, 50), 50, 50},
        // the processes account for more than the busy time: scaled down
        {top_cpu_scale(100, 100, 200), 100, 50},
        // 3 of 1500 ticks (15 processors, one second) round to 0; 8 to 1
        {top_cpu_scale(1500, 1500, 1500), 3, 0},
        {top_cpu_scale(1500, 1500, 1500), 8, 1},
        {top_cpu_scale(1500, 1500, 1500), 1500, 100},
        // an idle sample and an unchanged total count as 1
        {top_cpu_scale(0, 0, 0), 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_LT(c.s.factor, 512u);
        EXPECT_EQ(top_apply_scale(c.value, c.s), c.want);
    }
    top_scale m = top_mem_scale(1000000);
    EXPECT_EQ(m.factor, 209u);
    EXPECT_EQ(m.shift, 21);
    m = top_mem_scale(32768);
    EXPECT_EQ(m.factor, 400u);
    EXPECT_EQ(m.shift, 17);
}

} // namespace
