// Server start: the command line, inetd mode and the daemon, the listening
// sockets, the access rule, the session cap, session set-up, the signals and
// the exit handler.
#include "ferryd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

int socktype = AF_INET;
sockaddr_in remotename, name;
sockaddr_in6 remotename6, name6;
char remotehostname[256];
int control_timeout = 300, data_timeout = 100, xfer_bufsize = 64000;
char pre_write_script[256], post_write_script[256];
int iCheckMemCreate = 0;
char** global_argv;
int sock = -1;
bool daemon_mode = false;
int state = no_user;
bool admin_mode = false;

volatile sig_atomic_t sig_hup = 0, sig_term = 0, sig_alrm = 0, sig_chld = 0;

namespace {

ferryd_list* child_list = nullptr;
bool in_session = false;

const char usage_text[] =
    "Usage: %s [-h] [-i|-d|-D] [-c <filename>|-n] [-p <portnum>] [-k]\n-h print this help\n-i "
    "(default) run from inetd\n-d daemon mode: fork() and run in TCP listen mode\n-D run in TCP "
    "listen mode, but don't pre-fork()\n-c read the config file named \"filename\" instead of "
    "/var/ferryd.conf\n-n no config file, use defaults\n-p set the listened port of ftp server\n-k "
    "check directory.\n";

void on_signal(int sig)
{
    switch (sig) {
    case SIGHUP: sig_hup = 1; break;
    case SIGTERM: sig_term = 1; break;
    case SIGALRM: sig_alrm = 1; break;
    case SIGCHLD: sig_chld = 1; break;
    default: break;
    }
}

void install(int sig)
{
    struct sigaction sa { };
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: blocking calls return EINTR and the loops act
    sigaction(sig, &sa, nullptr);
}

void session_exit_handler()
{
    static bool done = false;
    if (done || !in_session)
        return;
    done = true;
    config_end();
    ferryd_log("Quitting.\n");
    ferryd_statuslog(1, 0, "quit");
    ferrydutmp_end();
    log_end();
    login_end();
    ferryd_cwd_end();
    write_runner_stop();
    transfer_reset_on_exit();
    // Unread input would make the close reset the connection before the
    // client has read the last replies.
    int fl = fcntl(0, F_GETFL);
    if (fl >= 0 && fcntl(0, F_SETFL, fl | O_NONBLOCK) == 0) {
        char junk[512];
        while (read(0, junk, sizeof junk) > 0) { }
        fcntl(0, F_SETFL, fl);
    }
    if (daemon_mode) {
        if (sock >= 0)
            close(sock);
        close(0);
        close(1);
        close(2);
    }
}

void address_text(const sockaddr* sa, socklen_t len, char* out, size_t outlen, bool resolve)
{
    out[0] = 0;
    if (resolve &&
        getnameinfo(sa, len, out, static_cast<socklen_t>(outlen), nullptr, 0, NI_NAMEREQD) == 0)
        return;
    if (getnameinfo(sa, len, out, static_cast<socklen_t>(outlen), nullptr, 0, NI_NUMERICHOST) != 0)
        out[0] = 0;
}

bool v4_of(const sockaddr_storage& ss, in_addr* out)
{
    if (ss.ss_family == AF_INET) {
        *out = reinterpret_cast<const sockaddr_in&>(ss).sin_addr;
        return true;
    }
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&s6.sin6_addr)) {
        memcpy(&out->s_addr, s6.sin6_addr.s6_addr + 12, 4);
        return true;
    }
    return false;
}

