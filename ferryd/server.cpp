// Server start: the daemon and its listening sockets, the access rule, the
// session cap, session set-up, the signals and the one way out of a session.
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

char** global_argv;
// on_signal raises these flags, and daemon_signals, session_stopping and session_reload read them
// later. A reader clears a flag before acting on it, so a signal that arrives during the work is
// kept for the next look.
pending_signals sig {};

namespace {

constexpr int MAX_SESSIONS = 15;
constexpr int LISTEN_BACKLOG = MAX_SESSIONS + 1;
constexpr long long IDLE_EXIT_MS = 60 * 1000; // -s: the daemon's idle exit
constexpr long long ACCEPT_PAUSE_MS = 1000; // no descriptors left: pause accepting

// May interrupt the program at an arbitrary point, so it just stores to a flag; logging, memory or
// list work here could break whatever it interrupted. The effect follows once a blocking call
// returns EINTR and its loop looks at the flags.
void on_signal(int signo)
{
    switch (signo) {
    case SIGHUP: sig.hup = 1; break;
    case SIGTERM: sig.term = 1; break;
    case SIGALRM: sig.alrm = 1; break;
    case SIGCHLD: sig.chld = 1; break;
    default: break;
    }
}

// NI_NAMEREQD makes a missing host name an error instead of a silent numeric answer, and that
// error leads on to the numeric lookup. If both fail, OUT is an empty string.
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
        // Both queries reuse this one structure, and the netmask answer overwrites the address, so
        // the address is copied out in between.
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
    // Link-local addresses share one prefix on all links, so the prefix test below could not tell
    // interfaces apart. The scope id holds the interface index and decides instead.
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
    // The third number of the file admits the LAN side and the fourth the outside. A peer that
    // cannot be placed needs both: with "0 0 1 0" a LAN peer gets in, an outside one does not, and
    // neither does one whose query failed.
    int lan = peer_is_on_lan(peer);
    if (lan < 0)
        return v[2] == 1 && v[3] == 1;
    return lan ? v[2] == 1 : v[3] == 1;
}

void reap_children(ferryd_daemon& d)
{
    int status;
    pid_t pid;
    // Several children may end before the daemon looks, and their signals merge into one flag, so
    // the loop goes on until waitpid finds no further dead child. WNOHANG keeps it from blocking
    // on sessions that still run.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (int i = 0;; i++) {
            auto* e = static_cast<child_entry*>(ferryd_list_get(d.child_list, i));
            if (!e)
                break;
            if (e->pid == pid) {
                close(e->socket);
                free(e);
                ferryd_list_del(&d.child_list, i);
                break;
            }
        }
        // a session that died without its own clean-up leaves no record behind
        ferrydutmp_remove_pid(static_cast<int32_t>(pid));
    }
}

// Releases what a forked session inherited from the daemon but does not use.
void daemon_release(ferryd_daemon& d, int keep)
{
    if (d.l4 >= 0 && d.l4 != keep)
        close(d.l4);
    if (d.l6 >= 0 && d.l6 != keep)
        close(d.l6);
    d.l4 = d.l6 = -1;
    while (auto* e = static_cast<child_entry*>(ferryd_list_get(d.child_list, 0))) {
        close(e->socket);
        free(e);
        ferryd_list_del(&d.child_list, 0);
    }
    ferrydutmp_close();
}

