// init (also linuxrc): process 1.  Prepares the console, reads the table of
// actions, runs the start-up actions in order, keeps the respawn and
// askfirst actions alive, reaps every orphan, and stops the system in order
// on request.  Signal handlers only record; the loops and waits act.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include "init/init.h"
#include "ob_frame.h"
#include "ob_messages.h"
#include "ob_xfuncs.h"

OB_USAGE("init",
    "\n"
    "\n"
    "Init is the parent of all processes")
OB_NO_USAGE("linuxrc")

namespace {

// Kernel reboot commands.
constexpr unsigned REBOOT_RESTART = RB_AUTOBOOT;
constexpr unsigned REBOOT_HALT = RB_HALT_SYSTEM;
constexpr unsigned REBOOT_POWER_OFF = RB_POWER_OFF;
constexpr unsigned REBOOT_CAD_ON = RB_ENABLE_CAD;
constexpr unsigned REBOOT_CAD_OFF = RB_DISABLE_CAD;

constexpr unsigned DIE_SLEEP_SECONDS = 30 * 24 * 60 * 60;
// The longest a wait for a signal or a child lasts before it looks again.
constexpr int IDLE_WAIT_MS = 3600 * 1000;
// How long the dial-up daemon's notice may take.
constexpr int NOTICE_WAIT_MS = 5000;

constexpr char shell_metachars[] = "~`!$^&*()=|\\{}[];\"'<>?";

struct SignalBit {
    int sig;
    unsigned bit;
};
constexpr SignalBit handled_signals[] = {
    {SIGHUP, SIGBIT_HUP},
    {SIGQUIT, SIGBIT_QUIT},
    {SIGUSR1, SIGBIT_USR1},
    {SIGUSR2, SIGBIT_USR2},
    {SIGTERM, SIGBIT_TERM},
    {SIGINT, SIGBIT_INT},
    {SIGTSTP, SIGBIT_TSTP},
    {SIGCONT, SIGBIT_CONT},
    {SIGCHLD, SIGBIT_CHLD},
};
// What a child gets back at their default handling before it runs.
constexpr int child_default_signals[] = {SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGHUP, SIGQUIT,
    SIGCONT, SIGSTOP, SIGTSTP, SIGTTOU, SIGCHLD};

constexpr unsigned STOP_BITS = SIGBIT_USR1 | SIGBIT_USR2 | SIGBIT_TERM;

volatile sig_atomic_t pending_signals;

void record_signal(int sig)
{
    for (const SignalBit& s : handled_signals)
        if (s.sig == sig)
            pending_signals = pending_signals | (sig_atomic_t)s.bit;
}

void run_actions_of_kind(InitState* st, uint8_t kind);
void process_signals(InitState* st);

// What a child or a new program must start with: no signal blocked.
void unblock_signals()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The recorded signals that process_signals would act on now.
unsigned actionable_signals(const InitState* st)
{
    unsigned bits = (unsigned)pending_signals & ~SIGBIT_CHLD;
    if (st->in_ctrlaltdel)
        bits &= ~SIGBIT_INT; // served after the running ones
    return bits;
}

// Sleeps up to MS milliseconds, or until a handled signal arrives; the only
// place (with wait_signal_or_child) where the handlers can run.
void wait_signal(InitState* st, int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    ppoll(nullptr, 0, &ts, &st->wait_mask);
}

// Sleeps MS milliseconds whatever arrives; signals stay recorded.
void sleep_ms(InitState* st, int ms)
{
    uint64_t end = monotonic_us() + (uint64_t)ms * 1000;
    for (uint64_t now; (now = monotonic_us()) < end;)
        wait_signal(st, (int)((end - now + 999) / 1000));
}

// The kernel request, made by a short-lived child.
void reboot_in_child(unsigned command)
{
    pid_t pid = vfork();
    if (pid == 0) {
        reboot((int)command);
        _exit(0);
    }
    if (pid > 0)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
}

[[noreturn]] void sleep_forever(InitState* st)
{
    for (;;)
        wait_signal(st, IDLE_WAIT_MS);
}

init_action* find_action_by_pid(InitState* st, pid_t pid)
{
    for (init_action* a = st->actions; a; a = a->next)
        if (a->pid == pid)
            return a;
    return nullptr;
}

// Collects every child that has ended.  Actions among them get pid 0 and,
// unless it is WAITED (the process a waited action runs), the exit is
// logged.  Returns the number collected; *GONE is set when WAITED was one
// of them or there are no children left at all.
int reap_children(InitState* st, pid_t waited, bool* gone)
{
    int n = 0;
    for (;;) {
        pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid < 0 && errno == ECHILD && gone)
            *gone = true;
        if (pid <= 0)
            return n;
        n++;
        if (pid == waited && gone)
            *gone = true;
        init_action* a = find_action_by_pid(st, pid);
        if (!a)
            continue;
        a->pid = 0;
        if (pid != waited)
            init_message(st, MSG_LOG, "process '%s' (pid %d) exited. Scheduling it for restart.",
                a->command, (int)pid);
    }
}

