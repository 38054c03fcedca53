// The applet table, dispatch by name, the general help and the link installer.
#include "build_info.h"
#include "ob_frame.h"
#include "ob_strings.h"
#include "ob_xfuncs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#define APPLET(name, entry, dir) int entry(int, char**);
#include "applets.def"
#undef APPLET

const char* applet_name = "omnibin";
int xfunc_error_retval = 1;
int die_sleep;
const char ob_banner[] = "Omnibin v" OB_VERSION " (" OB_BUILD_DATE ")";
const char ob_omnibin_exec_path[] = "/proc/self/exe";
char ob_common_bufsiz1[4097];
void* ptr_to_globals;

namespace {

enum : unsigned char { DIR_ROOT, DIR_BIN, DIR_SBIN, DIR_USR_BIN, DIR_USR_SBIN };
constexpr const char* install_dirs[] = {"", "/bin", "/sbin", "/usr/bin", "/usr/sbin"};

struct Row {
    const char* name;
    unsigned char dir;
};
constexpr Row rows[] = {
#define APPLET(name, entry, dir) {name, dir},
#include "applets.def"
#undef APPLET
};
constexpr int NUM_APPLETS = sizeof(rows) / sizeof(rows[0]);
static_assert(NUM_APPLETS == 46);

constexpr int cstrcmp(const char* a, const char* b)
{
    while (*a && *a == *b)
        a++, b++;
    return (unsigned char)*a - (unsigned char)*b;
}

constexpr bool sorted()
{
    for (int i = 1; i < NUM_APPLETS; i++)
        if (cstrcmp(rows[i - 1].name, rows[i].name) >= 0)
            return false;
    return true;
}
static_assert(sorted(), "the applet table must be in strcmp order");

constexpr size_t pool_size()
{
    size_t n = 1;
    for (const Row& r : rows)
        for (const char* p = r.name;; p++) {
            n++;
            if (!*p)
                break;
        }
    return n;
}

// Every name once, NUL-terminated, addressed by 16-bit offsets; the install
// directories four bits each, two to a byte (even index in the low nibble).
struct Table {
    char applet_name_pool[pool_size()];
    uint16_t applet_name_offsets[NUM_APPLETS];
    unsigned char applet_dir_codes[(NUM_APPLETS + 1) / 2];
};

constexpr Table make_table()
{
    Table t {};
    size_t at = 0;
    for (int i = 0; i < NUM_APPLETS; i++) {
        t.applet_name_offsets[i] = (uint16_t)at;
        for (const char* p = rows[i].name; *p; p++)
            t.applet_name_pool[at++] = *p;
        t.applet_name_pool[at++] = '\0';
        t.applet_dir_codes[i / 2] |= (unsigned char)(rows[i].dir << ((i & 1) * 4));
    }
    t.applet_name_pool[at] = '\0';
    return t;
}
constexpr Table table = make_table();

constexpr int index_of(const char* name)
{
    for (int i = 0; i < NUM_APPLETS; i++)
        if (cstrcmp(rows[i].name, name) == 0)
            return i;
    return -1;
}

// Calls the entry of applet INDEX.  A switch: its jump table holds offsets,
// where a table of entry addresses would take one relocation for each applet
// at every start.
int run_entry(int index, int argc, char** argv)
{
    switch (index) {
#define APPLET(name, entry, dir)                                                                   \
    case index_of(name):                                                                           \
        return entry(argc, argv);
#include "applets.def"
#undef APPLET
    }
    __builtin_unreachable();
}

const char* name_of(int i)
{
    return table.applet_name_pool + table.applet_name_offsets[i];
}

unsigned dir_of(int i)
{
    return (table.applet_dir_codes[i / 2] >> ((i & 1) * 4)) & 0xf;
}

// STATUS, or 1 after a write error, once what the applet printed got out.
int flushed_status(int status)
{
    // an applet that printed nothing ends without the calls to fflush and
    // ferror, which would cost every start two lazy bindings and a page of
    // the C library's code
    if (ob_stdio_settled(stdout))
        return status;
    if (ob_fflush_stdout() != 0 || ferror(stdout)) {
        // an earlier flush may have met the error and dropped the data
        errno = ob_stdout_errno;
        ob_perror_msg("%s", ob_msg_write_error);
        status = 1;
    }
    return status;
}

[[noreturn]] void exit_flushed(int status)
{
    exit(flushed_status(status));
}

[[noreturn]] void general_help()
{
    printf("%s multi-call binary\n", ob_banner);
    fputs("Usage: omnibin [function] [arguments]...\n"
          "   or: function [arguments]...\n\n"
          "\tOmnibin is a multi-call binary that combines many common Unix\n"
          "\tutilities into a single executable.  Most people will create a\n"
          "\tlink to omnibin for each function they wish to use and Omnibin\n"
          "\twill act like whatever it was invoked as!\n\n"
          "Currently defined functions:\n",
        stdout);
    int col = 0;
    for (int i = 0; i < NUM_APPLETS; i++) {
        const char* sep;
        if (col < 53) {
            sep = col ? ", " : "\t";
        } else {
            fputs(",\n", stdout);
            col = 0;
            sep = "\t";
        }
        col += printf("%s%s", sep, name_of(i));
    }
    fputs("\n\n", stdout);
    exit_flushed(0);
}

[[noreturn]] void install_links(char** argv)
{
    char* target = xmalloc_readlink(ob_omnibin_exec_path);
    const char* from = target ? target : ob_omnibin_exec_path;
    bool use_symlink = argv[2] && strcmp(argv[2], "-s") == 0;
    for (int i = 0; i < NUM_APPLETS; i++) {
        char* path = concat_path_file(install_dirs[dir_of(i)], name_of(i));
        int r = use_symlink ? symlink(from, path) : link(from, path);
        if (r != 0 && errno != EEXIST)
            ob_simple_perror_msg(path);
        free(path);
    }
    free(target);
    exit_flushed(0);
}

int applet_start(int index, char** argv)
{
    int argc = 0;
    while (argv[argc])
        argc++;
    xfunc_error_retval = 1;
    applet_name = name_of(index);
    optind = 1;
    if (argc == 2 && cstrcmp(argv[1], "--help") == 0)
        ob_show_usage();
    return flushed_status(run_entry(index, argc, argv));
}

// Runs the applet NAME names and gives its exit status.
int dispatch_by_name(const char* name, char** argv)
{
    int index = applet_lookup(name);
    if (index >= 0)
        return applet_start(index, argv);
    if (strncmp(name, "omnibin", 7) != 0)
        ob_error_msg_and_die("applet not found");
    if (!argv[1])
        general_help();
    if (strcmp(argv[1], "--install") == 0)
        install_links(argv);
    if (strcmp(argv[1], "--help") == 0) {
        if (!argv[2])
            general_help();
        argv[0] = argv[2];
        argv[2] = nullptr;
    } else {
        argv++;
    }
    applet_name = ob_get_last_path_component_nostrip(argv[0]);
    return dispatch_by_name(applet_name, argv);
}

} // namespace

int applet_lookup(const char* name)
{
    int lo = 0, hi = NUM_APPLETS - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = cstrcmp(name, name_of(mid)); // (the C library's would need binding at start)
        if (c == 0)
            return mid;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

int ob_not_built()
{
    ob_error_msg("not built yet");
    return 1;
}

// The process entry, called from main(), which returns the applet's status:
// the C library's exit is then called from inside the library, with no lazy
// binding of `exit` at every start.
int omnibin_main(int argc, char** argv)
{
    applet_name = "omnibin";
    if (argc < 1 || !argv[0])
        ob_error_msg_and_die("applet not found");
    const char* s = argv[0];
    if (*s == '-')
        s++;
    applet_name = ob_basename(s);
    return dispatch_by_name(applet_name, argv);
}
