// Checked wrappers: allocation, descriptors and files that succeed or end
// through the failure exit, their _or_warn forms, line readers, and small
// system helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>

#include "ob_messages.h"

// Declares a layer over the C library's memory, file, descriptor and device calls, so that callers
// need no failure test where a wrapper ends through the failure exit of ob_messages.h. The process
// scan in procps.cpp works this way: it takes memory from xmalloc and xzalloc without a null test
// and gives it back with plain free.
void* xmalloc(size_t size);
// cached_name and procps_scan rely on the zeroed bytes: null links, zero counts and a null argv0
// need no setup.
void* xzalloc(size_t size);
// The block may move, so callers must replace their old pointer with the result, as
// find_pid_by_name does.
void* xrealloc(void* p, size_t size);
void* malloc_or_warn(size_t size);
char* xstrdup(const char* s);
char* xstrndup(const char* s, int n);
char* xasprintf(const char* fmt, ...) OB_PRINTF(1, 2);

ssize_t safe_read(int fd, void* buf, size_t n);
ssize_t safe_write(int fd, const void* buf, size_t n);
ssize_t full_write(int fd, const void* buf, size_t n);
ssize_t read_fully(int fd, void* buf, size_t n);
void xwrite(int fd, const void* buf, size_t n);
ssize_t open_read_close(const char* path, void* buf, size_t n);
char* xmalloc_open_read_close(const char* path, size_t* size_inout);
int xopen(const char* path, int flags);
int xopen_mode(const char* path, int flags, int mode);
int open_or_warn(const char* path, int flags);
int open3_or_warn(const char* path, int flags, int mode);
FILE* xfopen(const char* path, const char* mode);
FILE* fopen_or_warn(const char* path, const char* mode);
void xstat(const char* path, struct stat* buf);
off_t xlseek(int fd, off_t offset, int whence);
void xchdir(const char* path);
void xsetuid(uid_t uid);
void xsetgid(gid_t gid);
int ob_xioctl(int fd, unsigned long request, void* arg, const char* name);
int ob_ioctl_or_warn(int fd, unsigned long request, void* arg, const char* name);
// OB_PRINTF(4, 5) has the compiler check fmt, the fourth parameter, against the arguments from the
// fifth on.
int ioctl_or_perror_and_die(int fd, unsigned long request, void* arg, const char* fmt, ...)
    OB_PRINTF(4, 5);
void close_on_exec_on(int fd);
int device_open(const char* path, int mode);
off_t ob_copyfd_eof(int from, int to);
void xprint_and_close_file(FILE* f);
char* xmalloc_readlink(const char* path);
char* xmalloc_readlink_or_warn(const char* path);
char* xrealloc_getcwd_or_warn(char* buf);
bool is_directory(const char* path, bool follow_links, struct stat* statbuf);

char* ob_get_chunk_from_file(FILE* f, int* end);
char* xmalloc_fgets(FILE* f);
char* xmalloc_getline(FILE* f);

int get_terminal_width_height(int fd, int* width, int* height);
uint64_t monotonic_us();
uint64_t ob_makedev(unsigned major, unsigned minor);
uint32_t* crc32_filltable(uint32_t* table, bool msb_first);
