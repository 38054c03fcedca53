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

int data_sock = -1;
int pasvsock = -1;

namespace {

bool passive = false;
bool epsv_all = false;
int active_family = AF_INET;
sockaddr_in sa {};
sockaddr_in6 sa6 {};
bool type_binary = true;
unsigned long long restart_offset = 0;

bool fxp_allowed()
{
    return str_iprefix(config_getoption("ALLOW_FXP"), "yes");
}

// The client's IPv4 address, also from an IPv4-mapped IPv6 control connection.
bool peer_v4(in_addr* out)
{
    if (socktype == AF_INET) {
        *out = remotename.sin_addr;
        return true;
    }
    if (IN6_IS_ADDR_V4MAPPED(&remotename6.sin6_addr)) {
        memcpy(&out->s_addr, remotename6.sin6_addr.s6_addr + 12, 4);
        return true;
    }
    return false;
}

bool own_v4(in_addr* out)
{
    if (socktype == AF_INET) {
        *out = name.sin_addr;
        return true;
    }
    if (IN6_IS_ADDR_V4MAPPED(&name6.sin6_addr)) {
        memcpy(&out->s_addr, name6.sin6_addr.s6_addr + 12, 4);
        return true;
    }
    return false;
}

void close_pasv()
{
    if (pasvsock >= 0)
        close(pasvsock);
    pasvsock = -1;
}

// The send buffer is left to the kernel's tuning: a fixed 64 KiB buffer
// halves loopback throughput and nothing outside can tell the difference.
void data_socket_options(int fd)
{
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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

void pause_us(int us)
{
    if (us <= 0)
        return;
    timespec ts {us / 1000000, static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
        handle_pending_signals();
}

int shared_chunk(int cap)
{
    int n = ferrydutmp_usercount("*");
    if (n <= 0)
        n = 1;
    int c = xfer_bufsize / n;
    if (c < 2)
        c = 2;
    return c > cap ? cap : c;
}

// Reads a waiting control line during a transfer; true when it was ABOR
// (the replies are sent and FILE and the data connection are closed).
bool poll_abort(bool wait, int file)
{
    if (wait && !control_line_ready())
        return false;
    char line[CMD_LINE_MAX + 2];
    bool overlong;
    if (control_getline(line, CMD_LINE_MAX + 1, &overlong) < 0)
        return false;
    if (!strstr(line, "ABOR"))
        return false;
    control_printf(1, "426 Transfer aborted.");
    if (file >= 0)
        close(file);
    close_data_connection();
    control_printf(1, "226 Aborted.");
    ferryd_log("Client aborted file transmission.\n");
    arm_control_timeout();
    return true;
}

bool same_peer(const sockaddr_storage& a)
{
    in_addr want4, got4;
    if (a.ss_family == AF_INET) {
        got4 = reinterpret_cast<const sockaddr_in&>(a).sin_addr;
        return peer_v4(&want4) && want4.s_addr == got4.s_addr;
    }
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
        memcpy(&got4.s_addr, a6.sin6_addr.s6_addr + 12, 4);
        return peer_v4(&want4) && want4.s_addr == got4.s_addr;
    }
    return socktype == AF_INET6 && memcmp(&a6.sin6_addr, &remotename6.sin6_addr, 16) == 0;
}

void do_stor(char* arg, bool append);

// Waits for room on the data connection for at most data_timeout seconds,
// watching the control connection meanwhile: an ABOR ends the session even
// when the client has stopped reading data.
bool wait_send_room(int file)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long deadline = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + data_timeout * 1000LL;
    for (;;) {
        if (poll_abort(true, file))
            exit(0);
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long left = deadline - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
        if (left <= 0)
            return false;
        pollfd p[2] = {{data_sock, POLLOUT, 0}, {0, POLLIN, 0}};
        int r = poll(p, control_at_eof() ? 1 : 2, static_cast<int>(left));
        if (r < 0) {
            if (errno != EINTR)
                return false;
            handle_pending_signals();
            continue;
        }
        if (r == 0)
            return false;
        if (p[0].revents)
            return true; // room, or an error the next send reports
    }
}

} // namespace

void close_data_connection()
{
    if (data_sock >= 0)
        close(data_sock);
    data_sock = -1;
}

void transfer_reset_on_exit()
{
    close_data_connection();
    close_pasv();
}