// 1: on the LAN (the subnet of br0), 0: outside, -1: the query failed.
int peer_is_on_lan(const sockaddr_storage& peer)
{
    in_addr a4;
    if (v4_of(peer, &a4)) {
        int q = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (q < 0) {
            perror("socket");
            return -1;
        }
        ifreq ifr {};
        strncpy(ifr.ifr_name, "br0", IFNAMSIZ - 1);
        in_addr addr {}, mask {};
        bool ok = ioctl(q, SIOCGIFADDR, &ifr) == 0;
        if (ok)
            addr = reinterpret_cast<sockaddr_in&>(ifr.ifr_addr).sin_addr;
        ok = ok && ioctl(q, SIOCGIFNETMASK, &ifr) == 0;
        if (ok)
            mask = reinterpret_cast<sockaddr_in&>(ifr.ifr_netmask).sin_addr;
        close(q);
        if (!ok) {
            perror("ioctl");
            return -1;
        }
        return ((a4.s_addr ^ addr.s_addr) & mask.s_addr) == 0 ? 1 : 0;
    }
    const auto& p6 = reinterpret_cast<const sockaddr_in6&>(peer);
    unsigned idx = if_nametoindex("br0");
    if (idx == 0)
        return -1;
    if (IN6_IS_ADDR_LINKLOCAL(&p6.sin6_addr))
        return p6.sin6_scope_id == idx ? 1 : 0;
    ifaddrs* ifs;
    if (getifaddrs(&ifs) != 0)
        return -1;
    int lan = 0;
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET6)
            continue;
        if (strcmp(i->ifa_name, "br0") != 0)
            continue;
        const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        const auto* m = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
        bool same = true;
        for (int b = 0; b < 16; b++)
            if ((a->sin6_addr.s6_addr[b] ^ p6.sin6_addr.s6_addr[b]) & m->sin6_addr.s6_addr[b])
                same = false;
        if (same) {
            lan = 1;
            break;
        }
    }
    freeifaddrs(ifs);
    return lan;
}

bool ftp_access_allowed(const sockaddr_storage& peer)
{
    int fd = cloexec_open("/var/AclServices.conf", O_RDONLY);
    FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        if (fd >= 0)
            close(fd);
        return true;
    }
    int v[8] = {};
    if (fscanf(f, "%d %d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
            &v[7]) < 4) {
        // values that could not be read stay 0, which is "not 1"
    }
    fclose(f);
    int lan = peer_is_on_lan(peer);
    if (lan < 0)
        return v[2] == 1 && v[3] == 1;
    return lan ? v[2] == 1 : v[3] == 1;
}

void reap_children()
{
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (int i = 0;; i++) {
            auto* e = static_cast<child_entry*>(ferryd_list_get(child_list, i));
            if (!e)
                break;
            if (e->pid == pid) {
                close(e->socket);
                free(e);
                ferryd_list_del(&child_list, i);
                break;
            }
        }
        // a session that died without its own clean-up leaves no record behind
        ferrydutmp_remove_pid(static_cast<int32_t>(pid));
    }
}

constexpr int MAX_SESSIONS = 15;
constexpr int LISTEN_BACKLOG = MAX_SESSIONS + 1;

int make_listener(int family, const char* bindaddr, int port, bool fatal)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (fatal) {
            fprintf(stderr, "Bind failed: %s\n", strerror(errno));
            exit(1);
        }
        fprintf(stderr, "Creat socket failed: %s\n", strerror(errno));
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int r;
    if (family == AF_INET) {
        sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr =
            (!*bindaddr || str_ieq(bindaddr, "any")) ? htonl(INADDR_ANY) : inet_addr(bindaddr);
        r = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 sa {};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(static_cast<uint16_t>(port));
        sa.sin6_addr = in6addr_any;
        r = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (r != 0) {
        fprintf(stderr, "Bind failed: %s\n", strerror(errno));
        if (fatal)
            exit(1);
        close(fd);
        return -1;
    }
    // Room for a whole burst of clients up to the session cap: with a shorter
    // queue the kernel drops the surplus connection requests and those clients
    // wait a second for their retry.
    if (listen(fd, LISTEN_BACKLOG) != 0) {
        fprintf(stderr, "Listen failed: %s\n", strerror(errno));
        if (fatal)
            exit(1);
        close(fd);
        return -1;
    }
    return fd;
}

void session_setup(bool inetd);