// Returns a listening descriptor or -1. FATAL picks just the wording when the socket cannot be
// made; the caller decides whether -1 ends the start. BINDADDR counts for IPv4 alone.
int make_listener(int family, const char* bindaddr, int port, bool fatal)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, fatal ? "Bind failed: %s\n" : "Creat socket failed: %s\n", strerror(errno));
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
        // A dual-stack socket on the same port would collide with the IPv4 listener, which
        // daemon_run sets up first.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 sa {};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(static_cast<uint16_t>(port));
        sa.sin6_addr = in6addr_any;
        r = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (r != 0) {
        fprintf(stderr, "Bind failed: %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    // Room for a whole burst of clients up to the session cap: with a shorter
    // queue the kernel drops the surplus connection requests and those clients
    // wait a second for their retry.
    if (listen(fd, LISTEN_BACKLOG) != 0) {
        fprintf(stderr, "Listen failed: %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// Out of descriptors (or kernel memory): the pending connection stays in the
// queue, and accepting waits a moment instead of failing again at once.
bool accept_should_pause(int e)
{
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// setsid in the first child drops the controlling terminal, and the second child, not being a
// session leader, does not gain one by opening a terminal. The processes in between leave through
// _exit, so no exit handlers run and no stdio buffers are flushed twice.
bool detach()
{
    pid_t p = fork();
    if (p < 0)
        return false;
    if (p > 0)
        _exit(0);
    setsid();
    p = fork();
    if (p < 0)
        return false;
    if (p > 0)
        _exit(0);
    return true;
}

void null_stdio()
{
    for (int i = 0; i < 3; i++) {
        close(i);
        int fd = open("/dev/null", O_RDWR);
        if (fd >= 0 && fd != i) {
            dup2(fd, i);
            close(fd);
        }
    }
}

// The session set-up of a forked child; returns its exit status.
int run_child(ferryd_daemon& d, int s, const sigset_t& waitmask, const sigset_t& blocked,
    const ferryd_options& o)
{
    daemon_release(d, -1);
    signal(SIGCHLD, SIG_DFL);
    sigprocmask(SIG_SETMASK, &waitmask, nullptr);
    sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
    // The session talks to its client on descriptors 0 and 2. accept4 set close-on-exec, and a
    // socket that already has one of these numbers would keep that flag, hence the explicit
    // clearing below.
    if (s != 0)
        dup2(s, 0);
    if (s != 2)
        dup2(s, 2);
    fcntl(0, F_SETFD, 0);
    fcntl(2, F_SETFD, 0);
    if (s > 2)
        close(s);
    // Frees number 1 while 0 and 2 are in use, so the open of /dev/null at the start of
    // session_run lands on it.
    close(1);
    ferryd_session sess;
    sess.daemon_mode = true;
    sess.iCheckMemCreate = o.check_usb;
    return session_run(sess, false);
}

// Acts on the signals the accept loop records.
void daemon_signals(ferryd_daemon& d)
{
    sig.chld = 0;
    // Runs whether or not the flag was set, so the number of sessions is current when the loop
    // compares it with the cap.
    reap_children(d);
    if (sig.hup) {
        sig.hup = 0;
        Reread_Config_File();
    }
}

} // namespace

int daemon_run(const ferryd_options& o)
{
    if (o.mode == ferryd_options::daemon_detach && !detach())
        return 1;
    ferryd_daemon d;
    d.idle_exit = o.ngiven > 0;
    install_signal(SIGCHLD);
    if (!config_init())
        return 1;
    if (chdir("/") != 0) { }
    hidegroups_init();
    ferrydutmp_open_for_parent();
    // PORT from the configuration wins over -p, which wins over 21. If PORT yields 0 and -p gave
    // 2121, the daemon listens on 2121.
    int port = parse_num32(config_getoption("PORT"), 10);
    if (port <= 0)
        port = o.cmd_port > 0 ? o.cmd_port : 21;
    d.l4 = o.given[0] >= 0 ? o.given[0]
                           : make_listener(AF_INET, config_getoption("BIND_TO_ADDR"), port, true);
    if (d.l4 < 0) {
        daemon_release(d, -1);
        return 1;
    }
    d.l6 = o.given[1] >= 0 ? o.given[1] : make_listener(AF_INET6, "", port, false);
    // A listener handed in as descriptor 0, 1 or 2 would be closed by this.
    if (d.l4 > 2)
        null_stdio();
    sigset_t blocked, waitmask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    sigaddset(&blocked, SIGHUP);
    // SIGCHLD and SIGHUP stay blocked except inside ppoll, which swaps in WAITMASK and sleeps as
    // one step. Were they open here, one that came between the look at the flags and the sleep
    // would go unnoticed until ppoll woke for another reason.
    sigprocmask(SIG_BLOCK, &blocked, &waitmask);
    sigdelset(&waitmask, SIGCHLD);
    sigdelset(&waitmask, SIGHUP);
    long long idle_deadline = d.idle_exit ? monotonic_ms() + IDLE_EXIT_MS : 0;
    long long paused_until = 0;
    for (;;) {
        // Every wait ends at the idle deadline (with -s) or the end of a pause.
        long long until = idle_deadline;
        if (paused_until && (!until || paused_until < until))
            until = paused_until;
        int left = ms_until(until);
        timespec ts {left / 1000, (left % 1000) * 1000000L};
        pollfd pf[2] = {{d.l4, POLLIN, 0}, {d.l6, POLLIN, 0}};
        // During a pause no descriptor is watched. The connection still in the queue would
        // otherwise make ppoll return at once, and the pause would become a busy loop.
        nfds_t n = paused_until ? 0 : (d.l6 >= 0 ? 2 : 1);
        int r = ppoll(pf, n, left < 0 ? nullptr : &ts, &waitmask);
        daemon_signals(d);
        long long now = monotonic_ms();
        if (paused_until && now >= paused_until)
            paused_until = 0;
        // The daemon leaves only when no session is left; otherwise it gets another 60 seconds.
        if (idle_deadline && now >= idle_deadline) {
            if (ferryd_list_count(d.child_list) == 0) {
                daemon_release(d, -1);
                return 0;
            }
            idle_deadline = now + IDLE_EXIT_MS;
        }
        if (r <= 0)
            continue;
        sockaddr_storage peer {};
        socklen_t plen = sizeof peer;
        int s;
        if (pf[0].revents & POLLIN)
            s = accept4(d.l4, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
        else if (d.l6 >= 0 && (pf[1].revents & POLLIN))
            s = accept4(d.l6, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
        else
            continue;
        if (s < 0) {
            if (accept_should_pause(errno))
                paused_until = monotonic_ms() + ACCEPT_PAUSE_MS;
            continue;
        }
        if (d.idle_exit)
            idle_deadline = monotonic_ms() + IDLE_EXIT_MS;
        if (ferryd_list_count(d.child_list) >= MAX_SESSIONS || !ftp_access_allowed(peer)) {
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
            free(e);
            return run_child(d, s, waitmask, blocked, o);
        }
        // Children are reaped by this same loop and not in the handler, so even a child that has
        // already ended finds its entry complete.
        e->pid = pid;
        e->socket = s;
        ferryd_list_add(&d.child_list, e);
    }
}

// Expects the client's socket on descriptors 0 and 2. An inetd session loads the configuration
// itself, while a forked one inherits it from the daemon. Failures return through session_end too,
// so the clean-up runs for them as well.
int session_run(ferryd_session& s, bool inetd)
{
    int devnull = open("/dev/null", O_WRONLY | (inetd ? O_CLOEXEC : 0));
    (void)devnull; // (standard output of a forked session)
    if (inetd) {
        if (!config_init())
            return session_end(s, 1);
        hidegroups_init();
    }
    config_bind_user(s.user, &s.userinfo);
    if (!log_init() || !ferrydutmp_init() || !login_init())
        return session_end(s, 1);
    install_signal(SIGTERM);
    install_signal(SIGALRM);
    signal(SIGPIPE, SIG_IGN);
    s.control_timeout = timeout_from(config_getoption("CONTROL_TIMEOUT"), 300, false);
    s.data_timeout = timeout_from(config_getoption("DATA_TIMEOUT"), 100, false);
    s.xfer_bufsize = xfer_bufsize_from(config_getoption("XFER_BUFSIZE"), false);
    mystrncpy(s.pre_write_script, config_getoption("PRE_WRITE_SCRIPT"), 255);
    mystrncpy(s.post_write_script, config_getoption("POST_WRITE_SCRIPT"), 255);

    sockaddr_storage peer {};
    socklen_t plen = sizeof peer;
    if (getpeername(2, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
        control_printf(2, "421-Could not get peer IP address.\r\n421 %s.", strerror(errno));
        return session_end(s, 1);
    }
    s.socktype = peer.ss_family == AF_INET6 ? AF_INET6 : AF_INET;
    if (s.socktype == AF_INET6)
        memcpy(&s.remotename6, &peer, sizeof s.remotename6);
    else
        memcpy(&s.remotename, &peer, sizeof s.remotename);
    int one = 1;
    // Clients may send ABOR as urgent data; inline, those bytes stay in the normal stream, where
    // plain reads find them.
    setsockopt(2, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    setsockopt(2, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    // Every reply is written whole, at once: none waits for the client's
    // acknowledgement of the one before (which a client may delay).
    setsockopt(2, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    address_text(reinterpret_cast<sockaddr*>(&peer), plen, s.remotehostname,
        sizeof s.remotehostname, config_opt_yes("RESOLVE_CLIENT_IP"));
    ferryd_log("Incoming connection from %s.\n", s.remotehostname);
    ferryd_statuslog(1, 0, "connect %s", s.remotehostname);

    sockaddr_storage own {};
    socklen_t olen = sizeof own;
    getsockname(2, reinterpret_cast<sockaddr*>(&own), &olen);
    if (s.socktype == AF_INET6)
        memcpy(&s.name6, &own, sizeof s.name6);
    else
        memcpy(&s.name, &own, sizeof s.name);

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
    arm_control_timeout(s);
    outcome o = command_loop(s);
    return session_end(s, o == outcome::fail ? 1 : 0);
}

// Also reached when config_init, log_init or another set-up step has failed, so the clean-up
// functions called here have to cope with state that was never set up.
int session_end(ferryd_session& s, int status)
{
    config_end();
    ferryd_log("Quitting.\n");
    ferryd_statuslog(1, 0, "quit");
    ferrydutmp_end(s);
    log_end();
    login_end(s);
    ferryd_cwd_end(s);
    write_runner_stop(s);
    transfer_end(s);
    // Unread input would make the close reset the connection before the
    // client has read the last replies.
    int fl = fcntl(0, F_GETFL);
    if (fl >= 0 && fcntl(0, F_SETFL, fl | O_NONBLOCK) == 0) {
        char junk[512];
        while (read(0, junk, sizeof junk) > 0) { }
        // The status flags belong to the open socket and not to this descriptor, so another
        // process holding it would be left with a nonblocking one.
        fcntl(0, F_SETFL, fl);
    }
    if (s.daemon_mode) {
        if (s.sock >= 0)
            close(s.sock);
        close(0);
        close(1);
        close(2);
    }
    return status;
}

void install_signal(int signo)
{
    struct sigaction sa { };
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: blocking calls return EINTR and the loops act
    sigaction(signo, &sa, nullptr);
}

// Turns recorded signals into s.stop, which nothing here resets, so later calls keep returning
// true. SIGTERM replaces an earlier reason. An alarm counts while a control deadline is armed,
// outside admin mode and with no reason set; otherwise it is dropped.
bool session_stopping(ferryd_session& s)
{
    if (sig.term) {
        sig.term = 0;
        s.stop = stop_reason::term;
    }
    if (sig.alrm) {
        sig.alrm = 0;
        if (!s.admin_mode && s.control_deadline != 0 && s.stop == stop_reason::none)
            s.stop = stop_reason::timeout;
    }
    return s.stop != stop_reason::none;
}

void session_reload(ferryd_session& s)
{
    if (!sig.hup)
        return;
    sig.hup = 0;
    ferryd_log("Caught HUP signal. Re-reading config file.\n");
    Reread_Config_File();
    s.xfer_bufsize = xfer_bufsize_from(config_getoption("XFERBUFSIZE"), true);
    s.control_timeout = timeout_from(config_getoption("CONTROL_TIMEOUT"), 300, true);
    s.data_timeout = timeout_from(config_getoption("DATA_TIMEOUT"), 100, true);
}

// A value of 0 or above 1000000 gives 64000, so "2000000" becomes 64000 while "0x100" is 256. A
// negative one depends on the moment: "-1" yields 9 at the start of a session and 64000 on a
// reload.
int xfer_bufsize_from(const char* value, bool reload)
{
    int32_t v = parse_num32(value, 0);
    if (v < 0)
        return reload ? 64000 : 9;
    if (v == 0 || v > 1000000)
        return 64000;
    return v;
}

// DECIMAL reads base 10; otherwise the prefix decides, so "010" is 10 with it and 8 without. A
// result of 0 or less, as from an empty option, gives DFLT.
int timeout_from(const char* value, int dflt, bool decimal)
{
    int32_t v = parse_num32(value, decimal ? 10 : 0);
    return v <= 0 ? dflt : v;
}

// The deadline is an absolute time on the clock of monotonic_ms, and 0 stands for no limit. The
// long long factor keeps a large timeout from overflowing int; 300 seconds add 300000.
void arm_control_timeout(ferryd_session& s)
{
    s.control_deadline = s.admin_mode ? 0 : monotonic_ms() + s.control_timeout * 1000LL;
}
void disarm_control_timeout(ferryd_session& s)
{
    s.control_deadline = 0;
}