bool open_data_connection()
{
    if (passive) {
        bool check = !fxp_allowed();
        for (;;) {
            sockaddr_storage peer {};
            socklen_t plen = sizeof peer;
            int s = accept4(pasvsock, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
            if (s < 0) {
                if (errno == EINTR) {
                    handle_pending_signals();
                    continue;
                }
                control_printf(
                    2, "425-Unable to accept data connection.\r\n425 %s.", strerror(errno));
                return false;
            }
            // Only the client itself may take the data connection.
            if (check && !same_peer(peer)) {
                close(s);
                continue;
            }
            close_pasv();
            data_socket_options(s);
            data_sock = s;
            break;
        }
    } else {
        int s = socket(active_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            control_printf(2, "425-Unable to bind data socket.\r\n425 %s.", strerror(errno));
            return false;
        }
        bool port20 = config_opt_yes("DATAPORT20");
        int r;
        if (active_family == AF_INET) {
            sockaddr_in b {};
            b.sin_family = AF_INET;
            if (!own_v4(&b.sin_addr))
                b.sin_addr.s_addr = htonl(INADDR_ANY);
            b.sin_port = htons(port20 ? 20 : 0);
            r = bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b);
        } else {
            sockaddr_in6 b {};
            b.sin6_family = AF_INET6;
            b.sin6_addr = socktype == AF_INET6 ? name6.sin6_addr : in6addr_any;
            b.sin6_scope_id = socktype == AF_INET6 ? name6.sin6_scope_id : 0;
            b.sin6_port = htons(port20 ? 20 : 0);
            r = bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b);
        }
        if (r != 0) {
            control_printf(2, "425-Unable to bind data socket.\r\n425 %s.", strerror(errno));
            close(s);
            return false;
        }
        data_socket_options(s);
        for (;;) {
            r = active_family == AF_INET
                ? connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa)
                : connect(s, reinterpret_cast<sockaddr*>(&sa6), sizeof sa6);
            if (r == 0)
                break;
            if (errno == EINTR) {
                handle_pending_signals();
                // the connection attempt goes on; wait for its outcome
                if (wait_fd(s, POLLOUT, -1) > 0) {
                    int err = 0;
                    socklen_t el = sizeof err;
                    getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el);
                    if (err == 0)
                        break;
                    errno = err;
                }
            }
            control_printf(
                2, "425-Unable to establish data connection.\r\n425 %s.", strerror(errno));
            close(s);
            return false;
        }
        data_sock = s;
    }
    control_printf(1, "150 %s data connection established.", type_binary ? "BINARY" : "ASCII");
    return true;
}

void command_type(char* arg)
{
    if (arg[0] == 'A' || arg[0] == 'a') {
        type_binary = false;
        control_printf(1, "200 Transfer type changed to ASCII");
    } else if (arg[0] == 'I' || arg[0] == 'i') {
        type_binary = true;
        control_printf(1, "200 Transfer type changed to BINARY");
    } else {
        control_printf(2, "500 Type '%c' not supported.", arg[0]);
    }
}

void command_rest(char* arg)
{
    restart_offset = strtoull(arg, nullptr, 10);
    control_printf(1, "350 Restarting at offset %llu.", restart_offset);
}

