// Helpers of the process tools that are worth testing on their own.
#pragma once

#include <cstdint>

// Fixed-point percentages of top.  A scale holds factor = num * 2^shift / den,
// with the shift lowered by 2 (and the factor divided by 4) while the factor
// is 512 or more; the shift starts at 21 and stays at least 1.
struct top_scale {
    uint64_t factor;
    int shift;
};
top_scale top_make_scale(uint64_t num, uint64_t den);
// (value * factor + half) >> shift: the rounded percentage.
unsigned top_apply_scale(uint64_t value, top_scale s);
// %MEM: value is a virtual size in kB, num 100, den the total memory in kB.
top_scale top_mem_scale(uint64_t total_kb);
// %CPU: a process's share of the busy time, from the tick delta of the
// process, so that the shares of all processes add up to the busy fraction:
// num = 100 * busy delta, den = max(sum of process deltas, busy delta) *
// total delta (each at least 1).
top_scale top_cpu_scale(uint64_t busy_delta, uint64_t total_delta, uint64_t sum_deltas);