// Waits for process PID, acting on signals meanwhile.
void wait_for_pid(InitState* st, pid_t pid)
{
    for (;;) {
        bool gone = false;
        reap_children(st, pid, &gone);
        if (gone)
            return;
        if (actionable_signals(st))
            process_signals(st);
        else
            wait_signal(st, IDLE_WAIT_MS);
        pending_signals = pending_signals & ~(sig_atomic_t)SIGBIT_CHLD;
    }
}

// Opens TERMINAL as descriptors 0 to 2 (the console stays as it is) and sets
// its modes.  False when it cannot be opened.
bool open_terminal(InitState* st, const char* terminal)
{
    if (terminal[0]) {
        int fd = device_open(terminal, O_RDWR);
        if (fd < 0) {
            init_message(st, MSG_LOG | MSG_CONSOLE, "Can't open %s: %s", terminal, strerror(errno));
            return false;
        }
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2)
            close(fd);
    }
    set_console_modes();
    return true;
}

[[noreturn]] void child_side(InitState* st, const init_action* a)
{
    for (int sig : child_default_signals)
        signal(sig, SIG_DFL);
    unblock_signals();
    setsid();
    if (!open_terminal(st, a->terminal))
        _exit(1);

    // "/bin/sh -c 'exec CMD'" when the command needs a shell, else its words
    char buf[INIT_COMMAND_MAX + 6 + 1];
    char* argv[INIT_COMMAND_MAX / 2 + 2];
    if (strpbrk(a->command, shell_metachars)) {
        snprintf(buf, sizeof buf, "exec %s", a->command);
        argv[0] = (char*)"/bin/sh";
        argv[1] = (char*)"-c";
        argv[2] = buf;
        argv[3] = nullptr;
    } else {
        snprintf(buf, sizeof buf, "%s", a->command);
        int n = 0;
        for (char *save = nullptr, *w = strtok_r(buf, " \t", &save); w;
             w = strtok_r(nullptr, " \t", &save))
            argv[n++] = w;
        argv[n] = nullptr;
        if (!n)
            _exit(255);
    }

    if (a->action == ACT_ASKFIRST) {
        static const char prompt[] = "\nPlease press Enter to activate this console. ";
        full_write(1, prompt, sizeof prompt - 1);
        char c;
        while (read(0, &c, 1) == 1 && c != '\n') { }
    }
    const char* program = argv[0][0] == '-' ? argv[0] + 1 : argv[0];
    init_message(
        st, MSG_LOG, "starting pid %d, tty '%s': '%s'", (int)getpid(), a->terminal, program);
    execvp(program, argv);
    init_message(st, MSG_LOG | MSG_CONSOLE, "Cannot run '%s': %s", program, strerror(errno));
    _exit(255);
}