void command_port(char* arg)
{
    if (epsv_all) {
        control_printf(2, "500 EPSV ALL has been called.");
        return;
    }
    unsigned long v[6];
    const char* p = arg;
    for (int i = 0; i < 6; i++) {
        if (!read_uint(&p, 255, &v[i]) || (i < 5 ? *p != ',' : *p != 0)) {
            control_printf(2, "500 Syntax error.");
            return;
        }
        if (i < 5)
            p++;
    }
    uint32_t addr = static_cast<uint32_t>((v[0] << 24) | (v[1] << 16) | (v[2] << 8) | v[3]);
    in_addr mine;
    if (!fxp_allowed() && (!peer_v4(&mine) || ntohl(mine.s_addr) != addr)) {
        control_printf(2, "500 The given address is not yours.");
        return;
    }
    unsigned long port = v[4] * 256 + v[5];
    sa = sockaddr_in {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    active_family = AF_INET;
    if (passive) {
        close_pasv();
        passive = false;
    }
    control_printf(1, "200 PORT %lu.%lu.%lu.%lu:%lu OK", v[0], v[1], v[2], v[3], port);
}

void command_eprt(char* arg)
{
    if (epsv_all) {
        control_printf(2, "500 EPSV ALL has been called.");
        return;
    }
    if (strlen(arg) < 5) {
        control_printf(2, "500 Syntax error.");
        return;
    }
    char d = arg[0];
    if (d < 33 || d > 126) {
        control_printf(2, "500 Syntax error.");
        return;
    }
    const char* p = arg + 1;
    unsigned long proto, port;
    if (!read_uint(&p, 9, &proto) || *p != d) {
        control_printf(2, "500 Syntax error.");
        return;
    }
    p++;
    const char* end = strchr(p, d);
    if (!end || end == p || end - p > 50) {
        control_printf(2, "500 Syntax error.");
        return;
    }
    char addrtext[51];
    memcpy(addrtext, p, static_cast<size_t>(end - p));
    addrtext[end - p] = 0;
    p = end + 1;
    if (!read_uint(&p, 65535, &port) || port == 0 || *p != d || p[1] != 0) {
        control_printf(2, "500 Syntax error.");
        return;
    }
    if (proto != 1 && proto != 2) {
        control_printf(2, "522 Protocol unsupported, use (1)");
        return;
    }
    active_family = proto == 1 ? AF_INET : AF_INET6;
    // Parse into temporaries: nothing is kept unless the address is accepted.
    sockaddr_in t4 {};
    sockaddr_in6 t6 {};
    in_addr mine;
    bool parsed, ours = false;
    if (proto == 1) {
        parsed = inet_pton(AF_INET, addrtext, &t4.sin_addr) == 1;
        ours = parsed && peer_v4(&mine) && mine.s_addr == t4.sin_addr.s_addr;
    } else {
        parsed = inet_pton(AF_INET6, addrtext, &t6.sin6_addr) == 1;
        if (parsed) {
            ours = socktype == AF_INET6 && memcmp(&t6.sin6_addr, &remotename6.sin6_addr, 16) == 0;
            if (!ours && IN6_IS_ADDR_V4MAPPED(&t6.sin6_addr))
                ours = peer_v4(&mine) && memcmp(t6.sin6_addr.s6_addr + 12, &mine.s_addr, 4) == 0;
            t6.sin6_scope_id = socktype == AF_INET6 ? remotename6.sin6_scope_id : 0;
        }
    }
    if (!ours && !(parsed && fxp_allowed())) {
        control_printf(2, "500 The given address is not yours.");
        return;
    }
    if (proto == 1) {
        t4.sin_family = AF_INET;
        t4.sin_port = htons(static_cast<uint16_t>(port));
        sa = t4;
    } else {
        t6.sin6_family = AF_INET6;
        t6.sin6_port = htons(static_cast<uint16_t>(port));
        sa6 = t6;
    }
    if (passive) {
        close_pasv();
        passive = false;
    }
    control_printf(2, "200 EPRT %s:%i OK", addrtext, static_cast<int>(port));
}

void command_pasv(char*)
{
    if (epsv_all) {
        control_printf(2, "500 EPSV ALL has been called.");
        return;
    }
    close_pasv();
    passive = false;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        control_printf(2, "425-Error: Unable to bind data socket.\r\n425 %s", strerror(errno));
        return;
    }
    sockaddr_in b {};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = htonl(INADDR_ANY);
    const char* ports = config_getoption("PASSIVE_PORTS");
    if (*ports) {
        bool bound = false;
        for (int n = 0;; n++) {
            int port = int_from_list(ports, n);
            if (port < 0)
                break;
            b.sin_port = htons(static_cast<uint16_t>(port));
            if (bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0) {
                bound = true;
                break;
            }
        }
        if (!bound) {
            close(s);
            control_printf(2, "425 Error: Unable to bind data socket.");
            return;
        }
        data_socket_options(s);
    } else if (bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
        control_printf(2, "425-Error: Unable to bind data socket.\r\n425 %s", strerror(errno));
        close(s);
        return;
    }
    if (listen(s, 1) != 0) {
        control_printf(2, "425-Error: Unable to make socket listen.\r\n425 %s", strerror(errno));
        close(s);
        return;
    }
    socklen_t bl = sizeof b;
    getsockname(s, reinterpret_cast<sockaddr*>(&b), &bl);
    int port = ntohs(b.sin_port);
    int a[4] = {0, 0, 0, 0};
    const char* override_ip = config_getoption("OVERRIDE_IP");
    char own[INET_ADDRSTRLEN] = "0.0.0.0";
    in_addr o;
    if (*override_ip)
        mystrncpy(own, override_ip, sizeof own - 1);
    else if (socktype == AF_INET && own_v4(&o))
        inet_ntop(AF_INET, &o, own, sizeof own);
    if (sscanf(own, "%i.%i.%i.%i", &a[0], &a[1], &a[2], &a[3]) != 4)
        a[0] = a[1] = a[2] = a[3] = 0;
    pasvsock = s;
    passive = true;
    control_printf(1, "227 Entering Passive Mode (%i,%i,%i,%i,%i,%i)", a[0], a[1], a[2], a[3],
        port / 256, port % 256);
}

