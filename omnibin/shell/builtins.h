// The builtin table (38 entries sorted by name, the first byte of each name a
// flag digit) and the builtins' option scanner (builtins.cpp and the
// builtin_*.cpp groups, back half).  The parser calls find_builtin to tell
// special builtins from function names.
#pragma once

enum : int {
    bf_special = 1,
    bf_regular = 2,
    bf_assign = 4, // arguments that look like assignments expand like assignments
};

struct BuiltinEntry {
    const char* name; // flag digit, then the name
    int (*main)(int argc, char** argv);
};

constexpr int builtin_count = 38;
extern const BuiltinEntry builtin_table[builtin_count];
extern const BuiltinEntry nameless_builtin; // a command without words

const BuiltinEntry* find_builtin(const char* name);
inline int builtin_flags(const BuiltinEntry* b)
{
    return b->name[0] - '0';
}
inline const char* builtin_name(const BuiltinEntry* b)
{
    return b->name + 1;
}

// Option scanner state, reset by the builtin invocation.
struct OptionScan {
    char** argptr; // next argument
    char* optptr; // pending option letters, or nullptr
    char* optarg; // the argument of the last option that takes one
};
extern OptionScan builtin_scan;
int next_builtin_option(const char* optstring); // letter, or 0 at the end
inline char** builtin_args()
{
    return builtin_scan.argptr;
}

// Describes a command for type and command -v/-V: verbose or brief.
int describe_command(const char* name, bool verbose, const char* path);
