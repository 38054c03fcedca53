// Pieces of the line editor shared by its files (and its unit tests): the
// completion word, the candidates, quoting, and the history store.
#pragma once

#include <cstddef>

struct line_input_t;

enum le_kind { LE_COMMAND, LE_DIRECTORY, LE_FILE };

// Longest line completion may make (the buffer of the shell is 4096 bytes).
constexpr int LE_COMPLETION_MAX = 1023;

struct le_word {
    le_kind kind;
    int start; // where the word begins in the line (it ends at the cursor)
    char text[LE_COMPLETION_MAX + 1]; // the word, quoting removed
};

// Isolates the word before the cursor in line[0, cursor).
void le_find_word(const char* line, int cursor, le_word* w);

struct le_candidates {
    char** items;
    int count;
    int cap;
};

// The sorted, distinct candidates for the word; path is the colon-separated
// list of directories for command names.
void le_collect(const le_word& w, const char* path, le_candidates* c);
void le_free_candidates(le_candidates* c);

// The text with a backslash before each character that the shell would read
// otherwise; a heap copy.
char* le_quote(const char* text);

// Saves a line that ended with Enter (not empty) as the newest; the oldest
// goes when LI_MAX_HISTORY are saved.
void le_history_store(line_input_t* st, const char* line);