void command_epsv(char* arg)
{
    int family = AF_INET6;
    if (!*arg) {
    } else if (strncasecmp(arg, "ALL", 3) == 0) {
        epsv_all = true;
    } else {
        char* end;
        long v = strtol(arg, &end, 10);
        if (end == arg) {
            control_printf(2, "500 Syntax error.");
            return;
        }
        if (v == 1)
            family = AF_INET;
        else if (v != 2) {
            control_printf(2, "522 Protocol unsupported, use (1)");
            return;
        }
    }
    close_pasv();
    passive = false;
    int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int r = -1;
    if (s >= 0) {
        if (family == AF_INET) {
            sockaddr_in b {};
            b.sin_family = AF_INET;
            r = bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b);
        } else {
            int zero = 0; // dual stack: IPv4 clients reach it as mapped addresses
            setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
            sockaddr_in6 b {};
            b.sin6_family = AF_INET6;
            b.sin6_addr = in6addr_any;
            r = bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b);
        }
    }
    if (r != 0) {
        control_printf(2, "425-Error: Unable to bind data socket.\r\n425 %s", strerror(errno));
        if (s >= 0)
            close(s);
        return;
    }
    if (listen(s, 1) != 0) {
        control_printf(2, "425-Error: Unable to make socket listen.\r\n425 %s", strerror(errno));
        close(s);
        return;
    }
    sockaddr_storage b {};
    socklen_t bl = sizeof b;
    getsockname(s, reinterpret_cast<sockaddr*>(&b), &bl);
    int port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(b).sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6&>(b).sin6_port);
    pasvsock = s;
    passive = true;
    control_printf(1, "229 Entering extended passive mode (|||%i|)", port);
}

