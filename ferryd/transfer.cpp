// Data connections and file transfer: TYPE, REST, PORT, EPRT, PASV, EPSV,
// RETR, STOR, APPE, MGET, MPUT, and ABOR during a transfer.
#include "ferryd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// When true, the checks that tie a data connection to the client's own address are left out: PORT
// and EPRT may name another host, and the passive side may accept one. FXP, a transfer between two
// servers steered by one client, depends on that.
bool fxp_allowed()
{
    return str_iprefix(config_getoption("ALLOW_FXP"), "yes");
}

// The client's IPv4 address, also from an IPv4-mapped IPv6 control connection.
bool peer_v4(const ferryd_session& s, in_addr* out)
{
    if (s.socktype == AF_INET) {
        *out = s.remotename.sin_addr;
        return true;
    }
    if (IN6_IS_ADDR_V4MAPPED(&s.remotename6.sin6_addr)) {
        memcpy(&out->s_addr, s.remotename6.sin6_addr.s6_addr + 12, 4);
        return true;
    }
    return false;
}

// The server's address as the client reached it, stored by session_run. Binding to it lets an
// active data connection leave from the address the client knows.
bool own_v4(const ferryd_session& s, in_addr* out)
{
    if (s.socktype == AF_INET) {
        *out = s.name.sin_addr;
        return true;
    }
    if (IN6_IS_ADDR_V4MAPPED(&s.name6.sin6_addr)) {
        memcpy(&out->s_addr, s.name6.sin6_addr.s6_addr + 12, 4);
        return true;
    }
    return false;
}

// May be called with no listener open. d.passive is left as it is, so a later transfer without a
// new PASV or PORT gets an error from accept_passive instead of connecting to an old active
// address.
void close_pasv(data_state& d)
{
    if (d.pasvsock >= 0)
        close(d.pasvsock);
    d.pasvsock = -1;
}

// The send buffer is left to the kernel's tuning: a fixed 64 KiB buffer
// halves loopback throughput and nothing outside can tell the difference.
void data_socket_options(int fd)
{
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

void set_nonblocking(int fd, bool on)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, on ? fl | O_NONBLOCK : fl & ~O_NONBLOCK);
}

// Reads a decimal number of at most MAXV; advances *p.  False when none.
bool read_uint(const char** p, unsigned long maxv, unsigned long* out)
{
    const char* s = *p;
    if (*s < '0' || *s > '9')
        return false;
    unsigned long v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + static_cast<unsigned long>(*s - '0');
        // Tested after each digit, so V cannot overflow however long the digit string is. With
        // MAXV 255, "256" fails at its third digit. On failure *p and *out keep their old values.
        if (v > maxv)
            return false;
        s++;
    }
    *p = s;
    *out = v;
    return true;
}

// The n-th port of a PASSIVE_PORTS list, or -1.
int int_from_list(const char* list, int n)
{
    // N counts across the whole list. In "50000-50002,60000", N = 3 lies past the range, whose 3
    // ports are taken off, and reaches 60000 with 0 left; N = 4 finds nothing and gives -1. An
    // overlong item or a range with a missing, non-positive or reversed end also gives -1.
    const char* p = list;
    while (*p) {
        const char* end = strchr(p, ',');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        char item[64];
        if (len >= sizeof item)
            return -1;
        memcpy(item, p, len);
        item[len] = 0;
        char* dash = strchr(item, '-');
        if (dash) {
            *dash = 0;
            if (!*item || !dash[1])
                return -1;
            long lo = strtol(item, nullptr, 10), hi = strtol(dash + 1, nullptr, 10);
            if (lo <= 0 || hi <= 0 || hi < lo)
                return -1;
            if (n <= hi - lo)
                return static_cast<int>(lo + n);
            n -= static_cast<int>(hi - lo + 1);
        } else {
            if (n == 0)
                return atoi(item);
            n--;
        }
        if (!end)
            break;
        p = end + 1;
    }
    return -1;
}

// The pause after a chunk in microseconds. A negative setting is logged and replaced, by half a
// second for an upload and by no pause for a download.
int xfer_delay(bool store)
{
    int32_t d = parse_num32(config_getoption("XFER_DELAY"), 0);
    if (d < 0) {
        if (store) {
            ferryd_log("Error getting xfer_delay in do_stor().\n");
            return 500000;
        }
        ferryd_log("Error getting XFER_DELAY in command_retr().\n");
        return 0;
    }
    return d;
}

// The pause after a chunk; false when the session must stop.
bool pause_us(ferryd_session& s, int us)
{
    if (us <= 0)
        return true;
    timespec ts {us / 1000000, static_cast<long>(us % 1000000) * 1000};
    // nanosleep writes the time still left back into TS, so a signal that does not stop the
    // session merely interrupts the pause and does not start it anew.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
        if (session_stopping(s))
            return false;
    return true;
}

// Divides the buffer size by the number of sessions: 64000 among 3 is 21333. The floor of 2 allows
// for do_stor, which asks for one byte less than the chunk. CAP is applied last, because the
// callers size their buffers from it.
int shared_chunk(const ferryd_session& s, int cap)
{
    int n = ferrydutmp_usercount("*");
    if (n <= 0)
        n = 1;
    int c = s.xfer_bufsize / n;
    if (c < 2)
        c = 2;
    return c > cap ? cap : c;
}

