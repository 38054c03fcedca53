// Signal names and numbers, from the platform's signal table.
#pragma once

int get_signum(const char* name);
const char* get_signame(int number);
void print_signames();
