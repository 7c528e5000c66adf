// The variable store over the process environment table, the start-up reset
// of the protocol variables and the cached clean flag.
#pragma once

// Each program defines its own clean-mode patch slot (MOX_CLEAN_SLOT).
#include "payload_format.h"

char *env_lookup(const char *name, int *slot);
// The variable's value (a copy once the C library owns the table, whose
// changes free its strings), or nullptr.
char *env_get(const char *name);
int env_set(const char *name, const char *value);
void env_unset(const char *name);
void env_init(const char *clean_slot);
// Where the C library must own the table (plat::system_owns_environment):
// the store's variables go into the C library's table, and from now on are
// set through it. The interpreter sets variables through the C library,
// which would drop a table of the store's.
void env_hand_table_to_system();
// Whether a setting's value is on: set, not empty and not "0".
bool env_on(const char *value);
int clean_requested();

// For tests: forget the cached clean flag and table ownership.
void env_reset_state_for_tests();