void command_retr(char* arg)
{
    int delay = xfer_delay(false);
    char* mapped = ferryd_cwd_mappath(arg);
    if (!mapped) {
        ferryd_log("Memory error in sending file.\n");
        control_printf(2, "553 An unknown error occured on the server.");
        return;
    }
    int fd = cloexec_open(mapped, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    free(mapped);
    if (fd < 0) {
        int e = errno;
        ferryd_log("Error: '%s' while trying to receive file '%s'.\n", strerror(e), arg);
        control_printf(2, "553 Error: %s.", strerror(e));
        return;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        control_printf(2, "550 Error: Is a directory.");
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ferryd_log("Client is receiving file '%s'.\n", arg);
    if (!open_data_connection()) {
        close(fd);
        return;
    }
    disarm_control_timeout();
    if (restart_offset)
        lseek(fd, static_cast<off_t>(restart_offset), SEEK_SET);
    restart_offset = 0;
    // The buffer's size is fixed here; a reload cannot raise a chunk past it.
    const int cap = xfer_bufsize;
    char* buf = static_cast<char*>(malloc(2 * static_cast<size_t>(cap) + 1));
    if (!buf) {
        control_printf(2, "553 An unknown error occured.");
        ferryd_log("Memory error while trying to send file.");
        close_data_connection();
        close(fd);
        return;
    }
    bool share = config_opt_yes("CHANGE_BUFSIZE");
    int chunk = share ? shared_chunk(cap) : (xfer_bufsize < cap ? xfer_bufsize : cap);
    // Sends wait at most data_timeout seconds for room; a client that stops
    // reading takes the send-failure path.
    fcntl(data_sock, F_SETFL, fcntl(data_sock, F_GETFL) | O_NONBLOCK);
    bool zero_copy = type_binary;
    auto send_failed = [&]() {
        close(fd);
        close_data_connection();
        arm_control_timeout();
        control_printf(1, "426 Transfer aborted.");
        control_printf(1, "226 Aborted.");
        ferryd_log("File transmission interrupted. Send failed.\n");
        free(buf);
        exit(0);
    };
    for (;;) {
        ssize_t n;
        int e = 0;
        size_t len = 0;
        if (zero_copy) {
            // Binary chunks go from the file to the socket without a copy here.
            size_t sent = 0;
            n = 0;
            while (sent < static_cast<size_t>(chunk)) {
                ssize_t k = sendfile(data_sock, fd, nullptr, static_cast<size_t>(chunk) - sent);
                if (k > 0) {
                    sent += static_cast<size_t>(k);
                    continue;
                }
                if (k == 0)
                    break;
                if (errno == EINTR) {
                    handle_pending_signals();
                    continue;
                }
                if (errno == EAGAIN) {
                    if (wait_send_room(fd))
                        continue;
                    send_failed();
                }
                if (sent == 0 && n == 0 && (errno == EINVAL || errno == ENOSYS)) {
                    zero_copy = false; // not a file sendfile can read: plain reads
                    break;
                }
                if (errno == EIO || errno == EISDIR) {
                    n = -1;
                    e = errno;
                    break;
                }
                send_failed();
            }
            if (!zero_copy && sent == 0)
                continue;
            if (n == 0)
                n = static_cast<ssize_t>(sent);
        } else {
            char* in = type_binary ? buf : buf + cap + 1;
            n = read(fd, in, static_cast<size_t>(chunk));
            if (n < 0 && errno == EINTR) {
                handle_pending_signals();
                continue;
            }
            e = n < 0 ? errno : 0;
            if (n > 0) {
                len = static_cast<size_t>(n);
                if (!type_binary) {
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
            close_data_connection();
            restart_offset = 0;
            arm_control_timeout();
            free(buf);
            if (n < 0) {
                control_printf(2, "451 Error: %s.", strerror(e));
            } else {
                control_printf(1, "226 File transmission successful.");
                ferryd_log("File transmission of '%s' successful.\n", arg);
            }
            return;
        }
        if (poll_abort(true, fd)) {
            free(buf);
            exit(0);
        }
        if (len > 0 && !send_all(data_sock, buf, len, data_timeout))
            send_failed();
        if (share)
            chunk = shared_chunk(cap);
        pause_us(delay);
    }
}

namespace {

[[noreturn]] void stor_end_session(int file, char* mapped)
{
    if (file >= 0)
        close(file);
    close_data_connection();
    run_write_script(post_write_script, mapped);
    free(mapped);
    exit(0);
}

// Waits until upload data (or its end) can be read, for at most
// data_timeout seconds: 1 when data is ready, 0 when a signal came first, -1
// on an error.  A control line ends the session, and so does the time-out.
int wait_upload_data(int fd, char* buf, char* mapped)
{
    pollfd p[2] = {{data_sock, POLLIN, 0}, {0, POLLIN, 0}};
    bool buffered = control_has_buffered_line();
    int r = poll(p, 2, buffered ? 0 : data_timeout * 1000);
    if (r < 0) {
        if (errno != EINTR)
            return -1;
        handle_pending_signals();
        return 0;
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR))
        return 1;
    if (buffered || (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        // Any control line during an upload ends the session.
        bool aborted = poll_abort(false, fd);
        free(buf);
        stor_end_session(aborted ? -1 : fd, mapped);
    }
    close_data_connection();
    close(fd);
    control_printf(2, "426 Kicked due to data transmission timeout.");
    ferryd_log("Kicked due to data transmission timeout.\n");
    run_write_script(post_write_script, mapped);
    ferrydutmp_end();
    free(buf);
    free(mapped);
    exit(0);
}

void do_stor(char* arg, bool append)
{
    char* mapped = ferryd_cwd_mappath(arg);
    if (!mapped)
        return;
    trim_last_component(mapped);
    if (iCheckMemCreate && !is_usb_storage_path(mapped)) {
        control_printf(
            2, "553 Error: mapped %s. Only support write operation in USB storage device!", mapped);
        free(mapped);
        exit(0);
    }
    run_write_script(pre_write_script, mapped);
    int delay = xfer_delay(true);
    bool dele_off = config_opt_no("ALLOWCOMMAND_DELE");
    if (dele_off && path_exists(mapped)) {
        ferryd_log("Not allowed to over-write '%s'.\n", arg);
        control_printf(2, "553 Error: Remote file is write protected.");
        free(mapped);
        return;
    }
    unsigned long long offset = restart_offset;
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    if (append)
        flags |= O_APPEND;
    else if (offset == 0)
        flags |= O_TRUNC; // a resumed upload keeps the data before its offset
    int fd = open(mapped, flags, 0666);
    if (fd < 0 && !dele_off) {
        unlink(mapped);
        fd = open(mapped, flags, 0666);
    }
    if (fd < 0) {
        int e = errno;
        ferryd_log("Error: '%s' while trying to store file '%s'.\n", strerror(e), arg);
        control_printf(2, "553 Error: %s.", strerror(e));
        stor_end_session(-1, mapped);
    }
    ferryd_log("Client is storing file '%s'.\n", arg);
    if (!open_data_connection())
        stor_end_session(fd, mapped);
    const int cap = xfer_bufsize;
    bool share = config_opt_yes("CHANGE_BUFSIZE");
    int users = share ? ferrydutmp_usercount("*") : 0;
    int chunk = share ? shared_chunk(cap) : cap;
    disarm_control_timeout();
    char* buf = static_cast<char*>(malloc(static_cast<size_t>(cap) + 1));
    if (!buf) {
        ferryd_log("Unable to create buffer to receive file.\n");
        control_printf(2, "452 Error: low memory.");
        stor_end_session(fd, mapped);
    }
    if (offset && !append)
        lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    restart_offset = 0;
    auto fail_write = [&]() {
        control_printf(2, "452 Error: memory or disk space is not enough.");
        close(fd);
        close_data_connection();
        unlink(mapped);
        free(buf);
        free(mapped);
        exit(0);
    };
    for (;;) {
        // Data that is already there is taken first, without a poll: the control
        // connection is looked at only while no data is waiting.
        ssize_t n = recv(data_sock, buf, static_cast<size_t>(chunk - 1), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int ready = wait_upload_data(fd, buf, mapped);
            if (ready < 0)
                fail_write();
            if (ready == 0)
                continue;
            n = recv(data_sock, buf, static_cast<size_t>(chunk - 1), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
        }
        if (n < 0) {
            if (errno == EINTR) {
                handle_pending_signals();
                continue;
            }
            fail_write();
        }
        if (n == 0) {
            if (offset && !append) {
                off_t end = lseek(fd, 0, SEEK_CUR);
                if (end >= 0 && ftruncate(fd, end) != 0)
                    fail_write();
            }
            if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
                fail_write();
            if (close(fd) != 0) {
                fd = -1;
                fail_write();
            }
            close_data_connection();
            arm_control_timeout();
            restart_offset = 0;
            control_printf(1, "226 File transmission successful.");
            ferryd_log("File transmission successful.\n");
            run_write_script(post_write_script, mapped);
            free(buf);
            free(mapped);
            return;
        }
        size_t len = static_cast<size_t>(n);
        if (!type_binary) {
            size_t j = 0;
            for (size_t i = 0; i < len; i++)
                if (buf[i] != '\r')
                    buf[j++] = buf[i];
            len = j;
        }
        const char* wp = buf;
        while (len > 0) {
            ssize_t w = write(fd, wp, len);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                fail_write();
            wp += w;
            len -= static_cast<size_t>(w);
        }
        if (share) {
            int now = ferrydutmp_usercount("*");
            if (now != users) {
                users = now;
                chunk = shared_chunk(cap);
            }
        }
        pause_us(delay);
    }
}

void multi(char* arg, void (*each)(char*))
{
    char name[CMD_LINE_MAX + 2];
    size_t n = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(arg);
    for (;; p++) {
        if (*p == 0 || *p >= 128) {
            if (*p == 0 && n > 0) {
                name[n] = 0;
                each(name);
            }
            return;
        }
        if (*p == ' ') {
            if (n > 0) {
                name[n] = 0;
                each(name);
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

void command_stor(char* arg)
{
    do_stor(arg, false);
}
void command_appe(char* arg)
{
    do_stor(arg, true);
}
void command_mget(char* arg)
{
    multi(arg, command_retr);
}
void command_mput(char* arg)
{
    multi(arg, command_stor);
}
