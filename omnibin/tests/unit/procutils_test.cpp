// kill_main called in-process, as the shell's kill builtin calls it: the
// variant comes from argv[0], and every failure comes back as a status with
// the process, the caller's failure hook and applet_name left as they were.
// Only ids above any pid_max and names no process has are used, so nothing
// is meant to be signalled; all the same the calls run in the first process
// of a pid namespace of their own, which leads its own session there, so
// that a fault cannot reach a process of the machine.
#include "libob.h"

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
    const char* err;   // the whole error text, or a part of it when usage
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
            text += std::to_string(status) + (ob_die_hook == callers_hook ? "h" : "-")
                    + (std::string(applet_name) == "sh" ? "n" : "-") + '\x1f' + out + '\x1f' + err + '\x1e';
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
        size_t a = text.find('\x1f', pos), b = text.find('\x1f', a + 1), e = text.find('\x1e', b + 1);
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

// FN's text from the first process of a new pid and mount namespace (with
// its own /proc, for the name finder); empty when that could not be made.
std::string in_own_pid_namespace(std::string (*fn)())
{
    int p[2];
    if (pipe(p) != 0)
        return "";
    pid_t outer = fork();
    if (outer == 0) {
        close(p[0]);
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
            _exit(2);
        pid_t inner = fork();
        if (inner == 0) {
            // the guard: go on only as pid 1 of the new namespace, in a session of its own
            if (getpid() != 1 || setsid() != 1)
                _exit(3);
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                || mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                _exit(4);
            std::string text = fn();
            _exit(full_write(p[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 5);
        }
        close(p[1]);
        int st = 0;
        if (inner < 0 || waitpid(inner, &st, 0) != inner)
            _exit(6);
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 7);
    }
    close(p[1]);
    std::string text;
    if (outer > 0) {
        char buf[4096];
        pollfd pfd{p[0], POLLIN, 0};
        // every wait has a time-out: 60 s for the whole table
        while (poll(&pfd, 1, 60000) == 1) {
            ssize_t n = read(p[0], buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, size_t(n));
        }
        int st = 0;
        bool reaped = false;
        for (int i = 0; i < 600 && !(reaped = waitpid(outer, &st, WNOHANG) == outer); i++)
            usleep(100000);
        if (!reaped) {
            kill(outer, SIGKILL);   // our own child, not yet reaped
            waitpid(outer, &st, 0);
        }
        EXPECT_TRUE(reaped && WIFEXITED(st) && WEXITSTATUS(st) == 0) << "namespace child status " << st;
    }
    close(p[0]);
    return text;
}

TEST(procutils, KillMainReturnsInProcess)
{
    std::vector<Outcome> got = parse(in_own_pid_namespace(run_cases));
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

}  // namespace