// Reads a waiting control line during a transfer; true when it was ABOR
// (the replies are sent and FILE and the data connection are closed).
bool poll_abort(ferryd_session& s, bool wait, int file)
{
    // With WAIT set, the call returns at once when no line is ready. Without it the caller already
    // knows that control input is there and wants it read.
    if (wait && !control_line_ready(s))
        return false;
    char line[CMD_LINE_MAX + 2];
    bool overlong;
    if (control_getline(s, line, CMD_LINE_MAX + 1, &overlong, 0) < 0)
        return false;
    // A search within the line and not a comparison, since Telnet control bytes may stand before
    // the command.
    if (!strstr(line, "ABOR"))
        return false;
    // The 426 ends the transfer and the 226 answers the ABOR itself, with the data connection
    // closed between the two.
    control_printf(1, "426 Transfer aborted.");
    if (file >= 0)
        close(file);
    close_data_connection(s);
    control_printf(1, "226 Aborted.");
    ferryd_log("Client aborted file transmission.\n");
    arm_control_timeout(s);
    return true;
}

// Compares addresses and not ports, because a client opens its data connection from another port.
// An IPv4 client on a dual-stack listener shows up as ::ffff:a.b.c.d, so mapped addresses are
// compared in their IPv4 form, whichever family the control connection has.
bool same_peer(const ferryd_session& s, const sockaddr_storage& a)
{
    in_addr want4, got4;
    if (a.ss_family == AF_INET) {
        got4 = reinterpret_cast<const sockaddr_in&>(a).sin_addr;
        return peer_v4(s, &want4) && want4.s_addr == got4.s_addr;
    }
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
        memcpy(&got4.s_addr, a6.sin6_addr.s6_addr + 12, 4);
        return peer_v4(s, &want4) && want4.s_addr == got4.s_addr;
    }
    return s.socktype == AF_INET6 && memcmp(&a6.sin6_addr, &s.remotename6.sin6_addr, 16) == 0;
}

// Waits for room on the data connection for at most data_timeout seconds,
// watching the control connection meanwhile.  1: room (or an error the next
// send reports), 0: the time ran out, -1: ABOR (answered, FILE and the data
// connection closed) or the session must stop.
int wait_send_room(ferryd_session& s, int file)
{
    const long long deadline = monotonic_ms() + s.data_timeout * 1000LL;
    for (;;) {
        // After an ABOR the file and the data socket are already closed, while a stop leaves both
        // open. Callers tell the two apart by s.stop and must close the file themselves in the
        // second case alone.
        if (poll_abort(s, true, file))
            return -1;
        if (session_stopping(s))
            return -1;
        int left = ms_until(deadline);
        if (left == 0)
            return 0;
        pollfd p[2] = {{s.data.sock, POLLOUT, 0}, {0, POLLIN, 0}};
        // Once the control input has ended, descriptor 0 would stay readable for good and turn
        // this wait into a busy loop, so it is left out.
        int r = poll(p, s.ctl.at_eof ? 1 : 2, left);
        if (r < 0 && errno != EINTR)
            return 0;
        if (r > 0 && p[0].revents)
            return 1;
    }
}

// Connects the active data socket S, for at most data_timeout seconds.
bool connect_active(ferryd_session& s, int fd)
{
    data_state& d = s.data;
    int r = d.active_family == AF_INET
        ? connect(fd, reinterpret_cast<sockaddr*>(&d.sa), sizeof d.sa)
        : connect(fd, reinterpret_cast<sockaddr*>(&d.sa6), sizeof d.sa6);
    if (r == 0)
        return true;
    // The socket is nonblocking, so a connection in progress is the normal case here. The wait
    // that follows is limited in time, which a blocking connect would not be.
    if (errno != EINPROGRESS && errno != EINTR)
        return false;
    int w = wait_fd(s, fd, POLLOUT, monotonic_ms() + s.data_timeout * 1000LL);
    if (w == 0) {
        errno = ETIMEDOUT;
        return false;
    }
    if (w < 0)
        return false;
    // Writability says just that the attempt is over. SO_ERROR tells how it ended, and the value
    // goes into errno for the caller's 425 reply.
    int err = 0;
    socklen_t el = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0)
        return false;
    errno = err;
    return err == 0;
}

// Takes the client's connection on the passive socket, for at most
// data_timeout seconds.  Only the client itself may take it.
int accept_passive(ferryd_session& s)
{
    data_state& d = s.data;
    // The listener is closed after one accepted connection or a time-out, so a further passive
    // transfer needs its own PASV or EPSV. EBADF supplies the text of the 425 reply.
    if (d.pasvsock < 0) {
        errno = EBADF;
        return -1;
    }
    bool check = !fxp_allowed();
    // One deadline covers the whole loop, so connections turned away below do not extend the wait.
    const long long deadline = monotonic_ms() + s.data_timeout * 1000LL;
    for (;;) {
        int w = wait_fd(s, d.pasvsock, POLLIN, deadline);
        if (w == 0) {
            close_pasv(d);
            errno = ETIMEDOUT;
            return -1;
        }
        if (w < 0)
            return -1;
        sockaddr_storage peer {};
        socklen_t plen = sizeof peer;
        int fd = accept4(
            d.pasvsock, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
                continue;
            return -1;
        }
        if (check && !same_peer(s, peer)) {
            close(fd);
            continue;
        }
        set_nonblocking(fd, false);
        return fd;
    }
}

} // namespace

void close_data_connection(ferryd_session& s)
{
    if (s.data.sock >= 0)
        close(s.data.sock);
    s.data.sock = -1;
}

void transfer_end(ferryd_session& s)
{
    close_data_connection(s);
    close_pasv(s.data);
}