// Starts A; the child's pid, or -1 when the fork failed.  SIGCHLD stays
// blocked here, so the pid is stored before its end can be collected.
pid_t start_action(InitState* st, const init_action* a)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        init_message(st, MSG_LOG | MSG_CONSOLE, "Can't fork");
        return -1;
    }
    if (pid == 0)
        child_side(st, a);
    return pid;
}

init_action* first_of_kind(InitState* st, uint8_t kind)
{
    for (init_action* a = st->actions; a; a = a->next)
        if (a->action == kind && a->pid == 0)
            return a;
    return nullptr;
}

void run_actions_of_kind(InitState* st, uint8_t kind)
{
    if (kind & (ACT_SYSINIT | ACT_WAIT | ACT_CTRLALTDEL | ACT_SHUTDOWN)) {
        // each waited for in turn, then removed; the walk starts again at the
        // head, since what runs meanwhile may change the list (the running
        // action itself is kept: its pid is set)
        for (init_action* a; (a = first_of_kind(st, kind)) != nullptr;) {
            pid_t pid = start_action(st, a);
            if (pid > 0) {
                a->pid = pid;
                wait_for_pid(st, pid);
            }
            delete_init_action(st, a);
        }
        return;
    }
    for (init_action *a = st->actions, *next; a; a = next) {
        next = a->next;
        if (a->action != kind)
            continue;
        if (kind == ACT_ONCE) {
            start_action(st, a);
            delete_init_action(st, a);
        } else if (a->pid == 0) {
            pid_t pid = start_action(st, a);
            if (pid > 0)
                a->pid = pid;
        }
    }
}

// Runs "killall -SIGUSR1 dialmon" through the shell; the wait is bounded.
void notify_dialmon(InitState* st)
{
    pid_t pid = fork();
    if (pid == 0) {
        unblock_signals();
        execl("/bin/sh", "sh", "-c", "killall -SIGUSR1 dialmon", (char*)nullptr);
        _exit(127);
    }
    if (pid < 0)
        return;
    uint64_t end = monotonic_us() + NOTICE_WAIT_MS * 1000ull;
    for (uint64_t now; (now = monotonic_us()) < end;) {
        bool gone = false;
        reap_children(st, pid, &gone);
        if (gone)
            return;
        wait_signal(st, (int)((end - now + 999) / 1000));
    }
}

void kill_all(InitState* st, int sig, const char* name)
{
    init_message(st, MSG_LOG | MSG_CONSOLE, "Sending SIG%s to all processes", name);
    kill(-1, sig);
    sync();
    sleep_ms(st, 1000);
}

void shutdown_prepare(InitState* st)
{
    // one stop sequence only: later stop requests are dropped
    st->stopping = true;
    run_actions_of_kind(st, ACT_SHUTDOWN);
    init_message(st, MSG_LOG | MSG_CONSOLE, "The system is going down NOW!");
    reboot_in_child(REBOOT_CAD_ON);
    notify_dialmon(st);
    sleep_ms(st, 1000);
    kill_all(st, SIGTERM, "TERM");
    kill_all(st, SIGKILL, "KILL");
}

[[noreturn]] void final_request(InitState* st, const char* what, unsigned command)
{
    init_message(st, MSG_LOG | MSG_CONSOLE, "Requesting system %s", what);
    sleep_ms(st, 2000);
    reboot_in_child(command);
    sleep_forever(st);
}

[[noreturn]] void request_system_stop(InitState* st, int sig)
{
    shutdown_prepare(st);
    if (sig == SIGTERM)
        final_request(st, "reboot", REBOOT_RESTART);
    if (sig == SIGUSR2)
        final_request(st, "poweroff", REBOOT_POWER_OFF);
    final_request(st, "halt", REBOOT_HALT);
}

