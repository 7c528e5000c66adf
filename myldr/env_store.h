// The variable store over the process environment table, the settings'
// decoder, the start-up reset of the protocol variables and the cached
// clean flag.
#pragma once

#include <string>

// Each program defines its own clean-mode patch slot (MOX_CLEAN_SLOT).
#include "payload_format.h"

char *env_lookup(const char *name, int *slot);
// The variable's value (a copy once the C library owns the table, whose
// changes free its strings), or nullptr.
char *env_get(const char *name);
int env_set(const char *name, const char *value);
void env_unset(const char *name);

// A setting (MOX_CLEAN, MOX_DEBUG ...) is a decimal number: on when it is
// not zero; off when it is zero, empty or unset. Spaces behind it (a patch
// slot's padding) are ignored; any other value is unknown and refused.
enum class setting { off, on, unknown };
setting setting_of(const char *value);
// A setting's value as a number: true with *number set when it is one
// (unset or empty leaves *number alone); false when it is unknown.
bool setting_number(const char *value, long long *number);
// The refusal of name's unknown value.
std::string unknown_setting(const char *name, const char *value);
// Whether the named variable's setting is on (an unknown value is not).
bool setting_on(const char *name);
// Whether a variable that holds a text (a path, a name) is given: set, not
// empty and not "0".
bool env_given(const char *value);

// How the private directory is used: named by the file's digest and kept
// (cache), made for this process and removed at its end (clean), or the
// user's own directory, used as it is and kept (preset).
enum class run_mode { cache, clean, preset };
const char *mode_name(run_mode mode);
// The user's overrides and the packing's patch slot, decoded: the mode and
// what the protocol variables get (nullptr: absent), or the refusal.
struct run_settings {
    run_mode mode = run_mode::cache;
    const char *dir = nullptr;
    const char *clean = nullptr;
    const char *debug = nullptr;
    std::string error;
};
run_settings decode_settings(const char *clean_slot);
// Resets the protocol variables and applies the decoded settings, which it
// returns; where a value is refused (error) the variables are left reset.
run_settings env_init(const char *clean_slot);
// Where the C library must own the table (plat::system_owns_environment):
// the store's variables go into the C library's table, and from now on are
// set through it. The interpreter sets variables through the C library,
// which would drop a table of the store's.
void env_hand_table_to_system();
int clean_requested();

// For tests: forget the cached clean flag and table ownership.
void env_reset_state_for_tests();
