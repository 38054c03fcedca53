// Pieces shared by the expander's sources: pattern preparation, matching,
// path name expansion and trimming.
#pragma once

#include "expand.h"

// A heap copy of a marks-kept text prepared for fnmatch: marks removed,
// quoted characters behind a backslash.  start_outside: the text belongs to
// a quoted reference, so only characters inside its own quotes are quoted.
char* prepare_for_matcher(const char* text, bool start_outside);
bool fnmatch_prepared(const char* pattern, const char* subject);
// Path name expansion of one marks-kept field into list (quote removal when
// nothing matches or there is nothing to expand).
void expand_pathname(char* field, ArgList* list);