[[noreturn]] void daemon_loop(bool detach, int given4, int given6, bool idle_exit, int cmd_port)
{
    if (detach) {
        pid_t p = fork();
        if (p < 0)
            exit(1);
        if (p > 0)
            exit(0);
        setsid();
        p = fork();
        if (p < 0)
            exit(1);
        if (p > 0)
            exit(0);
    }
    daemon_mode = true;
    install(SIGCHLD);
    config_init();
    if (chdir("/") != 0) { }
    hidegroups_init();
    ferrydutmp_open_for_parent();
    int port = parse_num32(config_getoption("PORT"), 10);
    if (port <= 0)
        port = cmd_port > 0 ? cmd_port : 21;
    int l4 =
        given4 >= 0 ? given4 : make_listener(AF_INET, config_getoption("BIND_TO_ADDR"), port, true);
    int l6 = given6 >= 0 ? given6 : make_listener(AF_INET6, "", port, false);
    if (l4 > 2) {
        for (int i = 0; i < 3; i++) {
            close(i);
            int fd = open("/dev/null", O_RDWR);
            if (fd >= 0 && fd != i) {
                dup2(fd, i);
                close(fd);
            }
        }
    }
    sigset_t blocked, waitmask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    sigaddset(&blocked, SIGHUP);
    sigprocmask(SIG_BLOCK, &blocked, &waitmask);
    sigdelset(&waitmask, SIGCHLD);
    sigdelset(&waitmask, SIGHUP);
    for (;;) {
        pollfd pf[2] = {{l4, POLLIN, 0}, {l6, POLLIN, 0}};
        timespec ts {60, 0};
        int r = ppoll(pf, l6 >= 0 ? 2 : 1, idle_exit ? &ts : nullptr, &waitmask);
        sig_chld = 0;
        reap_children();
        if (sig_hup) {
            sig_hup = 0;
            Reread_Config_File();
        }
        if (r == 0) {
            if (idle_exit && ferryd_list_count(child_list) == 0)
                exit(0);
            continue;
        }
        if (r < 0)
            continue;
        sockaddr_storage peer {};
        socklen_t plen = sizeof peer;
        int s;
        if (pf[0].revents & POLLIN) {
            s = accept4(l4, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
            socktype = AF_INET;
        } else if (l6 >= 0 && (pf[1].revents & POLLIN)) {
            s = accept4(l6, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
            socktype = AF_INET6;
        } else {
            continue;
        }
        if (s < 0)
            continue;
        if (ferryd_list_count(child_list) >= MAX_SESSIONS || !ftp_access_allowed(peer)) {
            close(s);
            continue;
        }
        // The entry exists before the session does, so no session escapes the
        // cap; on any failure the connection is closed, not kept.
        auto* e = static_cast<child_entry*>(malloc(sizeof(child_entry)));
        if (!e) {
            close(s);
            continue;
        }
        pid_t pid = fork();
        if (pid < 0) {
            free(e);
            close(s);
            continue;
        }
        if (pid == 0) {
            // The session keeps only its own connection.
            close(l4);
            if (l6 >= 0)
                close(l6);
            for (int i = 0;; i++) {
                auto* other = static_cast<child_entry*>(ferryd_list_get(child_list, i));
                if (!other)
                    break;
                close(other->socket);
            }
            signal(SIGCHLD, SIG_DFL);
            sigprocmask(SIG_SETMASK, &waitmask, nullptr);
            sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
            if (s != 0)
                dup2(s, 0);
            if (s != 2)
                dup2(s, 2);
            fcntl(0, F_SETFD, 0);
            fcntl(2, F_SETFD, 0);
            if (s > 2)
                close(s);
            close(1);
            sock = 0;
            session_setup(false);
        }
        e->pid = pid;
        e->socket = s;
        ferryd_list_add(&child_list, e);
    }
}

void session_setup(bool inetd)
{
    in_session = true;
    int devnull = open("/dev/null", O_WRONLY | (inetd ? O_CLOEXEC : 0));
    (void)devnull;
    if (inetd) {
        config_init();
        hidegroups_init();
    }
    log_init();
    ferrydutmp_init();
    login_init();
    atexit(session_exit_handler);
    install(SIGTERM);
    install(SIGALRM);
    signal(SIGPIPE, SIG_IGN);
    control_timeout = timeout_from(config_getoption("CONTROL_TIMEOUT"), 300, false);
    data_timeout = timeout_from(config_getoption("DATA_TIMEOUT"), 100, false);
    xfer_bufsize = xfer_bufsize_from(config_getoption("XFER_BUFSIZE"), false);
    mystrncpy(pre_write_script, config_getoption("PRE_WRITE_SCRIPT"), 255);
    mystrncpy(post_write_script, config_getoption("POST_WRITE_SCRIPT"), 255);

    sockaddr_storage peer {};
    socklen_t plen = sizeof peer;
    if (getpeername(2, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
        control_printf(2, "421-Could not get peer IP address.\r\n421 %s.", strerror(errno));
        exit(1);
    }
    socktype = peer.ss_family == AF_INET6 ? AF_INET6 : AF_INET;
    if (socktype == AF_INET6)
        memcpy(&remotename6, &peer, sizeof remotename6);
    else
        memcpy(&remotename, &peer, sizeof remotename);
    int one = 1;
    setsockopt(2, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    setsockopt(2, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    address_text(reinterpret_cast<sockaddr*>(&peer), plen, remotehostname, sizeof remotehostname,
        config_opt_yes("RESOLVE_CLIENT_IP"));
    ferryd_log("Incoming connection from %s.\n", remotehostname);
    ferryd_statuslog(1, 0, "connect %s", remotehostname);

    sockaddr_storage own {};
    socklen_t olen = sizeof own;
    getsockname(2, reinterpret_cast<sockaddr*>(&own), &olen);
    if (socktype == AF_INET6)
        memcpy(&name6, &own, sizeof name6);
    else
        memcpy(&name, &own, sizeof name);

    print_file(220, config_getoption("MOTD_GLOBAL"));
    char hello[512];
    mystrncpy(hello, config_getoption("HELLO_STRING"), 511);
    char numeric[NI_MAXHOST];
    address_text(reinterpret_cast<sockaddr*>(&own), olen, numeric, sizeof numeric, false);
    if (strstr(hello, "%h")) {
        char host[NI_MAXHOST];
        address_text(reinterpret_cast<sockaddr*>(&own), olen, host, sizeof host, true);
        replace(hello, "%h", host, 512);
    }
    replace(hello, "%i", numeric, 512);
    control_printf(1, "220 %s", hello);
    arm_control_timeout();
    command_loop();
    exit(0);
}

} // namespace

int xfer_bufsize_from(const char* value, bool reload)
{
    int32_t v = parse_num32(value, 0);
    if (v < 0)
        return reload ? 64000 : 9;
    if (v == 0 || v > 1000000)
        return 64000;
    return v;
}

int timeout_from(const char* value, int dflt, bool decimal)
{
    int32_t v = parse_num32(value, decimal ? 10 : 0);
    return v <= 0 ? dflt : v;
}

void arm_control_timeout()
{
    alarm(static_cast<unsigned>(control_timeout));
}
void disarm_control_timeout()
{
    alarm(0);
}

void handle_pending_signals()
{
    if (sig_term) {
        sig_term = 0;
        ferrydutmp_end();
        exit(0);
    }
    if (sig_alrm) {
        sig_alrm = 0;
        if (admin_mode)
            return;
        ferrydutmp_end();
        ferryd_log("Kicked from the server due to control connection timeout.\n");
        control_printf(2, "421 Kicked from the server due to control connection timeout.");
        exit(0);
    }
}

void ferryd_exit(int status)
{
    exit(status);
}

int ferryd_main(int argc, char** argv)
{
    global_argv = argv;
    if (argc == 2 && strcmp(argv[1], "zplv") == 0) {
        printf("\r\n%s.\n", "Torvane7 FERRYD <ferryd> V1.00");
        return 0;
    }
    install(SIGHUP);
    enum { inetd, daemon_detach, daemon_fg } mode = inetd;
    int given[2] = {-1, -1};
    int ngiven = 0, cmd_port = 0;
    int c;
    while ((c = getopt(argc, argv, "c:s:t:p:khdDin")) != -1) {
        switch (c) {
        case 'h': printf(usage_text, argv[0]); return 0;
        case 'i': mode = inetd; break;
        case 'd': mode = daemon_detach; break;
        case 'D': mode = daemon_fg; break;
        case 'c': mystrncpy(configpath, optarg, sizeof configpath - 1); break;
        case 'p': cmd_port = parse_num32(optarg, 10); break;
        case 'k': iCheckMemCreate = 1; break;
        case 's':
            if (ngiven < 2)
                given[ngiven++] = parse_num32(optarg, 10);
            break;
        default: break; // -n, -t and unknown options
        }
    }
    if (mode != inetd)
        daemon_loop(mode == daemon_detach, given[0], given[1], ngiven > 0, cmd_port);
    sock = 0;
    session_setup(true);
    return 0;
}
