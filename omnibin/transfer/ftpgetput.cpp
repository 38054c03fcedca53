// ftpget and ftpput: fetch (-g) or store one file over FTP in passive mode,
// whichever name started it.  The exit status tells the management software
// the outcome: 0, 241 no connection, 242 refused or out of range, 243 other
// failures, 244 password refused.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_messages.h"
#include "ob_strings.h"
#include "ob_xfuncs.h"
#include "transfer/ftp.h"
#include "transfer/transfer.h"

// Logs in to an FTP server, moves one file over a passive data connection and exits with a status
// naming the outcome. ftpgetput_main parses the options, resolves the host, logs in and changes
// directory, then hands over to fetch or store, neither of which returns. Control traffic goes
// through ftp_command, which leaves the reply's last line in the session for the parsers and for
// unexpected. The data connection has to be open before RETR or STOR is sent. xfunc_error_retval
// is set ahead of each phase, so a failure deep in a helper still exits with that phase's status.
OB_USAGE("ftpget",
    "[-gv] -l LOCAL [-r REMOTE] [-P PORT] [-u USER] [-p PASS] [-B ADDR]\n"
    "\t[-A HOST] [-b START] [-e LEN] [-m MAX] [-c] HOST\n"
    "\n"
    "Fetch a file from or store a file on an FTP server\n"
    "\n"
    "Options:\n"
    "\t-g\tFetch (default: store)\n"
    "\t-s\tStore (the default)\n"
    "\t-v\tVerbose\n"
    "\t-l\tLocal file (store: - for stdin)\n"
    "\t-r\tRemote path\n"
    "\t-P\tPort (default 21)\n"
    "\t-u, -p\tUser name and password (default anonymous)\n"
    "\t-B\tLocal address to connect from\n"
    "\t-A\tHost to connect to\n"
    "\t-b, -e\tRange start and length\n"
    "\t-m\tMaximum size\n"
    "\t-c\tWrite a gzip file")
OB_USAGE_ALIAS("ftpput", "ftpget")