// Replaces init by the first restart action (nothing without one).
void restart_init(InitState* st)
{
    init_action* a = st->actions;
    while (a && !(a->action & ACT_RESTART))
        a = a->next;
    if (!a)
        return;
    shutdown_prepare(st);
    for (const SignalBit& s : handled_signals)
        signal(s.sig, SIG_DFL);
    unblock_signals();
    if (!open_terminal(st, a->terminal)) {
        // the system is stopped already: only the kernel request is left
        sigprocmask(SIG_SETMASK, &st->handled, nullptr);
        final_request(st, "halt", REBOOT_HALT);
    }
    execlp(a->command, a->command, (char*)nullptr);
    sigprocmask(SIG_SETMASK, &st->handled, nullptr);
    init_message(st, MSG_LOG | MSG_CONSOLE, "Cannot run '%s': %s", a->command, strerror(errno));
    sleep_ms(st, 2000);
    reboot_in_child(REBOOT_HALT);
    sleep_forever(st);
}

void reload_inittab(InitState* st)
{
    init_message(st, MSG_LOG, "reloading %s", st->inittab_path);
    for (init_action* a = st->actions; a; a = a->next)
        a->action = ACT_ONCE;
    read_inittab(st);
    for (init_action *a = st->actions, *next; a; a = next) {
        next = a->next;
        if ((a->action & (ACT_ONCE | ACT_SYSINIT | ACT_WAIT)) && a->pid == 0)
            delete_init_action(st, a);
    }
    run_actions_of_kind(st, ACT_RESPAWN);
}

// Takes the recorded signals and acts on them.
void process_signals(InitState* st)
{
    for (;;) {
        unsigned bits = actionable_signals(st);
        if (!bits)
            return;
        pending_signals = pending_signals & ~(sig_atomic_t)bits;
        if (st->stopping)
            bits &= ~(STOP_BITS | SIGBIT_QUIT | SIGBIT_HUP | SIGBIT_INT | SIGBIT_TSTP);
        if (bits & SIGBIT_TSTP) {
            // pause: start nothing until SIGCONT (or a stop request)
            while (!(pending_signals & (SIGBIT_CONT | STOP_BITS | SIGBIT_QUIT)))
                wait_signal(st, IDLE_WAIT_MS);
            pending_signals = pending_signals & ~(sig_atomic_t)SIGBIT_CONT;
            continue;
        }
        if (bits & SIGBIT_USR1)
            request_system_stop(st, SIGUSR1);
        if (bits & SIGBIT_USR2)
            request_system_stop(st, SIGUSR2);
        if (bits & SIGBIT_TERM)
            request_system_stop(st, SIGTERM);
        if ((bits & SIGBIT_QUIT) || ((bits & SIGBIT_HUP) && !st->main_loop))
            restart_init(st);
        if ((bits & SIGBIT_HUP) && st->main_loop)
            reload_inittab(st);
        if (bits & SIGBIT_INT) {
            st->in_ctrlaltdel = true;
            run_actions_of_kind(st, ACT_CTRLALTDEL);
            st->in_ctrlaltdel = false;
        }
    }
}

bool console_is_serial(int fd)
{
    struct serial_struct sr;
    return ioctl(fd, TIOCGSERIAL, &sr) == 0;
}

void setup_console(InitState* st)
{
    const char* dev = getenv("CONSOLE");
    if (!dev)
        dev = getenv("console");
    if (dev) {
        int fd = open(dev, O_RDWR | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0) {
            // the flag only keeps the open from blocking: readers must block
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            for (int i = fd; i > 2; i--)
                close(i);
        }
    }
    apply_console_kind(st, console_is_serial(0));
    set_console_modes();
}

