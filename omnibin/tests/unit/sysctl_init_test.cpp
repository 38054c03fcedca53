// init's table and messages: the inittab line rules, merging of actions,
// the built-in table, long and many lines, the log's frame and fallback,
// and the console's TERM and log choice.
#include "init/init.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct LineCase {
    const char* line;
    bool ok;
    uint8_t kind;
    const char* command;
    const char* terminal;
};

const LineCase line_cases[] = {
    {"::sysinit:/etc/init.d/rcS", true, ACT_SYSINIT, "/etc/init.d/rcS", ""},
    {"ttyS0::respawn:/sbin/getty ttyS0 vt100", true, ACT_RESPAWN, "/sbin/getty ttyS0 vt100",
        "/dev/ttyS0"},
    {"/dev/ttyS0:2345:askfirst:-/bin/sh", true, ACT_ASKFIRST, "-/bin/sh", "/dev/ttyS0"},
    {"a::once:x:y:z", true, ACT_ONCE, "x:y:z", "/dev/a"},
    {"::wait:w", true, ACT_WAIT, "w", ""},
    {"::ctrlaltdel:c", true, ACT_CTRLALTDEL, "c", ""},
    {"::shutdown:s", true, ACT_SHUTDOWN, "s", ""},
    {"::restart:init", true, ACT_RESTART, "init", ""},
    // at most 26 characters of the id
    {"abcdefghijklmnopqrstuvwxyz0123::once:x", true, ACT_ONCE, "x",
        "/dev/abcdefghijklmnopqrstuvwxyz"},
    {"a:b:c", false, 0, nullptr, nullptr},
    {"::reboot:/x", false, 0, nullptr, nullptr},
    {"::Once:/x", false, 0, nullptr, nullptr},
    {"::once:", false, 0, nullptr, nullptr},
    {"::once", false, 0, nullptr, nullptr},
    {":", false, 0, nullptr, nullptr},
    {"", false, 0, nullptr, nullptr},
    {"tty1", false, 0, nullptr, nullptr},
};

TEST(SysctlInittab, LineRules)
{
    for (const LineCase& c : line_cases) {
        char buf[300];
        snprintf(buf, sizeof buf, "%s", c.line);
        uint8_t kind = 0;
        const char* command = nullptr;
        char terminal[INIT_TERMINAL_SIZE];
        bool ok = parse_inittab_line(buf, &kind, &command, terminal);
        ASSERT_EQ(ok, c.ok) << c.line;
        if (!ok)
            continue;
        EXPECT_EQ(kind, c.kind) << c.line;
        EXPECT_STREQ(command, c.command) << c.line;
        EXPECT_STREQ(terminal, c.terminal) << c.line;
    }
}

std::vector<std::string> describe(const InitState& st)
{
    std::vector<std::string> out;
    for (init_action* a = st.actions; a; a = a->next)
        out.push_back(std::to_string(a->action) + " " + a->terminal + " " + a->command);
    return out;
}

struct TempFile {
    char path[64] = "/tmp/ob-sysctl-XXXXXX";
    TempFile() { close(mkstemp(path)); }
    ~TempFile() { unlink(path); }
    void write(const std::string& text)
    {
        FILE* f = fopen(path, "w");
        fputs(text.c_str(), f);
        fclose(f);
    }
    std::string read()
    {
        std::string s;
        FILE* f = fopen(path, "r");
        for (int c; f && (c = fgetc(f)) != EOF;)
            s += (char)c;
        if (f)
            fclose(f);
        return s;
    }
};

TEST(SysctlInittab, MergesAndDropsAskfirstOnDevNull)
{
    InitState st;
    add_init_action(&st, ACT_ONCE, "/bin/x", "");
    add_init_action(&st, ACT_RESPAWN, "/bin/x", "/dev/tty2");
    add_init_action(&st, ACT_ASKFIRST, "/bin/x", ""); // same command and terminal: the kind changes
    add_init_action(&st, ACT_ASKFIRST, "-/bin/sh", "/dev/null");
    EXPECT_EQ(describe(st), (std::vector<std::string> {"4  /bin/x", "2 /dev/tty2 /bin/x"}));
    delete_init_action(&st, st.actions);
    EXPECT_EQ(describe(st), (std::vector<std::string> {"2 /dev/tty2 /bin/x"}));
    free_init_actions(&st);
    EXPECT_EQ(st.actions, nullptr);
}

