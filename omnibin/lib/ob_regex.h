// regcomp with the failure exit.
#pragma once

#include <regex.h>

void xregcomp(regex_t* re, const char* pattern, int flags);
