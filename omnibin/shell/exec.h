// Command lookup with the hash table, execution of external commands, and
// redirections with their save records (lookup.cpp, exec.cpp, redir.cpp,
// back half).
#pragma once

union ShellNode;
struct FunctionBody;
struct BuiltinEntry;

enum : int { ck_unknown = -1, ck_external = 0, ck_function = 1, ck_builtin = 2 };

enum : int {
    la_report = 1, // print "not found"
    la_stat_slash = 2, // check names containing "/" with stat
    la_skip_functions = 4,
    la_other_path = 8, // the path is not the value of PATH
    la_path_builtin = 0x20,
};

struct CommandResult {
    int kind;
    union {
        int index;
        FunctionBody* func;
        const BuiltinEntry* builtin;
    } u;
};

struct HashedCommand {
    HashedCommand* link;
    union {
        int index;
        FunctionBody* func;
        const BuiltinEntry* builtin;
    } u;
    short kind;
    bool rehash;
    char name[1];
};

constexpr int hash_chain_count = 31;

struct RedirectSave {
    RedirectSave* link;
    short fds[10]; // -2 untouched, -3 closed, else the saved copy (>= 10)
    int saved_null_count;
};

struct ExecState {
    HashedCommand* chains[hash_chain_count];
    int builtin_location; // index of the first %builtin PATH entry, -1 none
    RedirectSave* redirects;
    int null_redirects;
};

extern ExecState* shell_exec;

void locate_command(const char* name, CommandResult* result, int action, const char* path);
void path_changed(const char* new_value);
void hash_after_cd();
void hash_delete(const char* name);
void hash_delete_externals();
void hash_list();
HashedCommand* hash_find(const char* name, HashedCommand*** prev_out = nullptr);
HashedCommand* hash_add(const char* name);
// Iterates PATH entries: returns the next entry start, copies "dir/name" to
// the scratch stack in *full (name alone for an empty entry); *opt points at
// the text after "%" or nullptr.
const char* path_next(const char* path, const char* name, char** full, const char** opt);

[[noreturn]] void exec_command(char** argv, const char* path, int index);

// Redirections.
enum : int { rf_push = 1, rf_error_fd = 2 };
void expand_redirections(ShellNode* list);
void apply_redirections(ShellNode* list, int flags);
// Expands (when EXPAND) and applies; an error gives 2 instead of unwinding.
int apply_redirections_safely(ShellNode* list, int flags, bool expand = false);
void pop_redirect(bool drop);
void pop_all_redirects(bool drop);
