// The line editor: reads one command line from a terminal with in-place
// editing, a short history and completion of command and file names; a plain
// line read when descriptor 0 is not a terminal or its echo is off.
// The interactive shell is its user: it makes one line_input_t with
// new_line_input_t(LI_HISTORY | LI_COMPLETION | LI_PATH_LOOKUP) for its whole
// life, sets path_lookup before each call and calls read_line_input.
#pragma once

// Flags of line_input_t.
enum : int {
    LI_HISTORY = 0x1, // keep a history of the lines entered
    LI_COMPLETION = 0x4, // Tab completes command and file names
    LI_PATH_LOOKUP = 0x20, // command names from path_lookup instead of "PATH"
};

constexpr int LI_MAX_HISTORY = 15;

struct line_input_t {
    int flags;
    const char* path_lookup; // colon-separated directories for command names
    int cnt_history; // lines saved, 0..LI_MAX_HISTORY
    int cur_history; // the line shown while browsing
    // saved lines, oldest first; slot cnt_history holds the line being
    // edited while browsing
    char* history[LI_MAX_HISTORY + 1];
};

// A new zeroed record with these flags (ends the process when memory is out).
line_input_t* new_line_input_t(int flags);
// Frees the record and its history.
void free_line_input_t(line_input_t* st);

// Prints the prompt and reads one line into buf (size bytes).  Returns the
// number of characters stored including the final "\n" when the line was
// ended with Enter; 0 after Ctrl-C (buf is empty); -1 at the end of input
// (errno 0) or on a read error.  With a null st there is no history and no
// completion.  A line holds at most min(1022, size - 2) characters.
int read_line_input(const char* prompt, char* buf, int size, line_input_t* st);
