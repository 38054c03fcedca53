// ln: make hard or symbolic links.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_strings.h"
#include "ob_xfuncs.h"

OB_USAGE("ln",
    "[-sfnb] [-S SUF] TARGET... [LINK|DIR]\n"
    "\n"
    "Create a link LINK or DIR/TARGET to each TARGET (in . when none is named)\n"
    "\n"
    "Options:\n"
    "\t-s\tMake symbolic links instead of hard links\n"
    "\t-f\tRemove existing destinations\n"
    "\t-n\tTreat a symlink to a directory as a plain file\n"
    "\t-b\tRename an existing destination to a backup first\n"
    "\t-S SUF\tSuffix of the backups of -b (default ~)")

namespace {
constexpr uint32_t OPT_s = 1, OPT_f = 2, OPT_n = 4, OPT_b = 8;

char* last_component(const char* path)
{
    char* copy = xstrdup(path);
    char* base = xstrdup(ob_get_last_path_component_strip(copy));
    free(copy);
    return base;
}

// The directory part of a path ("." when there is none).
char* parent_of(const char* path)
{
    const char* slash = strrchr(path, '/');
    if (!slash)
        return xstrdup(".");
    return xstrndup(path, slash == path ? 1 : (int)(slash - path));
}

bool same_status(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether removing name would remove the very file the new link leads to (a
// symbolic link's text is read from the directory of the link): the same
// directory entry, or the only name of the same file.
bool is_same_file(const char* src, const char* name, bool symbolic)
{
    struct stat n, s;
    if (lstat(name, &n) < 0)
        return false;
    char* dir = parent_of(name);
    char* path = symbolic && src[0] != '/' ? concat_path_file(dir, src) : xstrdup(src);
    bool same = lstat(path, &s) == 0 && same_status(s, n);
    if (same && n.st_nlink > 1) {
        // another name keeps the file unless this one is the source itself
        char* sdir = parent_of(path);
        struct stat d1, d2;
        same = strcmp(ob_get_last_path_component_nostrip(path),
                   ob_get_last_path_component_nostrip(name)) == 0 &&
            stat(dir, &d1) == 0 && stat(sdir, &d2) == 0 && same_status(d1, d2);
        free(sdir);
    }
    free(path);
    free(dir);
    return same;
}
} // namespace

int ln_main(int argc, char** argv)
{
    const char* suffix = "~";
    uint32_t opts = getopt32(argv, "sfnbS:", &suffix);
    argv += optind;
    argc -= optind;
    if (argc < 1)
        ob_show_usage();

    const char* target = argv[argc - 1];
    int nsrc = argc - 1;
    bool into_dir;
    if (argc == 1) {
        nsrc = 1;
        into_dir = true;
        target = nullptr; // the current directory
    } else {
        into_dir = is_directory(target, !(opts & OPT_n), nullptr);
    }

    int status = 0;
    for (int i = 0; i < nsrc; i++) {
        const char* src = argv[i];
        char* name;
        if (!into_dir) {
            name = xstrdup(target);
        } else {
            char* base = last_component(src);
            name = target ? concat_path_file(target, base) : xstrdup(base);
            free(base);
        }
        struct stat st;
        if (!(opts & OPT_s) && stat(src, &st) < 0 && lstat(src, &st) < 0) {
            ob_simple_perror_msg(src);
            status = 1;
            free(name);
            continue;
        }
        // -f would remove the file itself, and so would -b for a hard link
        // (a symbolic one leaves it in the backup).
        bool replaces = (opts & OPT_b) ? !(opts & OPT_s) : (opts & OPT_f) != 0;
        if (replaces && is_same_file(src, name, opts & OPT_s)) {
            ob_error_msg("'%s' and '%s' are the same file", src, name);
            status = 1;
            free(name);
            continue;
        }
        if (opts & OPT_b) {
            char* backup = xasprintf("%s%s", name, suffix);
            if (rename(name, backup) < 0 && errno != ENOENT) {
                ob_simple_perror_msg(name);
                status = 1;
                free(backup);
                free(name);
                continue;
            }
            free(backup);
            unlink(name);
        } else if (opts & OPT_f) {
            unlink(name);
        }
        if (((opts & OPT_s) ? symlink(src, name) : link(src, name)) < 0) {
            ob_simple_perror_msg(name);
            status = 1;
        }
        free(name);
    }
    return status;
}
