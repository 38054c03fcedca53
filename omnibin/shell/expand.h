// Word expansion, pattern matching, here-document bodies and arithmetic.
// Implemented in expand.cpp, expand_param.cpp, glob.cpp and arith.cpp (front
// half).  The evaluator expands every word through expand_word; redirection
// targets use xf_tilde | xf_redirect; case patterns use case_match; the
// here-document writer calls expand_here_document; `let` is let_builtin.
#pragma once

#include <cstdint>

#include "nodes.h"

enum : int {
    xf_fields = 1, // split into fields and expand path names
    xf_tilde = 2, // tilde expansion at the start of the word
    xf_assign = 4, // assignment style: tilde after "=" and ":"
    xf_redirect = 8, // a redirection target: quote removal on the single result
    xf_pattern = 16, // marks kept for the matcher
    xf_word_unquoted = 0x80,
    xf_word_quoted = 0x100,
};

// The fields of expanded words, on the scratch stack.
struct ArgItem {
    ArgItem* next;
    char* text;
};
struct ArgList {
    ArgItem* first = nullptr;
    ArgItem** tail = &first;
    int count = 0;
};
void arglist_append(ArgList* list, char* text);
// A NULL-terminated vector of the list's texts on the scratch stack.
char** arglist_vector(const ArgList* list);

// Expands a node_word (or a list of node_word linked through next, one at a
// time: only the given node).  Appends the fields to list; without a list
// the result is left in the string builder (used by here-documents).
void expand_word(ShellNode* word, ArgList* list, int flags);
// Expands every word of a node_word list with the same flags.
void expand_words(ShellNode* words, ArgList* list, int flags);

// Case matching: expands the pattern word (tilde, marks kept for the matcher)
// and matches it against subject with fnmatch(…, 0).
bool case_match(ShellNode* pattern, const char* subject);

// Expands a here-document body (node_word of a node_here_expand) and writes
// it to fd, streaming in pieces.
void expand_here_document(ShellNode* doc, int fd);

// Quote removal.
enum : int {
    rq_copy = 1, // work on a scratch copy instead of in place
    rq_for_matcher = 2, // prepare for fnmatch (escaped characters get a backslash)
    rq_start_unquoted = 4,
};
char* remove_quotes(char* text, int options);

// Arithmetic (32-bit values, as the target's long).
using arith_t = int32_t;
enum : int {
    arith_ok = 0,
    arith_syntax = -1,
    arith_div_zero = -2,
    arith_neg_exponent = -3,
    arith_recursion = -5,
};
// Evaluates expr; the error code (0 ok) and the value in *result.
int arith_evaluate(const char* expr, arith_t* result);
// Checked evaluation: errors raise unwind_error with the messages of the
// arithmetic ("divide by zero", "syntax error: %s", ...).
arith_t arith_checked(const char* expr);
// The `let` builtin.
int let_builtin(int argc, char** argv);