// Accepts after PASV or EPSV and connects out after PORT or EPRT. On success s.data.sock is a
// blocking socket and the 150 has been sent. On failure the 425 has been sent, unless the session
// is stopping, and the caller sends no reply of its own.
bool open_data_connection(ferryd_session& s)
{
    data_state& d = s.data;
    if (d.passive) {
        int fd = accept_passive(s);
        if (fd < 0) {
            if (s.stop == stop_reason::none)
                control_printf(
                    2, "425-Unable to accept data connection.\r\n425 %s.", strerror(errno));
            return false;
        }
        close_pasv(d);
        data_socket_options(fd);
        d.sock = fd;
    } else {
        int fd = socket(d.active_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            control_printf(2, "425-Unable to bind data socket.\r\n425 %s.", strerror(errno));
            return false;
        }
        // Port 20 is the port FTP names for active data connections. Without the option, port 0
        // lets the kernel choose.
        bool port20 = config_opt_yes("DATAPORT20");
        int r;
        if (d.active_family == AF_INET) {
            sockaddr_in b {};
            b.sin_family = AF_INET;
            if (!own_v4(s, &b.sin_addr))
                b.sin_addr.s_addr = htonl(INADDR_ANY);
            b.sin_port = htons(port20 ? 20 : 0);
            r = bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b);
        } else {
            sockaddr_in6 b {};
            b.sin6_family = AF_INET6;
            b.sin6_addr = s.socktype == AF_INET6 ? s.name6.sin6_addr : in6addr_any;
            // A link-local address is ambiguous without its interface, so the scope id of the
            // control connection goes along.
            b.sin6_scope_id = s.socktype == AF_INET6 ? s.name6.sin6_scope_id : 0;
            b.sin6_port = htons(port20 ? 20 : 0);
            r = bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b);
        }
        if (r != 0) {
            control_printf(2, "425-Unable to bind data socket.\r\n425 %s.", strerror(errno));
            close(fd);
            return false;
        }
        data_socket_options(fd);
        if (!connect_active(s, fd)) {
            if (s.stop == stop_reason::none)
                control_printf(
                    2, "425-Unable to establish data connection.\r\n425 %s.", strerror(errno));
            close(fd);
            return false;
        }
        set_nonblocking(fd, false);
        d.sock = fd;
    }
    control_printf(1, "150 %s data connection established.", d.type_binary ? "BINARY" : "ASCII");
    return true;
}

outcome command_type(ferryd_session& s, char* arg)
{
    if (arg[0] == 'A' || arg[0] == 'a') {
        s.data.type_binary = false;
        control_printf(1, "200 Transfer type changed to ASCII");
    } else if (arg[0] == 'I' || arg[0] == 'i') {
        s.data.type_binary = true;
        control_printf(1, "200 Transfer type changed to BINARY");
    } else {
        control_printf(2, "500 Type '%c' not supported.", arg[0]);
    }
    return outcome::go_on;
}

outcome command_rest(ferryd_session& s, char* arg)
{
    // Kept for the next transfer: command_retr seeks to it, do_stor also leaves out O_TRUNC for
    // it, and both set it back to 0. Text without digits gives 0, a start at the beginning.
    s.data.restart_offset = strtoull(arg, nullptr, 10);
    control_printf(1, "350 Restarting at offset %llu.", s.data.restart_offset);
    return outcome::go_on;
}

outcome command_port(ferryd_session& s, char* arg)
{
    data_state& d = s.data;
    if (d.epsv_all) {
        control_printf(2, "500 EPSV ALL has been called.");
        return outcome::go_on;
    }
    unsigned long v[6];
    const char* p = arg;
    for (int i = 0; i < 6; i++) {
        // Five commas and then the end of the line are required. A seventh number, a blank or a
        // value above 255 is a syntax error.
        if (!read_uint(&p, 255, &v[i]) || (i < 5 ? *p != ',' : *p != 0)) {
            control_printf(2, "500 Syntax error.");
            return outcome::go_on;
        }
        if (i < 5)
            p++;
    }
    // High byte first: "192,168,1,2,195,80" names port 195 * 256 + 80 = 50000.
    unsigned long port = v[4] * 256 + v[5];
    if (port == 0) { // nothing can be reached there
        control_printf(2, "500 Syntax error.");
        return outcome::go_on;
    }
    uint32_t addr = static_cast<uint32_t>((v[0] << 24) | (v[1] << 16) | (v[2] << 8) | v[3]);
    in_addr mine;
    // ADDR has the first number in its top byte, which is host order, so the client's address is
    // converted before the comparison. A client without an IPv4 address cannot pass this test
    // unless FXP is allowed.
    if (!fxp_allowed() && (!peer_v4(s, &mine) || ntohl(mine.s_addr) != addr)) {
        control_printf(2, "500 The given address is not yours.");
        return outcome::go_on;
    }
    d.sa = sockaddr_in {};
    d.sa.sin_family = AF_INET;
    d.sa.sin_addr.s_addr = htonl(addr);
    d.sa.sin_port = htons(static_cast<uint16_t>(port));
    d.active_family = AF_INET;
    // The latest accepted PORT, EPRT, PASV or EPSV decides the direction, so an open listener is
    // given up here.
    if (d.passive) {
        close_pasv(d);
        d.passive = false;
    }
    control_printf(1, "200 PORT %lu.%lu.%lu.%lu:%lu OK", v[0], v[1], v[2], v[3], port);
    return outcome::go_on;
}