namespace {

// Three orders must agree: the letters here, the bits of the enum below, and the pointers passed
// to getopt32 for the letters followed by a colon. A letter inserted in the middle shifts every
// later bit.
constexpr char ftp_options[] = "gsvu:p:r:l:P:B:A:b:e:m:c";
enum : uint32_t {
    OPT_g = 1 << 0,
    OPT_s = 1 << 1,
    OPT_v = 1 << 2,
    OPT_u = 1 << 3,
    OPT_p = 1 << 4,
    OPT_r = 1 << 5,
    OPT_l = 1 << 6,
    OPT_P = 1 << 7,
    OPT_B = 1 << 8,
    OPT_A = 1 << 9,
    OPT_b = 1 << 10,
    OPT_e = 1 << 11,
    OPT_m = 1 << 12,
    OPT_c = 1 << 13,
};

constexpr char default_user[] = "anonymous";
constexpr char default_password[] = "omnibin@";

struct ftp_session {
    const char* user;
    const char* password;
    sized_sockaddr* server;
    int ctl;
    bool verbose;
    bool ipv6;
    // The unread bytes of in are [start, end); what follows one line stays there for the next.
    size_t start, end;
    char in[4096];
    // Overwritten by each line read, so a reply must be parsed before the next command.
    char reply[FTP_LINE_MAX + 1];
};

// One reply line into s->reply: at most FTP_LINE_MAX bytes, the rest of a
// longer line dropped, the line end cut.
void read_reply_line(ftp_session* s)
{
    size_t got = 0;
    for (;;) {
        char* b = s->in + s->start;
        size_t have = s->end - s->start;
        char* nl = static_cast<char*>(memchr(b, '\n', have));
        size_t n = nl ? static_cast<size_t>(nl + 1 - b) : have;
        // Once got reaches FTP_LINE_MAX, take is 0 while n is still consumed: a 600-byte line
        // keeps 510 bytes and drops 90.
        size_t take = n < FTP_LINE_MAX - got ? n : FTP_LINE_MAX - got;
        memcpy(s->reply + got, b, take);
        got += take;
        s->start += n;
        if (nl)
            break;
        s->start = s->end = 0;
        ssize_t r = safe_read(s->ctl, s->in, sizeof s->in);
        if (r <= 0) {
            // End of stream sets no errno, so a value left by an earlier call is cleared before
            // the message is built.
            if (r == 0)
                errno = 0;
            ob_perror_msg_and_die("fgets");
        }
        s->end = static_cast<size_t>(r);
    }
    s->reply[got] = '\0';
    s->reply[strcspn(s->reply, "\r\n")] = '\0';
}

void send_command(ftp_session* s, const char* cmd, const char* arg)
{
    if (s->verbose)
        ob_error_msg("cmd %s %s", cmd, strcmp(cmd, "PASS") == 0 || !arg ? "" : arg);
    char* line = arg ? xasprintf("%s %s\r\n", cmd, arg) : xasprintf("%s\r\n", cmd);
    if (full_write(s->ctl, line, strlen(line)) < 0)
        ob_perror_msg_and_die("%s", ob_msg_write_error);
    free(line);
}

int read_reply(ftp_session* s)
{
    ftp_reply_state st {};
    for (;;) {
        read_reply_line(s);
        int code = ftp_reply_line(&st, s->reply);
        if (code >= 0)
            return code;
    }
}

// One exchange under the 20-second timer: the command (when CMD is given),
// then the reply's code.
int ftp_command(ftp_session* s, const char* cmd, const char* arg)
{
    // One timer spans the send and all lines of the reply, so continuation lines do not restart
    // it.
    transfer_timer(XFER_COMMAND_SECS);
    if (cmd)
        send_command(s, cmd, arg);
    int code = read_reply(s);
    transfer_timer(XFER_TIMER_OFF);
    return code;
}

// Exits with whatever xfunc_error_retval holds, so callers that need a particular status set it
// just before. A null cmd means the reply answered no command, as with the greeting.
[[noreturn]] void unexpected(ftp_session* s, const char* cmd)
{
    ob_error_msg_and_die("unexpected server response%s%s: %.*s", cmd ? " to " : "", cmd ? cmd : "",
        peer_text_len(s->reply), s->reply);
}

int open_data(ftp_session* s)
{
    int port;
    if (s->ipv6) {
        if (ftp_command(s, "EPSV", nullptr) != 229 || (port = ftp_parse_epsv(s->reply)) < 0)
            unexpected(s, "EPSV");
    } else {
        if (ftp_command(s, "PASV", nullptr) != 227 || (port = ftp_parse_pasv(s->reply)) < 0)
            unexpected(s, "PASV");
    }
    // The data connection goes to the control connection's peer, whatever
    // address the reply names.
    sized_sockaddr* sa =
        static_cast<sized_sockaddr*>(xmalloc(offsetof(sized_sockaddr, u) + s->server->len));
    // The data port goes into a copy, because s->server must keep the control port. The address
    // has variable length, so the size is the header plus len.
    memcpy(sa, s->server, offsetof(sized_sockaddr, u) + s->server->len);
    set_nport(sa, htons(static_cast<uint16_t>(port)));
    int fd = xbind_connect(sa, xfer().bind_addr);
    free(sa);
    return fd;
}

[[noreturn]] void ftp_quit(ftp_session* s)
{
    ftp_command(s, "QUIT", nullptr);
    exit(0);
}

[[noreturn]] void fetch(ftp_session* s, const char* name, const char* local)
{
    const transfer_settings& x = xfer();
    int data = open_data(s);
    int64_t size = -1;
    if (ftp_command(s, "SIZE", name) == 213) {
        size = ftp_parse_size(s->reply);
        if (size < 0)
            unexpected(s, "SIZE");
    }
    // An unknown size of -1 is below any end_offset of 0 or more, so a ranged fetch needs a server
    // that answers SIZE.
    if (size < x.end_offset) {
        xfunc_error_retval = XFER_REFUSED;
        unexpected(s, "SIZE");
    }
    bool ranged = x.end_offset >= 0;
    int64_t count = size;
    if (ranged) {
        int64_t l = x.range_len ? xfer_decimal_arg(x.range_len) : -1;
        char* arg;
        if (x.range_start) {
            int64_t start = xfer_decimal_arg(x.range_start);
            if (start > size) {
                xfunc_error_retval = XFER_REFUSED;
                unexpected(s, "SIZE");
            }
            // With a size of 1000, a start of 200 and no length, 800 bytes are expected from
            // offset 200.
            count = x.range_len ? l : size - start;
            arg = xstrdup(x.range_start);
        } else {
            count = l;
            // Without a start the range is counted from the end: a size of 1000 and an end_offset
            // of 300 restart at 700.
            arg = xasprintf("%lld", (long long)(size - x.end_offset));
        }
        if (ftp_command(s, "REST", arg) != 350)
            unexpected(s, "REST");
        free(arg);
    }
    printf("\n XFRDEBUG[%s %d] transsize=%lld g_lMaxTrans=%lld \n", "ftp_receive", 426,
        (long long)count, (long long)x.max_size);
    fflush(stdout);
    // A max_size below 1 means no limit. An unknown count of -1 passes here, and xfer_receive is
    // given the limit as well.
    if (x.max_size >= 1 && x.max_size < count) {
        xfunc_error_retval = XFER_REFUSED;
        ob_error_msg_and_die("File too big\n");
    }
    if (ftp_command(s, "RETR", name) > 150) {
        xfunc_error_retval = XFER_REFUSED;
        unexpected(s, "RETR");
    }
    // Only a failure to open the output counts as refused; the status returns to XFER_FAILED
    // before any data moves.
    xfunc_error_retval = XFER_REFUSED;
    int out = xfer_open_output(local, "Open file err\n");
    xfunc_error_retval = XFER_FAILED;
    progress_start(count);
    int64_t got = xfer_receive(data, out, ranged ? count : 0, x.max_size);
    // Receiving nothing is a failure even without a range, and a ranged fetch must bring its whole
    // count.
    if (got <= 0 || (ranged && got < count))
        xfunc_die();
    xfer_close_output(out);
    close(data);
    if (ranged) {
        // The data connection is closed first: a server that does not read
        // its control connection while it sends is unblocked by that.
        int code = ftp_command(s, "ABOR", nullptr);
        // 426 or 451 reports the broken-off transfer, and the answer to ABOR itself follows, so
        // one more reply is read without sending anything.
        if (code == 426 || code == 451)
            code = ftp_command(s, nullptr, nullptr);
        if (code != 225 && code != 226)
            unexpected(s, "ABOR");
        ftp_quit(s);
    }
    int code = ftp_command(s, nullptr, nullptr);
    if (code != 225 && code != 226)
        unexpected(s, nullptr);
    ftp_quit(s);
}

[[noreturn]] void store(ftp_session* s, const char* name, const char* local)
{
    int data = open_data(s);
    // Descriptor 0 serves as stdin for "-"; its size stays unknown and no ALLO is sent.
    int in = 0;
    int64_t size = -1;
    if (strcmp(local, "-") != 0) {
        xfunc_error_retval = XFER_REFUSED;
        in = xopen(local, O_RDONLY);
        xfunc_error_retval = XFER_FAILED;
        struct stat st;
        if (fstat(in, &st) == 0)
            size = st.st_size;
        char* arg = xasprintf("%lld", (long long)size);
        // The reply is read to keep commands and replies in step, but its code is ignored: ALLO is
        // only a hint.
        ftp_command(s, "ALLO", arg);
        free(arg);
    }
    int code = ftp_command(s, "STOR", name);
    if (code != 125 && code != 150) {
        if (in)
            close(in);
        xfunc_error_retval = XFER_REFUSED;
        unexpected(s, "STOR");
    }
    progress_start(size);
    int64_t n = zpl_copy_fd_with_timeout(in, data, 0);
    progress_end();
    if (n < 0)
        xfunc_die();
    // Closing the data connection marks the end of the file for the server. It must come before
    // waiting for 226, or both sides would wait for each other.
    if (close(data) < 0)
        ob_perror_msg_and_die("%s", ob_msg_write_error);
    if (ftp_command(s, nullptr, nullptr) != 226)
        unexpected(s, "close");
    ftp_quit(s);
}

} // namespace

