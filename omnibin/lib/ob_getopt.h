// The option parser: one bit per option letter, and the relation language
// in opt_complementary.
#pragma once

#include <cstdint>

extern uint32_t option_mask32;
extern const char* opt_complementary;
uint32_t getopt32(char** argv, const char* optstring, ...);
