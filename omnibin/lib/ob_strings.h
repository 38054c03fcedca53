// String and path helpers and the singly linked list.
#pragma once

#include <cstddef>

// Declares helpers for NUL-terminated text, and a list that callers hold by its head pointer,
// passed by address so that adding or popping can change the head.
const char* itoa(int n);
char* concat_path_file(const char* path, const char* name);
char* concat_subpath_file(const char* path, const char* name);
char* last_char_is(const char* s, int c);
const char* ob_basename(const char* path);
char* ob_get_last_path_component_nostrip(const char* path);
char* ob_get_last_path_component_strip(char* path);
char* ob_simplify_path(const char* path);
char* safe_strncpy(char* dst, const char* src, size_t size);
char* skip_whitespace(const char* s);
char* skip_non_whitespace(const char* s);
char* str_tolower(char* s);
int index_in_strings(const char* list, const char* key);
char ob_process_escape_sequence(const char** cursor);

struct llist_t {
    char* data;
    llist_t* link;
};
// Takes any object pointer, but the node keeps it as char*, so other types need a cast back.
void llist_add_to_end(llist_t** list, void* data);
void* llist_pop(llist_t** list);
