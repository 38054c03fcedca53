// Jobs, job control, signals and traps (jobs.cpp, jobctl.cpp, traps.cpp,
// back half).  The base half calls deliver_interrupt from release_interrupts
// and reads pending_signal/trap_action for its interrupt checks.
#pragma once

#include <csignal>
#include <cstdio>
#include <sys/types.h>

union ShellNode;

enum : int { spawn_foreground = 0, spawn_background = 1, spawn_detached = 2 };

enum : unsigned char { job_running = 0, job_stopped = 1, job_done = 2 };

struct JobProcess {
    pid_t pid;
    int status; // from wait, -1 while running
    char* cmd; // heap text under job control, else ""
};

struct JobRecord {
    JobProcess first;
    JobProcess* procs;
    int stop_status;
    unsigned short nprocs;
    unsigned char state;
    bool killed_by_sigint;
    bool job_control;
    bool waited;
    bool used;
    bool changed;
    bool heap_procs; // procs is a heap array (two or more processes)
    int prev; // index of the previous job in the list, -1 at the end
};

constexpr int signal_slots = 128;

enum : unsigned char {
    sm_unknown = 0,
    sm_default = 1,
    sm_caught = 2,
    sm_ignored = 3,
    sm_ignored_for_good = 4,
    sm_reset_pending = 5,
};

struct JobState {
    JobRecord* table;
    int table_size;
    int current; // head of the job list, -1 none
    int jobless_children;
    bool job_control;
    int tty_fd;
    pid_t initial_pgrp;
    int stop_warning; // 0, 1 or 2
    // traps and signals
    char* traps[signal_slots]; // nullptr none, "" ignore
    unsigned char sigmode[signal_slots];
    volatile sig_atomic_t received[signal_slots];
    volatile sig_atomic_t pending_signal; // last pending signal number, 0 none
    volatile sig_atomic_t wait_interruptible;
};

extern JobState* shell_jobs;

// Job table (jobs.cpp).
JobRecord* make_job(int nprocs);
pid_t spawn_child(JobRecord* job, ShellNode* tree, int mode);
int await_job(JobRecord* job);
// Reaps until JOB is not running; REPORT is the job whose death is described.
void reap_while_running(JobRecord* job, JobRecord* report);
pid_t wait_one(bool block, JobRecord* job);
int job_status(JobRecord* job);
void free_job(JobRecord* job);
// Moves the job with table index IDX behind the stopped jobs in the list.
void move_behind_stopped(int idx);
int job_number(const JobRecord* job);
JobRecord* find_job(const char* spec, bool need_job_control);
void show_changed_jobs(bool all, int mode);
void show_job(JobRecord* job, int mode, FILE* f);
bool stopped_jobs_check();
const char* status_text(int status, bool signals_only, char* buf, int size);
void free_all_jobs();

// Job control (jobctl.cpp).
void set_job_control(bool on);
void give_terminal(pid_t pgrp);

// Signals and traps (traps.cpp).
void set_signal(int signo);
void ignore_signal_for_good(int signo);
void run_pending_traps();
void deliver_interrupt(); // called by release_interrupts when an interrupt is pending
void clear_traps_in_child();
inline bool exit_trap_set()
{
    return shell_jobs->traps[0] != nullptr;
}
