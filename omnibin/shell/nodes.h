// Command trees, the parsed word encoding, the parser's entry and the
// renderer.  Implemented in lexer.cpp, parser.cpp and render.cpp (front
// half).  The evaluator walks these trees; the expander reads the encoded
// word texts; the job code renders them.
#pragma once

#include <cstddef>

// ---------------------------------------------------------------------------
// Parsed word encoding: quoting and substitutions are marked by these bytes.
constexpr char mark_escape = '\x81'; // next byte is literal
constexpr char mark_var = '\x82'; // subtype byte, name, '=', [word], mark_var_end
constexpr char mark_var_end = '\x83'; // end of a parameter form's word
constexpr char mark_cmdsub = '\x84'; // command substitution (unquoted)
constexpr char mark_cmdsub_quoted = '\x85'; // inside double quotes or arithmetic
constexpr char mark_arith = '\x86'; // then '"' (inside double quotes) or ' '
constexpr char mark_arith_end = '\x87';
constexpr char mark_quote = '\x88'; // an opening or closing quote stood here

inline bool is_mark_byte(int c)
{
    unsigned u = static_cast<unsigned char>(c);
    return u >= 0x81 && u <= 0x88;
}

// Subtype byte of mark_var.
enum : int {
    vs_mask = 0x0f,
    vs_plain = 1,
    vs_minus = 2, // ${x-w}
    vs_plus = 3, // ${x+w}
    vs_question = 4, // ${x?w}
    vs_assign = 5, // ${x=w}
    vs_trim_r = 6, // ${x%w}
    vs_trim_r_max = 7, // ${x%%w}
    vs_trim_l = 8, // ${x#w}
    vs_trim_l_max = 9, // ${x##w}
    vs_length = 10, // ${#x}
    vs_colon = 0x10,
    vs_quoted = 0x80,
};

// ---------------------------------------------------------------------------
// Tree nodes.
enum NodeKind : int {
    node_simple = 0,
    node_pipeline = 1,
    node_redirected = 2,
    node_background = 3,
    node_subshell = 4,
    node_and = 5,
    node_or = 6,
    node_sequence = 7,
    node_if = 8,
    node_while = 9,
    node_until = 10,
    node_for = 11,
    node_case = 12,
    node_case_item = 13,
    node_function_def = 14,
    node_word = 15,
    node_to_file = 16,
    node_clobber = 17,
    node_from_file = 18,
    node_read_write = 19,
    node_append = 20,
    node_dup_out = 21,
    node_dup_in = 22,
    node_here_literal = 23,
    node_here_expand = 24,
    node_not = 25,
    node_kind_count = 26,
};

union ShellNode;

// The parsed command-substitution trees of a word, in marker order.
struct CommandList {
    CommandList* next;
    ShellNode* tree; // nullptr for an empty substitution
};

struct NodeSimple { // node_simple
    int kind;
    ShellNode* assigns; // node_word list
    ShellNode* args; // node_word list
    ShellNode* redirs; // redirection list
};
struct NodePipeline { // node_pipeline
    int kind;
    bool background;
    CommandList* members; // two or more
};
struct NodeRedirected { // node_redirected, node_background, node_subshell
    int kind;
    ShellNode* command;
    ShellNode* redirs; // may be nullptr
};
struct NodeBinary { // node_and, node_or, node_sequence, node_while, node_until
    int kind;
    ShellNode* left; // condition for the loops
    ShellNode* right; // body for the loops
};
struct NodeIf { // node_if
    int kind;
    ShellNode* cond;
    ShellNode* then_part;
    ShellNode* else_part; // node_if for elif, a list, or nullptr
};
struct NodeFor { // node_for
    int kind;
    ShellNode* words; // node_word list; nullptr without "in" (the positional parameters)
    ShellNode* body;
    char* var;
};
struct NodeCase { // node_case
    int kind;
    ShellNode* subject; // node_word
    ShellNode* items; // first node_case_item
};
struct NodeCaseItem { // node_case_item
    int kind;
    ShellNode* next;
    ShellNode* patterns; // node_word list
    ShellNode* body; // may be nullptr
};
struct NodeFunction { // node_function_def
    int kind;
    ShellNode* body;
    char* name;
};
struct NodeWord { // node_word
    int kind;
    ShellNode* next;
    char* text; // parsed word encoding, NUL-terminated
    CommandList* subs;
};
// Every redirection starts with kind, next, fd.
struct NodeRedir {
    int kind;
    ShellNode* next;
    int fd;
};
struct NodeFile { // node_to_file .. node_append
    int kind;
    ShellNode* next;
    int fd;
    ShellNode* target; // node_word
    char* expanded; // filled at run time
};
struct NodeDup { // node_dup_out, node_dup_in
    int kind;
    ShellNode* next;
    int fd;
    int target_fd; // 0..9, -1 close, or -2 when target is a word
    ShellNode* target; // node_word when the target was neither a digit nor "-"
};
struct NodeHere { // node_here_literal, node_here_expand
    int kind;
    ShellNode* next;
    int fd;
    ShellNode* doc; // node_word (nullptr until the body has been read)
};
struct NodeNot { // node_not
    int kind;
    ShellNode* command;
};

// A node is reached through the member of its kind; every record starts
// with the kind.
union ShellNode {
    int kind;
    NodeSimple simple;
    NodePipeline pipeline;
    NodeRedirected redirected;
    NodeBinary binary;
    NodeIf if_;
    NodeFor for_;
    NodeCase case_;
    NodeCaseItem case_item;
    NodeFunction function;
    NodeWord word;
    NodeRedir redir;
    NodeFile file;
    NodeDup dup;
    NodeHere here;
    NodeNot not_;
};

inline bool is_redirection_kind(int k)
{
    return k >= node_to_file && k <= node_here_expand;
}

// Each node is allocated with the size of its kind's record, not of the
// union: copy a node with node_size(kind) bytes.
size_t node_size(int kind);

// ---------------------------------------------------------------------------
// Parser.
extern ShellNode end_of_input_node;
inline ShellNode* const end_of_input_tree = &end_of_input_node;

// Parses one command line from the current input source into scratch
// memory: a tree, nullptr for an empty line, or end_of_input_tree.
// Syntax errors raise unwind_error.  interactive != 0: prompts are wanted.
ShellNode* parse_command_line(int interactive);
// After an exception: clears the push-back flag and the check bits and
// forgets pending here-documents.
void parser_reset();
// Line on which the current token started (for "line %d: ").
int parser_token_line();
// The command line just returned was the last of its input: the parser met
// the end of input, or only blanks and newlines are left in a string source.
bool parser_reached_end();

// Reserved words: the token number (13..28) or -1.
int reserved_word_lookup(const char* word);
// A letter or "_", then letters, digits and "_" (the whole text).
bool is_valid_name(const char* s);
// Length of the valid name at the start of s (0 when none).
size_t valid_name_length(const char* s);
// A valid name immediately followed by "=".
bool is_assignment(const char* s);

// The command text of a tree (job listings): a heap copy.
char* render_command(ShellNode* tree);

// Provided by the builtins module: a special builtin (flag bit 1).
bool is_special_builtin(const char* name);