outcome command_eprt(ferryd_session& s, char* arg)
{
    data_state& d = s.data;
    if (d.epsv_all) {
        control_printf(2, "500 EPSV ALL has been called.");
        return outcome::go_on;
    }
    auto syntax = []() {
        control_printf(2, "500 Syntax error.");
        return outcome::go_on;
    };
    if (strlen(arg) < 5)
        return syntax();
    char dl = arg[0];
    if (dl < 33 || dl > 126)
        return syntax();
    const char* p = arg + 1;
    unsigned long proto, port;
    if (!read_uint(&p, 9, &proto) || *p != dl)
        return syntax();
    p++;
    const char* end = strchr(p, dl);
    // 50 characters and the terminator fill addrtext exactly. The longest IPv6 text has 45.
    if (!end || end == p || end - p > 50)
        return syntax();
    char addrtext[51];
    memcpy(addrtext, p, static_cast<size_t>(end - p));
    addrtext[end - p] = 0;
    p = end + 1;
    if (!read_uint(&p, 65535, &port) || port == 0 || *p != dl || p[1] != 0)
        return syntax();
    if (proto != 1 && proto != 2) {
        control_printf(2, "522 Protocol unsupported, use (1)");
        return outcome::go_on;
    }
    d.active_family = proto == 1 ? AF_INET : AF_INET6;
    // Parse into temporaries: nothing is kept unless the address is accepted.
    sockaddr_in t4 {};
    sockaddr_in6 t6 {};
    in_addr mine;
    bool parsed, ours = false;
    if (proto == 1) {
        parsed = inet_pton(AF_INET, addrtext, &t4.sin_addr) == 1;
        ours = parsed && peer_v4(s, &mine) && mine.s_addr == t4.sin_addr.s_addr;
    } else {
        parsed = inet_pton(AF_INET6, addrtext, &t6.sin6_addr) == 1;
        if (parsed) {
            ours =
                s.socktype == AF_INET6 && memcmp(&t6.sin6_addr, &s.remotename6.sin6_addr, 16) == 0;
            // An IPv6 address that wraps an IPv4 one is compared with the client's IPv4 address,
            // so a client may also name itself as ::ffff:a.b.c.d.
            if (!ours && IN6_IS_ADDR_V4MAPPED(&t6.sin6_addr))
                ours = peer_v4(s, &mine) && memcmp(t6.sin6_addr.s6_addr + 12, &mine.s_addr, 4) == 0;
            // The EPRT text is parsed without an interface, and a link-local address cannot be
            // reached without one, so the control connection's is used.
            t6.sin6_scope_id = s.socktype == AF_INET6 ? s.remotename6.sin6_scope_id : 0;
        }
    }
    if (!ours && !(parsed && fxp_allowed())) {
        control_printf(2, "500 The given address is not yours.");
        return outcome::go_on;
    }
    if (proto == 1) {
        t4.sin_family = AF_INET;
        t4.sin_port = htons(static_cast<uint16_t>(port));
        d.sa = t4;
    } else {
        t6.sin6_family = AF_INET6;
        t6.sin6_port = htons(static_cast<uint16_t>(port));
        d.sa6 = t6;
    }
    if (d.passive) {
        close_pasv(d);
        d.passive = false;
    }
    control_printf(2, "200 EPRT %s:%i OK", addrtext, static_cast<int>(port));
    return outcome::go_on;
}

outcome command_pasv(ferryd_session& s, char*)
{
    data_state& d = s.data;
    if (d.epsv_all) {
        control_printf(2, "500 EPSV ALL has been called.");
        return outcome::go_on;
    }
    // A repeated PASV replaces the earlier listener. d.passive stays false until the new socket
    // listens, so a failure below leaves no half-made passive state.
    close_pasv(d);
    d.passive = false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        control_printf(2, "425-Error: Unable to bind data socket.\r\n425 %s", strerror(errno));
        return outcome::go_on;
    }
    sockaddr_in b {};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = htonl(INADDR_ANY);
    const char* ports = config_getoption("PASSIVE_PORTS");
    if (*ports) {
        bool bound = false;
        for (int n = 0;; n++) {
            // Tries the ports in list order until one binds. A failed bind leaves the socket
            // unbound, so the same one serves for the next try.
            int port = int_from_list(ports, n);
            if (port < 0)
                break;
            b.sin_port = htons(static_cast<uint16_t>(port));
            if (bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0) {
                bound = true;
                break;
            }
        }
        if (!bound) {
            close(fd);
            control_printf(2, "425 Error: Unable to bind data socket.");
            return outcome::go_on;
        }
        data_socket_options(fd);
    } else if (bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
        control_printf(2, "425-Error: Unable to bind data socket.\r\n425 %s", strerror(errno));
        close(fd);
        return outcome::go_on;
    }
    if (listen(fd, 1) != 0) {
        control_printf(2, "425-Error: Unable to make socket listen.\r\n425 %s", strerror(errno));
        close(fd);
        return outcome::go_on;
    }
    socklen_t bl = sizeof b;
    // Without a port list the kernel chose the port, so the number for the reply has to be read
    // back.
    getsockname(fd, reinterpret_cast<sockaddr*>(&b), &bl);
    int port = ntohs(b.sin_port);
    int a[4] = {0, 0, 0, 0};
    const char* override_ip = config_getoption("OVERRIDE_IP");
    char own[INET_ADDRSTRLEN] = "0.0.0.0";
    in_addr o;
    if (*override_ip)
        mystrncpy(own, override_ip, sizeof own - 1);
    else if (s.socktype == AF_INET && own_v4(s, &o))
        inet_ntop(AF_INET, &o, own, sizeof own);
    if (sscanf(own, "%i.%i.%i.%i", &a[0], &a[1], &a[2], &a[3]) != 4)
        a[0] = a[1] = a[2] = a[3] = 0;
    d.pasvsock = fd;
    d.passive = true;
    // The port goes out as two bytes, high one first: 50000 becomes 195,80.
    control_printf(1, "227 Entering Passive Mode (%i,%i,%i,%i,%i,%i)", a[0], a[1], a[2], a[3],
        port / 256, port % 256);
    return outcome::go_on;
}

