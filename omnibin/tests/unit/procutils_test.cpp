// kill_main called in-process, as the shell's kill builtin calls it: the
// variant comes from argv[0], and every failure comes back as a status with
// the process, the caller's failure hook and applet_name left as they were.
// Only ids above any pid_max and names no process has are used, so nothing
// is meant to be signalled; all the same the calls run in the first process
// of a pid namespace of their own, which leads its own session there, so
// that a fault cannot reach a process of the machine.
#include "ob_xfuncs.h"
#include "pidns.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

int kill_main(int argc, char** argv);

namespace {

[[noreturn]] void callers_hook(int)
{
    // the shell's own hook must never be reached from kill_main
    abort();
}

struct Case {
    std::vector<const char*> argv;
    int status;
    const char* out;
    const char* err; // the whole error text, or a part of it when usage
};

const Case cases[] = {
    {{"kill", "-l", "9"}, 0, "KILL\n", ""},
    {{"kill", "-l", "KILL", "137"}, 0, "9\nKILL\n", ""},
    {{"kill", "-l", "FOO"}, 1, "", "sh: unknown signal 'FOO'\n"},
    {{"kill", "-BAD", "2147483000"}, 1, "", "sh: bad signal name 'BAD'\n"},
    {{"kill"}, 1, "", "sh: you need to specify whom to kill\n"},
    {{"kill", "2147483000", "x"}, 2, "",
        "sh: cannot kill pid 2147483000: No such process\nsh: bad pid 'x'\n"},
    // a job's process group as the shell passes it
    {{"kill", " -2147483000"}, 1, "", "sh: cannot kill pid -2147483000: No such process\n"},
    // the shell's own names never select killall
    {{"ash", "obnosuchproc"}, 1, "", "sh: bad pid 'obnosuchproc'\n"},
    {{"sh", "-q", "obnosuchproc"}, 1, "", "sh: bad signal name 'q'\n"},
    {{"/usr/bin/killall", "-q", "obnosuchproc"}, 1, "", ""},
    {{"killall", "obnosuchproc"}, 1, "", "sh: obnosuchproc: no process killed\n"},
    // usage for a lone -q comes back too
    {{"killall", "-q"}, 1, "", "Usage: killall [-q] [-SIG] process-name..."},
};

struct Outcome {
    int status;
    std::string out, err;
    bool hook_kept, name_kept;
};

// Runs the table twice (the first round must leave nothing behind) and
// returns the outcomes as one text: status, flags, and the two outputs.
std::string run_cases()
{
    std::string text;
    for (int round = 0; round < 2; round++) {
        for (const Case& c : cases) {
            std::vector<char*> argv;
            for (const char* a : c.argv)
                argv.push_back(const_cast<char*>(a));
            argv.push_back(nullptr);
            applet_name = "sh";
            ob_die_hook = callers_hook;
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            int status = kill_main(int(argv.size() - 1), argv.data());
            std::string out = testing::internal::GetCapturedStdout();
            std::string err = testing::internal::GetCapturedStderr();
            text += std::to_string(status) + (ob_die_hook == callers_hook ? "h" : "-") +
                (std::string(applet_name) == "sh" ? "n" : "-") + '\x1f' + out + '\x1f' + err +
                '\x1e';
        }
    }
    ob_die_hook = nullptr;
    return text;
}

std::vector<Outcome> parse(const std::string& text)
{
    std::vector<Outcome> v;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t a = text.find('\x1f', pos), b = text.find('\x1f', a + 1),
               e = text.find('\x1e', b + 1);
        if (a == std::string::npos || b == std::string::npos || e == std::string::npos)
            break;
        std::string head = text.substr(pos, a - pos);
        Outcome o;
        o.status = atoi(head.c_str());
        o.hook_kept = head.find('h') != std::string::npos;
        o.name_kept = head.find('n') != std::string::npos;
        o.out = text.substr(a + 1, b - a - 1);
        o.err = text.substr(b + 1, e - b - 1);
        v.push_back(o);
        pos = e + 1;
    }
    return v;
}

TEST(procutils, KillMainReturnsInProcess)
{
    std::vector<Outcome> got = parse(in_own_pid_namespace([](int out) {
        std::string text = run_cases();
        return full_write(out, text.data(), text.size()) == ssize_t(text.size()) ? 0 : 7;
    }));
    const size_t n = sizeof cases / sizeof cases[0];
    ASSERT_EQ(got.size(), 2 * n);
    for (size_t i = 0; i < got.size(); i++) {
        const Case& c = cases[i % n];
        const Outcome& o = got[i];
        SCOPED_TRACE(c.argv[0] + std::string(" ") + (c.argv.size() > 1 ? c.argv[1] : ""));
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.out);
        if (std::string(c.err).rfind("Usage:", 0) == 0)
            EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
        else
            EXPECT_EQ(o.err, c.err);
        EXPECT_TRUE(o.hook_kept);
        EXPECT_TRUE(o.name_kept);
    }
}

} // namespace
