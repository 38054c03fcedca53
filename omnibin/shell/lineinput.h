// The line reader of the interactive shell: the plain (non-terminal) form
// of the line editor's interface, with the same names and results.
#pragma once

struct line_input_t {
    int flags;
    const char* path_lookup;
};

line_input_t* new_line_input_t(int flags);
// Prints the prompt, reads one line into buf (at most size - 1 bytes):
// its length, 0 when the read was interrupted, -1 at the end of input.
int read_line_input(const char* prompt, char* buf, int size, line_input_t* state);