outcome command_epsv(ferryd_session& s, char* arg)
{
    data_state& d = s.data;
    // No argument, ALL and 2 lead to the dual-stack IPv6 listener, and 1 to an IPv4 one. ALL also
    // marks the session, so PORT, EPRT and PASV are refused from then on.
    int family = AF_INET6;
    if (!*arg) {
    } else if (strncasecmp(arg, "ALL", 3) == 0) {
        d.epsv_all = true;
    } else {
        char* end;
        long v = strtol(arg, &end, 10);
        if (end == arg) {
            control_printf(2, "500 Syntax error.");
            return outcome::go_on;
        }
        if (v == 1) {
            family = AF_INET;
        } else if (v != 2) {
            control_printf(2, "522 Protocol unsupported, use (1)");
            return outcome::go_on;
        }
    }
    close_pasv(d);
    d.passive = false;
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int r = -1;
    if (fd >= 0) {
        if (family == AF_INET) {
            sockaddr_in b {};
            b.sin_family = AF_INET;
            r = bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b);
        } else {
            int zero = 0; // dual stack: IPv4 clients reach it as mapped addresses
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
            sockaddr_in6 b {};
            b.sin6_family = AF_INET6;
            b.sin6_addr = in6addr_any;
            r = bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b);
        }
    }
    if (r != 0) {
        control_printf(2, "425-Error: Unable to bind data socket.\r\n425 %s", strerror(errno));
        if (fd >= 0)
            close(fd);
        return outcome::go_on;
    }
    if (listen(fd, 1) != 0) {
        control_printf(2, "425-Error: Unable to make socket listen.\r\n425 %s", strerror(errno));
        close(fd);
        return outcome::go_on;
    }
    sockaddr_storage b {};
    socklen_t bl = sizeof b;
    getsockname(fd, reinterpret_cast<sockaddr*>(&b), &bl);
    int port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(b).sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6&>(b).sin6_port);
    d.pasvsock = fd;
    d.passive = true;
    control_printf(1, "229 Entering extended passive mode (|||%i|)", port);
    return outcome::go_on;
}

namespace {

// The end of a download whose send failed: the replies, and the session ends.
outcome send_failed(ferryd_session& s, int fd)
{
    // Must not follow a true result of poll_abort, which has closed FD already; it would be closed
    // twice. When the session is stopping, both connections are closed without the two replies.
    close(fd);
    close_data_connection(s);
    arm_control_timeout(s);
    if (s.stop != stop_reason::none)
        return outcome::end;
    control_printf(1, "426 Transfer aborted.");
    control_printf(1, "226 Aborted.");
    ferryd_log("File transmission interrupted. Send failed.\n");
    return outcome::end;
}

enum class chunk_result { sent, end_of_file, read_error, unsupported, send_failed, aborted };

// Sends one chunk of a binary download straight from the file to the socket.
chunk_result send_file_chunk(ferryd_session& s, int fd, size_t chunk, int* err, bool first)
{
    size_t sent = 0;
    while (sent < chunk) {
        // With a null offset sendfile uses and advances the file's own position, so the seek for
        // REST counts and the next call goes on where this one stopped.
        ssize_t k = sendfile(s.data.sock, fd, nullptr, chunk - sent);
        if (k > 0) {
            sent += static_cast<size_t>(k);
            continue;
        }
        // The last, shorter part of a file ends in two steps: it is reported as sent, and the
        // following call, with nothing sent yet, reports the end.
        if (k == 0)
            return sent ? chunk_result::sent : chunk_result::end_of_file;
        if (errno == EINTR) {
            if (session_stopping(s))
                return chunk_result::send_failed;
            continue;
        }
        if (errno == EAGAIN) {
            int w = wait_send_room(s, fd);
            if (w > 0)
                continue;
            // A negative wait without a stop reason is an ABOR that has been answered, with both
            // descriptors closed, so the caller just leaves. A stop or a time-out goes through
            // send_failed, which still has them to close.
            return w < 0 && s.stop == stop_reason::none ? chunk_result::aborted
                                                        : chunk_result::send_failed;
        }
        if (first && sent == 0 && (errno == EINVAL || errno == ENOSYS))
            return chunk_result::unsupported; // not a file sendfile can read
        if (errno == EIO || errno == EISDIR) {
            *err = errno;
            return chunk_result::read_error;
        }
        return chunk_result::send_failed;
    }
    return chunk_result::sent;
}

} // namespace

