// ferryd: the gateway's FTP server.  The entry: the version query, the
// command line, then a daemon or one inetd session.
#include "ferryd.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr char version_text[] = "Torvane7 FERRYD <ferryd> V1.00";

constexpr char usage_text[] =
    "Usage: %s [-h] [-i|-d|-D] [-c <filename>|-n] [-p <portnum>] [-k]\n-h print this help\n-i "
    "(default) run from inetd\n-d daemon mode: fork() and run in TCP listen mode\n-D run in TCP "
    "listen mode, but don't pre-fork()\n-c read the config file named \"filename\" instead of "
    "/var/ferryd.conf\n-n no config file, use defaults\n-p set the listened port of ftp server\n-k "
    "check directory.\n";

// -c file, -s fd, -t arg, -p port, -k, -h, -d, -D, -i, -n
constexpr char option_string[] = "c:s:t:p:khdDin";
enum option_letter : char {
    OPT_CONFIG = 'c',
    OPT_SOCKET = 's',
    OPT_IGNORED_T = 't',
    OPT_PORT = 'p',
    OPT_CHECK_USB = 'k',
    OPT_HELP = 'h',
    OPT_DAEMON = 'd',
    OPT_FOREGROUND = 'D',
    OPT_INETD = 'i',
    OPT_NO_CONFIG = 'n',
};

} // namespace

int main(int argc, char** argv)
{
    global_argv = argv;
    if (argc == 2 && strcmp(argv[1], "zplv") == 0) {
        printf("\r\n%s.\n", version_text);
        return 0;
    }
    install_signal(SIGHUP);
    ferryd_options o;
    int c;
    while ((c = getopt(argc, argv, option_string)) != -1) {
        switch (c) {
        case OPT_HELP: printf(usage_text, argv[0]); return 0;
        case OPT_INETD: o.mode = ferryd_options::inetd; break;
        case OPT_DAEMON: o.mode = ferryd_options::daemon_detach; break;
        case OPT_FOREGROUND: o.mode = ferryd_options::daemon_fg; break;
        case OPT_CONFIG: mystrncpy(configpath, optarg, sizeof configpath - 1); break;
        case OPT_PORT: o.cmd_port = parse_num32(optarg, 10); break;
        case OPT_CHECK_USB: o.check_usb = true; break;
        case OPT_SOCKET:
            if (o.ngiven < 2)
                o.given[o.ngiven++] = parse_num32(optarg, 10);
            break;
        case OPT_IGNORED_T:
        case OPT_NO_CONFIG:
        default: break; // accepted without effect; unknown ones are reported by getopt
        }
    }
    if (o.mode != ferryd_options::inetd)
        return daemon_run(o);
    ferryd_session s;
    s.iCheckMemCreate = o.check_usb;
    return session_run(s, true);
}
