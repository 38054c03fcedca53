// kill_main called in-process, as the shell's kill builtin calls it: the
// variant comes from argv[0], and every failure comes back as a status with
// the process, the caller's failure hook and applet_name left as they were.
// Only ids above any pid_max and names no process has are used: nothing is
// signalled.
#include "libob.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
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

TEST(procutils, KillMainReturnsInProcess)
{
    const char* saved_name = applet_name;
    for (int round = 0; round < 2; round++) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.argv[0] + std::string(" ") + (c.argv.size() > 1 ? c.argv[1] : ""));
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
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(out, c.out);
            if (std::string(c.err).rfind("Usage:", 0) == 0)
                EXPECT_NE(err.find(c.err), std::string::npos) << err;
            else
                EXPECT_EQ(err, c.err);
            EXPECT_EQ(ob_die_hook, callers_hook);
            EXPECT_STREQ(applet_name, "sh");
        }
    }
    ob_die_hook = nullptr;
    applet_name = saved_name;
}

}  // namespace