outcome command_retr(ferryd_session& s, char* arg)
{
    int delay = xfer_delay(false);
    char* mapped = ferryd_cwd_mappath(s, arg);
    if (!mapped) {
        ferryd_log("Memory error in sending file.\n");
        control_printf(2, "553 An unknown error occured on the server.");
        return outcome::go_on;
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. It is taken off again
    // before data is read.
    int fd = cloexec_open(mapped, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    free(mapped);
    if (fd < 0) {
        int e = errno;
        ferryd_log("Error: '%s' while trying to receive file '%s'.\n", strerror(e), arg);
        control_printf(2, "553 Error: %s.", strerror(e));
        return outcome::go_on;
    }
    struct stat st;
    // Opening a directory for reading succeeds, so it has to be turned away here, before a data
    // connection is made.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        control_printf(2, "550 Error: Is a directory.");
        return outcome::go_on;
    }
    set_nonblocking(fd, false);
    ferryd_log("Client is receiving file '%s'.\n", arg);
    if (!open_data_connection(s)) {
        close(fd);
        return outcome::go_on;
    }
    // data_timeout limits the waits during the transfer instead. The paths that go back to the
    // command loop from here on have to arm the control timeout again.
    disarm_control_timeout(s);
    data_state& d = s.data;
    if (d.restart_offset)
        lseek(fd, static_cast<off_t>(d.restart_offset), SEEK_SET);
    d.restart_offset = 0;
    // The chunk never grows past the size taken here, whatever a reload says.
    const int cap = s.xfer_bufsize;
    bool share = config_opt_yes("CHANGE_BUFSIZE");
    int chunk = share ? shared_chunk(s, cap) : cap;
    // Sends wait at most data_timeout seconds for room; a client that stops
    // reading takes the send-failure path.
    set_nonblocking(d.sock, true);
    bool zero_copy = d.type_binary, first = true;
    char* buf = nullptr; // 2 x chunk + 1: room for a chunk of line feeds only
    for (;;) {
        ssize_t n = 0;
        int e = 0;
        size_t len = 0;
        if (zero_copy) {
            // Binary chunks go from the file to the socket without a copy here.
            chunk_result r = send_file_chunk(s, fd, static_cast<size_t>(chunk), &e, first);
            first = false;
            if (r == chunk_result::unsupported) {
                zero_copy = false;
                continue;
            }
            if (r == chunk_result::send_failed) {
                free(buf);
                return send_failed(s, fd);
            }
            if (r == chunk_result::aborted) {
                free(buf);
                return outcome::end;
            }
            // Maps the result to what read would return, for the common code below. LEN stays 0,
            // so the send further down is skipped; the bytes are already out.
            n = r == chunk_result::sent ? 1 : r == chunk_result::read_error ? -1 : 0;
        } else {
            // Made on first use, so a binary download that sendfile can serve needs no buffer. It
            // is sized from CAP, the largest value the chunk can take.
            if (!buf) {
                buf = static_cast<char*>(malloc(2 * static_cast<size_t>(cap) + 1));
                if (!buf) {
                    control_printf(2, "553 An unknown error occured.");
                    ferryd_log("Memory error while trying to send file.");
                    close_data_connection(s);
                    close(fd);
                    arm_control_timeout(s);
                    return outcome::go_on;
                }
            }
            // ASCII input is read into the upper half and expanded from the start of the buffer.
            // With CAP 4 the 9 bytes hold input at 5 to 8, and "a LF LF b" becomes a, CR, LF, CR,
            // LF, b at 0 to 5. At most two bytes come from one, so the output cannot overtake
            // input not yet looked at.
            char* in = d.type_binary ? buf : buf + cap + 1;
            n = read(fd, in, static_cast<size_t>(chunk));
            if (n < 0 && errno == EINTR) {
                if (session_stopping(s)) {
                    free(buf);
                    return send_failed(s, fd);
                }
                continue;
            }
            e = n < 0 ? errno : 0;
            if (n > 0) {
                len = static_cast<size_t>(n);
                if (!d.type_binary) {
                    size_t j = 0;
                    for (size_t i = 0; i < len; i++) {
                        if (in[i] == '\n')
                            buf[j++] = '\r';
                        buf[j++] = in[i];
                    }
                    len = j;
                }
            }
        }
        if (n <= 0) {
            ferryd_statuslog(0, 0, "FS read err %d:%d.\n", static_cast<int>(n), e);
            close(fd);
            // Closed before the 226 goes out, because in FTP's stream mode the end of the data
            // connection tells the client that the file is complete.
            close_data_connection(s);
            d.restart_offset = 0;
            arm_control_timeout(s);
            free(buf);
            if (n < 0) {
                control_printf(2, "451 Error: %s.", strerror(e));
            } else {
                control_printf(1, "226 File transmission successful.");
                ferryd_log("File transmission of '%s' successful.\n", arg);
            }
            return outcome::go_on;
        }
        // Looked at after each chunk, so an ABOR is noticed even when the client reads so fast
        // that a send does not have to wait.
        if (poll_abort(s, true, fd)) {
            free(buf);
            return outcome::end;
        }
        if (len > 0 && !send_all(s, d.sock, buf, len)) {
            free(buf);
            return send_failed(s, fd);
        }
        if (share)
            chunk = shared_chunk(s, cap);
        if (!pause_us(s, delay)) {
            free(buf);
            return send_failed(s, fd);
        }
    }
}

namespace {

// The end of an upload that ends the session: FILE closed, the post-write
// program run.
outcome stor_end_session(ferryd_session& s, int file, char* mapped)
{
    // FILE is -1 when nothing was opened or poll_abort has closed it already. It is closed before
    // the script runs, so the script sees the file as this upload leaves it. MAPPED is freed here
    // and must not be used by the caller afterwards.
    if (file >= 0)
        close(file);
    close_data_connection(s);
    run_write_script(s, s.post_write_script, mapped);
    free(mapped);
    return outcome::end;
}

constexpr int SPLICE_ROUND = 1 << 18; // bytes per round of an unpaced spliced upload

// Moves upload data from the socket to the file through a pipe, without a
// copy in this process.
struct splicer {
    int p[2] = {-1, -1};
    bool usable = false;

    explicit splicer(int chunk)
    {
        // A failure here is not an error of the upload: USABLE stays false and do_stor receives
        // with recv and write.
        if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        usable = true;
        // A Linux pipe normally holds 65536 bytes, so just a larger round needs more room. If the
        // kernel refuses, a round moves less.
        if (chunk > 65536)
            fcntl(p[1], F_SETPIPE_SZ, chunk);
    }
    ~splicer()
    {
        if (p[0] >= 0)
            close(p[0]);
        if (p[1] >= 0)
            close(p[1]);
    }
    // Moves at most MAX bytes: the count, 0 at the end of the data, -1 with
    // errno EAGAIN when nothing waits, -2 when the file took less (errno set)
    // and -3 when the kernel cannot splice into this file.
    ssize_t move(int sock, int file, size_t max)
    {
        ssize_t n = splice(sock, nullptr, p[1], nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n <= 0)
            return n < 0 ? -1 : 0;
        size_t left = static_cast<size_t>(n);
        // What entered the pipe has to leave it before the call returns. Bytes left behind would
        // mix with the count of the next round.
        while (left > 0) {
            ssize_t w = splice(p[0], nullptr, file, nullptr, left, SPLICE_F_MOVE);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                // The fallback applies when nothing of this round has reached the file, which
                // shows that this kind of file cannot take a splice. The received bytes then sit
                // in the pipe, and drain_to writes them out before the path changes.
                if (w < 0 && (errno == EINVAL || errno == ENOSYS) &&
                    left == static_cast<size_t>(n)) {
                    drain_to(file, left);
                    return -3;
                }
                if (w == 0)
                    errno = ENOSPC;
                return -2;
            }
            left -= static_cast<size_t>(w);
        }
        return n;
    }
    // What sits in the pipe goes to the file with plain writes.
    bool drain_to(int file, size_t left)
    {
        char b[4096];
        while (left > 0) {
            ssize_t r = read(p[0], b, left < sizeof b ? left : sizeof b);
            if (r <= 0)
                return false;
            for (ssize_t off = 0; off < r;) {
                ssize_t w = write(file, b + off, static_cast<size_t>(r - off));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    return false;
                off += w;
            }
            left -= static_cast<size_t>(r);
        }
        usable = false;
        return true;
    }
};

outcome do_stor(ferryd_session& s, char* arg, bool append)
{
    char* mapped = ferryd_cwd_mappath(s, arg);
    if (!mapped)
        return outcome::go_on;
    // Trimmed before anything else, so the USB rule, the write protection, the scripts and the
    // open work on the same path.
    trim_last_component(mapped);
    if (s.iCheckMemCreate && !is_usb_storage_path(s, mapped)) {
        control_printf(
            2, "553 Error: mapped %s. Only support write operation in USB storage device!", mapped);
        free(mapped);
        return outcome::end;
    }
    run_write_script(s, s.pre_write_script, mapped);
    int delay = xfer_delay(true);
    bool dele_off = config_opt_no("ALLOWCOMMAND_DELE");
    // Overwriting destroys old content as DELE would, so a ban on DELE also bars uploads to an
    // existing path, appended and resumed ones included.
    if (dele_off && path_exists(mapped)) {
        ferryd_log("Not allowed to over-write '%s'.\n", arg);
        control_printf(2, "553 Error: Remote file is write protected.");
        free(mapped);
        return outcome::go_on;
    }
    data_state& d = s.data;
    unsigned long long offset = d.restart_offset;
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    if (append)
        flags |= O_APPEND;
    else if (offset == 0)
        flags |= O_TRUNC; // a resumed upload keeps the data before its offset
    int fd = open(mapped, flags, 0666);
    // Only a file that is to be replaced whole may be removed and made anew:
    // a resumed or appended upload would lose what it builds on.
    if (fd < 0 && !dele_off && !append && offset == 0) {
        // O_NOFOLLOW makes the first open fail on a symbolic link in the last place. The link
        // itself is then removed, not its target, and the second open creates a regular file
        // there.
        unlink(mapped);
        fd = open(mapped, flags, 0666);
    }
    if (fd < 0) {
        int e = errno;
        ferryd_log("Error: '%s' while trying to store file '%s'.\n", strerror(e), arg);
        control_printf(2, "553 Error: %s.", strerror(e));
        return stor_end_session(s, -1, mapped);
    }
    ferryd_log("Client is storing file '%s'.\n", arg);
    if (!open_data_connection(s))
        return stor_end_session(s, fd, mapped);
    const int cap = s.xfer_bufsize;
    bool share = config_opt_yes("CHANGE_BUFSIZE");
    int users = share ? ferrydutmp_usercount("*") : 0;
    int chunk = share ? shared_chunk(s, cap) : cap;
    disarm_control_timeout(s);
    char* buf = static_cast<char*>(malloc(static_cast<size_t>(cap) + 1));
    if (!buf) {
        ferryd_log("Unable to create buffer to receive file.\n");
        control_printf(2, "452 Error: low memory.");
        return stor_end_session(s, fd, mapped);
    }
    // With O_APPEND the kernel writes at the end of the file whatever the position, so a REST
    // offset counts for STOR alone.
    if (offset && !append)
        lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    d.restart_offset = 0;
    auto fail_write = [&]() {
        // the file is gone before the client hears of it
        if (fd >= 0)
            close(fd);
        close_data_connection(s);
        unlink(mapped);
        control_printf(2, "452 Error: memory or disk space is not enough.");
        free(buf);
        free(mapped);
        return outcome::end;
    };
    // Unlike fail_write, this keeps the part of the file that has arrived.
    auto stopped = [&]() {
        free(buf);
        return stor_end_session(s, fd, mapped);
    };
    // Without a pause or a shared chunk, how much is taken in one round
    // cannot be seen from outside: the spliced path then takes larger rounds.
    const bool paced = delay > 0 || share;
    splicer sp(paced ? chunk : SPLICE_ROUND);
    // ASCII data must lose its carriage returns on the way, which a splice cannot do.
    sp.usable = sp.usable && d.type_binary;
    set_nonblocking(d.sock, true);
    for (;;) {
        // Data that is already there is taken first, without a poll: the control
        // connection is looked at only while no data is waiting.
        size_t want = static_cast<size_t>(chunk - 1);
        if (sp.usable && !paced && want < static_cast<size_t>(SPLICE_ROUND))
            want = SPLICE_ROUND;
        ssize_t n = -1;
        bool spliced = false;
        if (sp.usable && want > 0) {
            n = sp.move(d.sock, fd, want);
            if (n == -2)
                return fail_write();
            if (n == -3) {
                n = -1;
                errno = EAGAIN; // the next round takes the plain path
                continue;
            }
            spliced = n > 0;
        } else {
            n = recv(d.sock, buf, want, MSG_DONTWAIT);
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Wait at most data_timeout seconds for data or a control line.
            pollfd p[2] = {{d.sock, POLLIN, 0}, {0, POLLIN, 0}};
            // A line already read into the session's buffer does not make descriptor 0 readable,
            // and poll would sleep over it. With one there, the time limit of 0 turns the poll
            // into a mere look.
            bool buffered = control_has_buffered_line(s);
            int r = poll(p, 2, buffered ? 0 : s.data_timeout * 1000);
            if (r < 0) {
                if (errno != EINTR)
                    return fail_write();
                if (session_stopping(s))
                    return stopped();
                continue;
            }
            // Data goes before control input. A hang-up or an error also leads back to the read,
            // which then reports the end of the data or the errno.
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR))
                continue;
            if (buffered || (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                // Any control line during an upload ends the session.
                bool aborted = poll_abort(s, false, fd);
                free(buf);
                // After an answered ABOR the file is already closed, and -1 keeps it from being
                // closed twice.
                return stor_end_session(s, aborted ? -1 : fd, mapped);
            }
            close_data_connection(s);
            close(fd);
            control_printf(2, "426 Kicked due to data transmission timeout.");
            ferryd_log("Kicked due to data transmission timeout.\n");
            run_write_script(s, s.post_write_script, mapped);
            ferrydutmp_end(s);
            free(buf);
            free(mapped);
            return outcome::end;
        }
        if (n < 0) {
            if (errno == EINTR) {
                if (session_stopping(s))
                    return stopped();
                continue;
            }
            return fail_write();
        }
        if (n == 0) {
            // A resumed upload may end before the old file did. With 1000 old bytes, REST 400 and
            // 100 bytes received, the position is 500 and the old bytes from 500 on are cut off.
            if (offset && !append) {
                off_t end = lseek(fd, 0, SEEK_CUR);
                if (end >= 0 && ftruncate(fd, end) != 0)
                    return fail_write();
            }
            // Done before the 226, so a write error that shows up late can still be reported to
            // the client. EINVAL and EROFS come from files that do not support syncing, such as a
            // FIFO, and are let pass.
            if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
                return fail_write();
            int c = close(fd);
            // close gives up the number even when it fails, so it is cleared before the test and
            // fail_write does not close it again.
            fd = -1;
            if (c != 0)
                return fail_write();
            close_data_connection(s);
            arm_control_timeout(s);
            d.restart_offset = 0;
            control_printf(1, "226 File transmission successful.");
            ferryd_log("File transmission successful.\n");
            run_write_script(s, s.post_write_script, mapped);
            free(buf);
            free(mapped);
            return outcome::go_on;
        }
        if (!spliced) {
            size_t len = static_cast<size_t>(n);
            if (!d.type_binary) {
                // Drops each CR in place, so the 4 bytes a, CR, LF, b become 3. A lone CR goes as
                // well, and a CR LF pair split between two chunks therefore needs no memory from
                // one round to the next.
                size_t j = 0;
                for (size_t i = 0; i < len; i++)
                    if (buf[i] != '\r')
                        buf[j++] = buf[i];
                len = j;
            }
            const char* wp = buf;
            while (len > 0) {
                // A write may take less than asked, for instance when the disk is nearly full. The
                // loop offers the rest again, and a real failure then shows as an error.
                ssize_t w = write(fd, wp, len);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    return fail_write();
                wp += w;
                len -= static_cast<size_t>(w);
            }
        }
        if (share) {
            int now = ferrydutmp_usercount("*");
            // The chunk is worked out anew just when the number of sessions has changed.
            if (now != users) {
                users = now;
                chunk = shared_chunk(s, cap);
            }
        }
        if (!pause_us(s, delay))
            return stopped();
    }
}