TEST(SysctlInittab, BuiltinTableWhenMissing)
{
    InitState st;
    st.inittab_path = "/nonexistent/inittab";
    read_inittab(&st);
    EXPECT_EQ(describe(st),
        (std::vector<std::string> {"32  reboot", "64  umount -a -r", "128  init", "4  -/bin/sh",
            "4 /dev/tty2 -/bin/sh", "4 /dev/tty3 -/bin/sh", "4 /dev/tty4 -/bin/sh",
            "1  /etc/init.d/rcS"}));
    free_init_actions(&st);
}

TEST(SysctlInittab, LongBadAndManyLines)
{
    TempFile tab, log;
    std::string text = "# comment\n   \t# indented comment\n\n \t \nbad line\n";
    text += "::once:/bin/" + std::string(300, 'y') + "\n";
    for (int i = 0; i < 1000; i++)
        text += "t" + std::to_string(i) + "::respawn:/bin/p " + std::to_string(i % 500) + "\n";
    tab.write(text);
    InitState st;
    st.inittab_path = tab.path;
    st.log_device_path = log.path;
    int saved = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2); // the console copies of the messages
    read_inittab(&st);
    dup2(saved, 2);
    close(saved);
    close(null);
    close(st.log_fd);
    std::vector<std::string> got = describe(st);
    ASSERT_EQ(got.size(), 1001u);
    // the first 255 characters are a line, the rest another (a bad one)
    EXPECT_EQ(got[0], "16  /bin/" + std::string(255 - 12, 'y'));
    EXPECT_EQ(got[1000], "2 /dev/t999 /bin/p 499");
    EXPECT_EQ(log.read(),
        "\rBad inittab entry: bad line\n\rBad inittab entry: " + std::string(300 - 243, 'y') +
            "\n");
    free_init_actions(&st);
}

TEST(SysctlInittab, MessageFrameAndLogFallback)
{
    TempFile log;
    InitState st;
    st.log_device_path = log.path;
    init_message(&st, MSG_LOG, "%s", std::string(200, 'm').c_str());
    close(st.log_fd);
    EXPECT_EQ(log.read(), "\r" + std::string(125, 'm') + "\n");

    // a log that cannot be opened: the common message, then the text on
    // standard error; the next message tries again
    InitState bad;
    bad.log_device_path = "/nonexistent/tty5";
    TempFile err;
    int saved = dup(2);
    int fd = open(err.path, O_WRONLY | O_TRUNC);
    dup2(fd, 2);
    init_message(&bad, MSG_LOG, "one");
    init_message(&bad, MSG_LOG | MSG_CONSOLE, "two");
    dup2(saved, 2);
    close(saved);
    close(fd);
    EXPECT_EQ(bad.log_fd, -1);
    std::string e = err.read();
    EXPECT_NE(e.find("can't log to /nonexistent/tty5\n\rone\n"), std::string::npos) << e;
    EXPECT_NE(e.find("can't log to /nonexistent/tty5\n\rtwo\n"), std::string::npos) << e;
}

TEST(SysctlInittab, ConsoleKind)
{
    struct {
        const char* term; // null: unset
        bool serial;
        const char* want;
        bool log_to_stderr;
    } cases[] = {
        {nullptr, true, "vt102", true},
        {"linux", true, "vt102", true},
        {"xterm", true, "xterm", true},
        {nullptr, false, "linux", false},
        {"vt100", false, "vt100", false},
    };
    const char* saved = getenv("TERM");
    std::string keep = saved ? saved : "";
    for (auto& c : cases) {
        if (c.term)
            setenv("TERM", c.term, 1);
        else
            unsetenv("TERM");
        InitState st;
        apply_console_kind(&st, c.serial);
        EXPECT_STREQ(getenv("TERM"), c.want);
        EXPECT_EQ(st.log_device_path == nullptr, c.log_to_stderr);
    }
    if (saved)
        setenv("TERM", keep.c_str(), 1);
    else
        unsetenv("TERM");
}

} // namespace
