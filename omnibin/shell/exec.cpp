// Executing an external command in the current process: the exported
// environment, the PATH walk from the entry the lookup found, and the
// fallback to /bin/sh for files that are not in an executable format.
#include "base.h"
#include "state.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

void try_exec(const char* path, char** argv, char** env)
{
    execve(path, argv, env);
    if (errno != ENOEXEC)
        return;
    int n = 0;
    while (argv[n])
        n++;
    char** v = static_cast<char**>(scratch_alloc(sizeof(char*) * size_t(n + 2)));
    const char* sh = ob_default_login_shell + 1;
    v[0] = const_cast<char*>(sh);
    v[1] = const_cast<char*>(path);
    for (int i = 1; i <= n; i++)
        v[i + 1] = argv[i];
    execve(sh, v, env);
    errno = ENOEXEC;
}

} // namespace

void exec_command(char** argv, const char* path, int index)
{
    pop_all_redirects(true);
    char** env = exported_environment();
    int err = ENOENT;
    if (strchr(argv[0], '/')) {
        try_exec(argv[0], argv, env);
        err = errno;
    } else {
        const char* p = path;
        int idx = -1;
        while (p) {
            char* full;
            const char* opt;
            p = path_next(p, argv[0], &full, &opt);
            idx++;
            if (idx < index || opt)
                continue;
            try_exec(full, argv, env);
            if (errno != ENOENT && errno != ENOTDIR)
                err = errno;
        }
    }
    shell_vars->exit_status = err == ENOENT || err == ENOTDIR ? 127 : err == EACCES ? 126 : 2;
    shell_error_kind(unwind_exec_failed, "%s: %s", argv[0],
        err == ENOENT || err == ENOTDIR ? "not found" : strerror(err));
}
