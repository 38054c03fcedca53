// The parser's state record, shared by the token scanner, the grammar and
// the input layer (which sets the alias check and clears the prompt flag).
#pragma once

#include "nodes.h"

enum : int {
    kw_check_alias = 1,
    kw_check_keyword = 2,
    kw_skip_newlines = 4,
    kw_all = 7,
};

// Token numbers (index into the name table).
enum Token : int {
    t_eof,
    t_newline,
    t_redir,
    t_word,
    t_semi,
    t_background,
    t_and,
    t_or,
    t_pipe,
    t_lparen,
    t_rparen,
    t_endcase,
    t_backquote,
    t_not, // first reserved word
    t_case,
    t_do,
    t_done,
    t_elif,
    t_else,
    t_esac,
    t_fi,
    t_for,
    t_if,
    t_in,
    t_then,
    t_until,
    t_while,
    t_begin,
    t_end,
    t_count
};

struct HereDocPending {
    HereDocPending* next;
    NodeHere* node;
    char* delim;
    bool strip_tabs;
};

struct ParserState {
    int last_token;
    bool pushback;
    int check; // kw_* bits for the next read
    char* word_text; // text of the last word
    CommandList* word_subs;
    bool quoted; // the last word contained quoting
    ShellNode* redir; // the redirection node just built
    HereDocPending* heredoc; // pending record of the last "<<"
    HereDocPending* heredoc_list; // bodies still to be read, in order
    bool in_backquote;
    bool prompts_wanted;
    bool prompt_due;
    int token_line;
    int depth; // nesting of lists and substitutions being parsed
};

extern ParserState shell_parser;

// The scanner (lexer.cpp).
int scan_token();
void read_heredoc_bodies();
[[noreturn]] void syntax_error(const char* text);
[[noreturn]] void unexpected_token(int expected);

// The grammar (parser.cpp), used for command substitutions.
ShellNode* parse_list(int mode);
// Guards the parser's recursion against very deep nesting.
struct DepthGuard {
    DepthGuard();
    ~DepthGuard() { --shell_parser.depth; }
};