int ftpgetput_main(int, char** argv)
{
    transfer_settings_init();
    transfer_timer(XFER_TIMER_OFF);
    zpl_setup_alarm();
    xfunc_error_retval = XFER_FAILED;
    // Writing to a connection the server has closed then returns an error that can be reported,
    // instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    ftp_session* s = static_cast<ftp_session*>(xzalloc(sizeof(ftp_session)));
    char *user = nullptr, *pass = nullptr, *remote = nullptr, *local = nullptr, *port = nullptr,
         *bind = nullptr, *conn_host = nullptr, *bstart = nullptr, *elen = nullptr, *max = nullptr;
    opt_complementary = "=1";
    uint32_t opts = getopt32(argv, ftp_options, &user, &pass, &remote, &local, &port, &bind,
        &conn_host, &bstart, &elen, &max);
    if (!local)
        ob_show_usage();
    const char* host = argv[optind];
    // Everything sent on the control connection stays one command.
    for (const char* v : std::initializer_list<const char*> {
             user, pass, remote, bstart, elen, max, host, conn_host, bind})
        reject_ctl_arg(v);
    transfer_settings_from_options(bstart, elen, max, bind, (opts & OPT_c) != 0);
    s->user = user ? user : default_user;
    // Copied before scrub_arg gets the argument, so the session does not depend on that text.
    s->password = pass ? xstrdup(pass) : default_password;
    scrub_arg(pass);
    s->verbose = (opts & OPT_v) != 0;

    // With -A, HOST is used only in the verbose message.
    const char* target_host = conn_host ? conn_host : host;
    char ip[64];
    int is6 = 0;
    if (!ZPL_TransHostname2IP(target_host, ip, sizeof ip, &is6)) {
        puts("Please check your FTP URL! ");
        fflush(stdout);
        return XFER_NO_CONNECTION;
    }
    s->ipv6 = is6 != 0;
    printf("The IP is [%s]\n", ip);
    s->server = xhost2sockaddr(ip, ob_lookup_port(port, "tcp", 21));
    if (s->verbose) {
        char* addr = xmalloc_sockaddr2dotted(&s->server->u.sa);
        printf("Connecting to %s (%s)\n", host, addr ? addr : ip);
        free(addr);
    }
    fflush(stdout);

    const char* path = remote ? remote : "";
    while (*path == '/')
        path++;

    // Covers the connection, the greeting and a rejected USER; only a rejected PASS changes it to
    // XFER_AUTH.
    xfunc_error_retval = XFER_NO_CONNECTION;
    s->ctl = xbind_connect(s->server, xfer().bind_addr);
    if (ftp_command(s, nullptr, nullptr) != 220)
        unexpected(s, nullptr);
    int code = ftp_command(s, "USER", s->user);
    if (code == 331) {
        if (ftp_command(s, "PASS", s->password) != 230) {
            xfunc_error_retval = XFER_AUTH;
            unexpected(s, "PASS");
        }
    } else if (code != 230) {
        unexpected(s, "USER");
    }
    // Image type transfers the bytes unchanged, which the sizes and offsets in fetch rely on.
    ftp_command(s, "TYPE", "I");

    // "/a/b/c.bin" has lost its leading slash by now and gives dir "a/b" and name "c.bin"; a plain
    // "c.bin" gives dir "/".
    const char* slash = strrchr(path, '/');
    char* dir =
        slash && slash > path ? xstrndup(path, static_cast<int>(slash - path)) : xstrdup("/");
    xfunc_error_retval = XFER_FAILED;
    if (ftp_command(s, "CWD", dir) / 100 != 2)
        unexpected(s, "CWD");
    free(dir);
    const char* name = slash ? slash + 1 : path;
    // An empty remote path, or one ending in "/", takes the file name from the local path.
    if (!*name)
        name = ob_basename(local);

    // fetch does not return, so store runs only without -g; OPT_s is not tested.
    if (opts & OPT_g)
        fetch(s, name, local);
    store(s, name, local);
}
