// Process table scan: walks /proc one process per call, plus the helpers that
// find processes by name, render a command line and name user ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <sys/types.h>

// The scan cursor and the current process's data.  Everything after argv0 is
// cleared before each process is read, so fields not asked for read as zero.
struct proc_status {
    DIR* dir; // the open /proc directory
    int8_t page_shift; // log2(page size) - 10: pages to kilobytes
    char* argv0; // first argument from cmdline (null for kernel threads)
    unsigned vsize; // virtual size, kilobytes
    unsigned rss; // resident set, kilobytes
    unsigned stime; // system time, clock ticks
    unsigned utime; // user time, clock ticks
    int pid;
    int ppid, pgrp, session;
    int uid, gid; // owner of /proc/PID
    int tty_major, tty_minor;
    char state[4]; // letter, 'W' or ' ', '<' 'N' or ' ', NUL
    char comm[16]; // command name, at most 15 characters
};

// Scan flags.  Any bit of PSSCAN_STAT reads /proc/PID/stat.
enum : unsigned {
    PSSCAN_PID = 0x01,
    PSSCAN_PPID = 0x02,
    PSSCAN_PGID = 0x04,
    PSSCAN_SID = 0x08,
    PSSCAN_UIDGID = 0x10,
    PSSCAN_COMM = 0x20,
    PSSCAN_ARGV0 = 0x80,
    PSSCAN_STATE = 0x200,
    PSSCAN_VSZ = 0x400,
    PSSCAN_RSS = 0x800,
    PSSCAN_STIME = 0x1000,
    PSSCAN_UTIME = 0x2000,
    PSSCAN_TTY = 0x4000,
    PSSCAN_STAT = 0x7E2E,
};

// Returns the record filled for the next process, or null when /proc is
// exhausted (the record is then freed).  Pass null to start a scan.  An
// unreadable /proc takes the failure exit.
proc_status* procps_scan(proc_status* sp, unsigned flags);
// Ends a scan early: closes the directory and frees the record (null is fine).
void procps_scan_free(proc_status* sp);

// Frees an unfinished scan when it goes out of scope.
struct procps_scan_guard {
    proc_status* sp = nullptr;
    procps_scan_guard() = default;
    procps_scan_guard(const procps_scan_guard&) = delete;
    procps_scan_guard& operator=(const procps_scan_guard&) = delete;
    ~procps_scan_guard() { procps_scan_free(sp); }
    bool next(unsigned flags) { return (sp = procps_scan(sp, flags)) != nullptr; }
};

// Parses the text of a /proc/PID/stat file (NUL-terminated, changed in place)
// into comm, state, ids, terminal, times and sizes.  False when the line has
// no "(name)" part; the fields read up to a short line's end are kept.
bool procps_parse_stat(proc_status* sp, char* text);

// New zero-terminated array (xmalloc'd) of the ids of all processes named
// NAME, in directory order.  The caller frees it.
pid_t* find_pid_by_name(const char* name);
// Reverses a zero-terminated id array in place; returns it.
pid_t* pidlist_reverse(pid_t* pids);

// The command line of process PID as one text in BUF (BUFSIZE bytes, room for
// the NUL included): arguments joined by blanks, control characters blanked.
// When there is no command line, "[COMM]".  Returns BUF.
char* read_cmdline(char* buf, size_t bufsize, int pid, const char* comm);
// Replaces control characters (below 32, and C1 controls whether raw or
// UTF-8 encoded) by blanks in the LEN bytes at S.
void procps_blank_controls(char* s, size_t len);

// The user's (group's) name, at most 11 characters, or the id in decimal;
// remembered until clear_username_cache.
const char* get_cached_username(uid_t uid);
const char* get_cached_groupname(gid_t gid);
void clear_username_cache();