void install_handlers(InitState* st)
{
    sigemptyset(&st->handled);
    struct sigaction sa { };
    sa.sa_handler = record_signal;
    sa.sa_flags = SA_NOCLDSTOP;
    sigfillset(&sa.sa_mask);
    for (const SignalBit& s : handled_signals) {
        sigaction(s.sig, &sa, nullptr);
        sigaddset(&st->handled, s.sig);
    }
    // the kernel refuses a handler for SIGSTOP; asking does no harm
    sigaction(SIGSTOP, &sa, nullptr);
    // console modes are set while still in the caller's session
    signal(SIGTTOU, SIG_IGN);
    sigprocmask(SIG_BLOCK, &st->handled, &st->wait_mask);
    for (const SignalBit& s : handled_signals)
        sigdelset(&st->wait_mask, s.sig);
}

// Process listings show "init": the first argument padded with NULs, the
// others cleared.
void rewrite_argv(char** argv)
{
    size_t len = strlen(argv[0]);
    memset(argv[0], 0, len);
    memcpy(argv[0], "init", len < 4 ? len : 4);
    for (char** a = argv + 1; *a; a++)
        memset(*a, 0, strlen(*a));
}

// Whether a respawn or askfirst action waits to be started.
bool any_to_start(const InitState* st)
{
    for (const init_action* a = st->actions; a; a = a->next)
        if ((a->action & (ACT_RESPAWN | ACT_ASKFIRST)) && a->pid == 0)
            return true;
    return false;
}

[[noreturn]] void main_loop(InitState* st)
{
    st->main_loop = true;
    for (;;) {
        process_signals(st);
        run_actions_of_kind(st, ACT_RESPAWN);
        run_actions_of_kind(st, ACT_ASKFIRST);
        // the pause that paces restarts; a request cuts it short
        uint64_t end = monotonic_us() + 1000000;
        for (uint64_t now; !actionable_signals(st) && (now = monotonic_us()) < end;)
            wait_signal(st, (int)((end - now + 999) / 1000));
        process_signals(st);
        // wait for a child to end, then collect every other one; an action
        // whose process was collected meanwhile (in a wait for another one)
        // is started again without waiting
        for (;;) {
            pending_signals = pending_signals & ~(sig_atomic_t)SIGBIT_CHLD;
            if (reap_children(st, 0, nullptr) > 0 || actionable_signals(st) || any_to_start(st))
                break;
            wait_signal(st, IDLE_WAIT_MS);
        }
    }
}

} // namespace

int init_main(int, char** argv)
{
    if (argv[1] && strcmp(argv[1], "-q") == 0)
        return kill(1, SIGHUP);
    if (getpid() != 1 && !strstr(applet_name, "linuxrc"))
        ob_show_usage();
    // from here on a failure exit must not end process 1
    die_sleep = DIE_SLEEP_SECONDS;
    applet_name = xstrdup(applet_name);

    InitState state;
    InitState* st = &state;
    install_handlers(st);
    reboot_in_child(REBOOT_CAD_OFF);
    puts("omnibin init and set aff");
    fflush(stdout);
    {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(1, &cpus);
        sched_setaffinity(0, 128, &cpus);
    }
    setup_console(st);
    if (chdir("/") != 0) { }
    setsid();
    setenv("HOME", "/", 1);
    setenv("PATH", strchr(ob_PATH_root_path, '=') + 1, 1);
    setenv("SHELL", "/bin/sh", 1);
    setenv("USER", "root", 1);
    if (argv[1])
        setenv("RUNLEVEL", argv[1], 1);
    init_message(st, MSG_LOG | MSG_CONSOLE, "init started: %s", ob_banner);

    bool single = argv[1] &&
        (strcmp(argv[1], "single") == 0 || strcmp(argv[1], "-s") == 0 || strcmp(argv[1], "1") == 0);
    if (single)
        add_init_action(st, ACT_RESPAWN, ob_default_login_shell, "");
    else
        read_inittab(st);
    rewrite_argv(argv);

    run_actions_of_kind(st, ACT_SYSINIT);
    run_actions_of_kind(st, ACT_WAIT);
    run_actions_of_kind(st, ACT_ONCE);
    main_loop(st);
}
