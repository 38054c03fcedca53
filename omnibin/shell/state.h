// The back half's state records, allocated together by sh_main and reached
// through these pointers (one per concern, so each module includes only the
// header it uses).
#pragma once

#include "eval.h"
#include "exec.h"
#include "jobs.h"
#include "nodes.h"
#include "vars.h"

#include <ctime>

struct StartState {
    int stage; // 0 init, 1 /etc/profile, 2 .profile, 3 ENV, 4 command/loop
    bool login;
    const char* command; // of "-c", or nullptr
    int shell_level; // 0 in the main shell, raised in forked children
    int last_interactive;
    bool banner_shown;
    bool mail_changed;
    time_t mail_times[10];
    char* logical_dir; // heap; the empty text when unknown
    char* physical_dir; // heap, or nullptr until needed
};

extern StartState* shell_start;

// Allocates every record (zero-filled); called once by sh_main.
void shell_state_init();
// Exit path: runs the EXIT trap, switches job control off, _exit()s.
[[noreturn]] void leave_shell();
// The interactive setting changed (called by apply_option_changes).
void interactive_setting_changed();
