// The frame's interface to the applets: usage-text markers, the frame's
// globals, the applet table lookup, the usage path and its bzip2 decoder.
#pragma once

// Each applet's usage text stands beside its entry; the build gathers them into
// one compressed stream in table order.  These expand to nothing in C++.
#define OB_USAGE(name, text)
#define OB_USAGE_ALIAS(name, same_as)
#define OB_NO_USAGE(name)

extern const char ob_banner[];
extern const char ob_omnibin_exec_path[];
// The running applet's scratch area (4097 bytes, zeroed at start).
extern char ob_common_bufsiz1[4097];
extern void* ptr_to_globals;

// Applet table lookup (binary search, exact); index 0..45 or -1.
int applet_lookup(const char* name);
[[noreturn]] void ob_show_usage();
char* unpack_usage_texts();
// For an applet that this build leaves out: "<name>: not built yet", status 1.
int ob_not_built();

// bzip2 decoder used by the usage path (fd must be -1: memory input).
struct bunzip_data;
int start_bunzip(bunzip_data** bdp, int in_fd, const unsigned char* inbuf, int len);
int read_bunzip(bunzip_data* bd, char* outbuf, int len);
void dealloc_bunzip(bunzip_data* bd);
