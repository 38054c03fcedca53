// Runs test code as the first process of a new pid and mount namespace with
// a /proc of its own, in a session of its own: the processes it starts,
// signals and looks for by name are the only ones there, whatever else runs
// on the machine.
#pragma once


#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

// FN runs inside and writes its result text to the descriptor it is given;
// its return value is the exit status there (0 for success).  Returns the
// text; the namespace child's status is checked here.
inline std::string in_own_pid_namespace(int (*fn)(int out_fd))
{
    fflush(stdout);
    fflush(stderr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return "";
    }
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
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                _exit(4);
            int status = fn(p[1]);
            fflush(stdout);
            _exit(status);
        }
        close(p[1]);
        int st = 0;
        if (inner < 0 || waitpid(inner, &st, 0) != inner)
            _exit(5);
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 6);
    }
    close(p[1]);
    std::string text;
    if (outer < 0) {
        ADD_FAILURE() << "fork";
        close(p[0]);
        return text;
    }
    char buf[4096];
    pollfd pfd {p[0], POLLIN, 0};
    // every wait has a time-out: 120 s for the whole body
    while (poll(&pfd, 1, 120000) == 1) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, size_t(n));
    }
    close(p[0]);
    int st = 0;
    bool reaped = false;
    for (int i = 0; i < 600 && !(reaped = waitpid(outer, &st, WNOHANG) == outer); i++)
        usleep(100000);
    if (!reaped) {
        kill(outer, SIGKILL); // our own child, not yet reaped
        waitpid(outer, &st, 0);
    }
    EXPECT_TRUE(reaped && WIFEXITED(st) && WEXITSTATUS(st) == 0) << "namespace child status " << st;
    return text;
}
