// init's records and the pieces shared by its files: the action table, the
// messages, starting processes and stopping the system.
#pragma once

#include <csignal>
#include <cstdint>
#include <sys/types.h>

// Action kinds, one bit each; the keywords are the third inittab field.
enum : uint8_t {
    ACT_SYSINIT = 1,
    ACT_RESPAWN = 2,
    ACT_ASKFIRST = 4,
    ACT_WAIT = 8,
    ACT_ONCE = 16,
    ACT_CTRLALTDEL = 32,
    ACT_SHUTDOWN = 64,
    ACT_RESTART = 128,
};

constexpr int INIT_TERMINAL_SIZE = 32;
constexpr int INIT_COMMAND_MAX = 255;

struct init_action {
    init_action* next;
    pid_t pid; // 0 when not running
    uint8_t action;
    char terminal[INIT_TERMINAL_SIZE]; // "" is init's own console
    char command[INIT_COMMAND_MAX + 1];
};

// Signals init handles; the handlers only set their bit in
// InitState::pending, the loops act on them.
enum : unsigned {
    SIGBIT_HUP = 1 << 0,
    SIGBIT_QUIT = 1 << 1,
    SIGBIT_USR1 = 1 << 2,
    SIGBIT_USR2 = 1 << 3,
    SIGBIT_TERM = 1 << 4,
    SIGBIT_INT = 1 << 5,
    SIGBIT_TSTP = 1 << 6,
    SIGBIT_CONT = 1 << 7,
    SIGBIT_CHLD = 1 << 8,
};

struct InitState {
    init_action* actions = nullptr; // in inittab order
    const char* log_device_path = "/dev/tty5"; // null: the log is standard error
    int log_fd = -1;
    const char* inittab_path = "/etc/inittab";
    bool main_loop = false; // SIGHUP reloads from then on (else it restarts)
    bool stopping = false; // a stop sequence has begun
    bool in_ctrlaltdel = false;
    sigset_t handled; // the signals above, blocked outside the waits
    sigset_t wait_mask; // the mask while waiting: all of them deliverable
};

// Message destinations.
enum : unsigned { MSG_LOG = 1, MSG_CONSOLE = 2 };
// "\r" TEXT "\n" (at most 125 characters of text) to the log device, the
// console (standard error) or both; the log device opens on first use.
void init_message(InitState* st, unsigned where, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The table.
void add_init_action(InitState* st, uint8_t kind, const char* command, const char* terminal);
void read_inittab(InitState* st);
void delete_init_action(InitState* st, init_action* a);
void free_init_actions(InitState* st);
// One inittab line (no newline): true and the fields, or false for a bad one.
bool parse_inittab_line(
    char* line, uint8_t* kind, const char** command, char (&terminal)[INIT_TERMINAL_SIZE]);

// The console: TERM and where the log goes, by whether it is a serial port.
void apply_console_kind(InitState* st, bool serial);
void set_console_modes();