void multi(ferryd_session& s, char* arg, outcome (*each)(ferryd_session&, char*), outcome* o)
{
    // Runs of blanks produce no empty names: "a  b" calls EACH for a and then for b, and *o holds
    // the last result. After an outcome other than go_on, or a stop, the names that follow are not
    // tried. A name may have 254 characters; a longer one is logged and ends the list.
    char name[CMD_LINE_MAX + 2];
    size_t n = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(arg);
    *o = outcome::go_on;
    for (;; p++) {
        if (*p == 0 || *p >= 128) {
            if (*p == 0 && n > 0) {
                name[n] = 0;
                *o = each(s, name);
            }
            return;
        }
        if (*p == ' ') {
            if (n > 0) {
                name[n] = 0;
                *o = each(s, name);
                if (*o != outcome::go_on || session_stopping(s))
                    return;
                n = 0;
            }
            continue;
        }
        if (n == 254) {
            ferryd_log("Error: Filename in '%s' too long.\n", arg);
            return;
        }
        name[n++] = static_cast<char>(*p);
    }
}

} // namespace

outcome command_stor(ferryd_session& s, char* arg)
{
    return do_stor(s, arg, false);
}
outcome command_appe(ferryd_session& s, char* arg)
{
    return do_stor(s, arg, true);
}
outcome command_mget(ferryd_session& s, char* arg)
{
    outcome o;
    // multi sets O to go_on before it reads the list, so an empty argument gives a defined result.
    multi(s, arg, command_retr, &o);
    return o;
}
outcome command_mput(ferryd_session& s, char* arg)
{
    outcome o;
    multi(s, arg, command_stor, &o);
    return o;
}
