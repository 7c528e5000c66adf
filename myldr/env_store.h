// The variable store over the process environment table, the start-up reset
// of the protocol variables and the cached clean flag.
#pragma once

// The 33-byte patch slot: "__ENV_MOX_CLEAN__" and 15 spaces, which packing
// mode may fill with "MOX_CLEAN=<value>". Each program defines its own.
constexpr int clean_slot_size = 33;

char *env_lookup(const char *name, int *slot);
char *env_get(const char *name);
int env_set(const char *name, const char *value);
void env_unset(const char *name);
void env_init(const char *clean_slot);
int clean_requested();

// For tests: forget the cached clean flag and table ownership.
void env_reset_state_for_tests();
