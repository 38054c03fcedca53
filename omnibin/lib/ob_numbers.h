// Number parsers with failure exits and their errno-style forms.
#pragma once

#include <cstdint>

// All follow the 32-bit target's rules on every host.
uint32_t xatoul(const char* s);
uint32_t xatoul_range(const char* s, uint32_t lower, uint32_t upper);
uint16_t xatou16(const char* s);
int32_t xatoi_u(const char* s);
int32_t xstrtol_range(const char* s, int base, int32_t lower, int32_t upper);
// errno-style: 0 when the text is a plain number; ERANGE or EINVAL otherwise.
uint32_t ob_strtoul(const char* s, char** end, int base);
int32_t ob_strtol(const char* s, char** end, int base);
