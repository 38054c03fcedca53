// sed: the stream editor's entry: options, script sources, the input runs and
// in-place editing through a temporary file and rename.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutils/sed.h"
#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_strings.h"
#include "ob_xfuncs.h"

OB_USAGE("sed",
    "[-inr] [-e SCRIPT]... [-f FILE]... [SCRIPT] [FILE]...\n"
    "\n"
    "Stream editor\n"
    "\n"
    "Options:\n"
    "\t-e SCRIPT\tAdd SCRIPT to the commands to run\n"
    "\t-f FILE\tAdd the lines of FILE to the commands to run\n"
    "\t-i\tEdit the FILEs in place\n"
    "\t-n\tDo not print the pattern space after each line\n"
    "\t-r\tUse extended regular expressions")

namespace {

enum { OPT_i = 1 << 0, OPT_r = 1 << 1, OPT_n = 1 << 2, OPT_e = 1 << 3, OPT_f = 1 << 4 };

void sed_at_exit()
{
    sed_state& G = *sed_G;
    if (G.temp_name)
        unlink(G.temp_name);
    sed_flush(&G.stdout_stream, false);
}

void add_script_file(const char* name)
{
    FILE* f = xfopen(name, "r");
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) >= 0) {
        if (n > 0 && line[n - 1] == '\n')
            n--;
        line[n] = '\0';
        sed_add_script_line(line, static_cast<size_t>(n));
    }
    free(line);
    fclose(f);
}

void edit_in_place(const char* name)
{
    sed_state& G = *sed_G;
    // Not blocking on a fifo before it is found to be one.
    int fd = open_or_warn(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        G.status = 1;
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Renaming over a device, fifo or directory would lose it.
        ob_error_msg("%s: not a regular file", name);
        G.status = 1;
        close(fd);
        return;
    }
    char* tmpl = xasprintf("%sXXXXXX", name);
    int tfd = mkstemp(tmpl);
    if (tfd < 0)
        ob_perror_msg_and_die("cannot create temp file %sXXXXXX", name);
    G.temp_name = tmpl;
    // Owner first: changing it may clear the set-id bits.
    if (fchown(tfd, st.st_uid, st.st_gid) != 0) {
        // best effort: an unprivileged user keeps the file as their own
    }
    fchmod(tfd, st.st_mode & 07777);

    for (sed_command* c = G.first; c; c = c->next)
        c->in_range = false, c->range_end = 0;
    sed_output_init(&G.file_stream, tfd);
    G.out = &G.file_stream;
    sed_reader_start_fd(fd, name);
    sed_run();
    sed_flush(&G.file_stream, true);
    G.file_stream.fd = -1;
    if (close(tfd) != 0)
        sed_write_failed(&G.file_stream);
    close(fd);
    if (G.rd.read_failed) {
        // Only part of the file was read: the original stays as it is.
        unlink(tmpl);
        G.temp_name = nullptr;
        free(tmpl);
        G.out = &G.stdout_stream;
        return;
    }
    if (rename(tmpl, name) != 0) {
        xfunc_error_retval = 4;
        ob_perror_msg_and_die("can't rename '%s'", tmpl);
    }
    G.temp_name = nullptr;
    free(tmpl);
    G.out = &G.stdout_stream;
}

} // namespace

int sed_main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        fputs("This is not GNU sed version 4.0\n", stdout);
        return 0;
    }
    llist_t* e_list = nullptr;
    llist_t* f_list = nullptr;
    int n_count = 0;
    opt_complementary = "e::f::nn";
    uint32_t opt = getopt32(argv, "irne:f:", &e_list, &f_list, &n_count);
    argv += optind;

    sed_init((opt & OPT_r) ? REG_EXTENDED : 0);
    sed_state& G = *sed_G;
    atexit(sed_at_exit);
    G.quiet = n_count;

    if (!e_list && !f_list) {
        if (!*argv)
            ob_show_usage();
        sed_add_script_text(*argv++);
    }
    while (e_list)
        sed_add_script_text(static_cast<char*>(llist_pop(&e_list)));
    while (f_list)
        add_script_file(static_cast<char*>(llist_pop(&f_list)));
    sed_finish_script();

    if (opt & OPT_i) {
        if (!*argv)
            ob_error_msg_and_die(ob_msg_requires_arg, "-i");
        for (; *argv && !G.quit; argv++)
            edit_in_place(*argv);
    } else if (!*argv) {
        sed_reader_start_fd(STDIN_FILENO);
        sed_run();
    } else {
        // "-" runs what has been named so far; the files after it start
        // their line numbers afresh.
        char** start = argv;
        for (char** p = argv; *p && !G.quit; p++) {
            if (strcmp(*p, "-") == 0) {
                sed_reader_start(start, static_cast<size_t>(p + 1 - start));
                sed_run();
                start = p + 1;
            }
        }
        if (*start && !G.quit) {
            size_t n = 0;
            while (start[n])
                n++;
            sed_reader_start(start, n);
            sed_run();
        }
    }
    sed_close_outputs();
    return G.status;
}
