#include "env_store.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "payload_format.h"
#include "platform.h"

namespace {

bool env_table_owned = false;
char **given_table = nullptr;  // the C library's, before the store took over
bool system_table = false;     // the C library owns the table again (env_hand_table_to_system)
int clean_flag = -1;

size_t name_length(const char *name) {
    const char *eq = strchr(name, '=');
    return eq ? size_t(eq - name) : strlen(name);
}

int entry_count(char **table) {
    int k = 0;
    while (table[k]) ++k;
    return k;
}

// Makes room for one more entry at the end of the table; returns its slot or -1.
int grow_table() {
    char **&table = plat::environment();
    int k = table ? entry_count(table) : 0;
    char **grown;
    if (!env_table_owned) {
        given_table = table;
        grown = static_cast<char **>(malloc(sizeof(char *) * (k + 2)));
        if (!grown) return -1;
        if (k) memcpy(grown, table, sizeof(char *) * k);
    } else {
        grown = static_cast<char **>(realloc(table, sizeof(char *) * (k + 2)));
        if (!grown) return -1;
    }
    grown[k] = nullptr;
    grown[k + 1] = nullptr;
    table = grown;
    env_table_owned = true;
    return k;
}

void set_through_system(const char *name, const char *value) {
    if constexpr (plat::system_owns_environment) plat::set_system_env(std::string(name, name_length(name)).c_str(), value);
}

}  // namespace

void env_hand_table_to_system() {
    if constexpr (plat::system_owns_environment) {
        if (system_table) return;
        char **ours = plat::environment();
        std::vector<std::string> entries;
        for (int i = 0; ours && ours[i]; ++i) entries.push_back(ours[i]);
        if (env_table_owned) plat::environment() = given_table;
        env_table_owned = false;
        system_table = true;
        std::vector<std::string> given;
        for (int i = 0; plat::environment() && plat::environment()[i]; ++i) given.push_back(plat::environment()[i]);
        for (const std::string &e : given) set_through_system(e.c_str(), nullptr);
        for (const std::string &e : entries) set_through_system(e.c_str(), e.c_str() + name_length(e.c_str()) + 1);
    }
}

char *env_lookup(const char *name, int *slot) {
    char **table = plat::environment();
    if (!name || !table) return nullptr;
    size_t n = name_length(name);
    for (int i = 0; table[i]; ++i) {
        if (plat::env_name_matches(table[i], name, n) && table[i][n] == '=') {
            *slot = i;
            return table[i] + n + 1;
        }
    }
    return nullptr;
}

char *env_get(const char *name) {
    int slot;
    char *value = env_lookup(name, &slot);
    return value && system_table ? strdup(value) : value;
}

int env_set(const char *name, const char *value) {
    if (value[0] == '=') ++value;
    if (system_table) {
        set_through_system(name, value);
        return 0;
    }
    size_t len = strlen(value);
    int slot;
    char *present = env_lookup(name, &slot);
    if (present && strlen(present) >= len) {
        memcpy(present, value, len + 1);
        return 0;
    }
    size_t n = name_length(name);
    char *entry = static_cast<char *>(malloc(n + len + 2));
    if (!entry) return -1;
    if (!present) {
        slot = grow_table();
        if (slot < 0) {
            free(entry);
            return -1;
        }
    }
    memcpy(entry, name, n);
    entry[n] = '=';
    memcpy(entry + n + 1, value, len + 1);
    plat::environment()[slot] = entry;
    return 0;
}

void env_unset(const char *name) {
    if (system_table) {
        set_through_system(name, nullptr);
        return;
    }
    int slot;
    char **table = plat::environment();
    while (env_lookup(name, &slot)) {
        for (int i = slot; table[i]; ++i) table[i] = table[i + 1];
    }
}

bool setting_number(const char *value, long long *number) {
    if (!value) return true;
    const char *end = value + strlen(value);
    while (end > value && end[-1] == ' ') --end;
    long long n = 0;
    for (const char *c = value; c < end; ++c) {
        if (*c < '0' || *c > '9') return false;
        n = n > (LLONG_MAX - 9) / 10 ? LLONG_MAX : n * 10 + (*c - '0');
    }
    if (end > value) *number = n;
    return true;
}

setting setting_of(const char *value) {
    long long number = 0;
    if (!setting_number(value, &number)) return setting::unknown;
    return number ? setting::on : setting::off;
}

std::string unknown_setting(const char *name, const char *value) {
    return std::string(name) + " is \"" + value + "\", which is not a setting: use 1 (on) or 0 (off)";
}

bool setting_on(const char *name) { return setting_of(env_get(name)) == setting::on; }

bool env_given(const char *value) { return value && value[0] && strcmp(value, "0") != 0; }

const char *mode_name(run_mode mode) {
    switch (mode) {
        case run_mode::clean: return "clean";
        case run_mode::preset: return "preset";
        default: return "cache";
    }
}

// A directory of the user's (a non-empty MOX_GLOBAL_TEMP) leaves nothing to
// clean; otherwise MOX_GLOBAL_CLEAN, else the patch slot (the value it sets,
// padding included), decides.
run_settings decode_settings(const char *clean_slot) {
    run_settings decoded;
    decoded.debug = env_get("MOX_GLOBAL_DEBUG");
    const char *temp = env_get("MOX_GLOBAL_TEMP");
    const char *clean_from = "MOX_GLOBAL_CLEAN";
    if (env_given(temp)) {
        decoded.mode = run_mode::preset;
        decoded.dir = temp;
    } else if (const char *clean = env_get(clean_from)) {
        decoded.clean = clean;
    } else if (const char *slot_value = payload::slot_assignment(clean_slot, "CLEAN")) {
        decoded.clean = slot_value;
        clean_from = "the packed file's MOX_CLEAN";
    }
    long long settle;
    const char *settle_text = env_get("MOX_DIGEST_SETTLE_MS");
    if (!setting_number(settle_text, &settle))
        decoded.error = std::string("MOX_DIGEST_SETTLE_MS is \"") + settle_text + "\", which is not a number of milliseconds";
    if (setting_of(decoded.debug) == setting::unknown) decoded.error = unknown_setting("MOX_GLOBAL_DEBUG", decoded.debug);
    if (setting_of(decoded.clean) == setting::unknown) decoded.error = unknown_setting(clean_from, decoded.clean);
    if (setting_of(decoded.clean) == setting::on) decoded.mode = run_mode::clean;
    return decoded;
}

run_settings env_init(const char *clean_slot) {
    static const char *const reset[] = {"MOX_INITIALIZED", "MOX_SPAWNED", "MOX_TEMP",
                                        "MOX_CLEAN",       "MOX_DEBUG",   "MOX_CACHE",
                                        "MOX_PROGNAME",    "MOX_ARGC",    "MOX_ARGV_0",
                                        "MOX_RELEASE_FD",  "MOX_AS_PERL"};
    for (const char *name : reset) env_unset(name);
    const run_settings decoded = decode_settings(clean_slot);
    if (!decoded.error.empty()) return decoded;
    if (decoded.debug) env_set("MOX_DEBUG", decoded.debug);
    if (decoded.dir) env_set("MOX_TEMP", decoded.dir);
    if (decoded.clean) env_set("MOX_CLEAN", decoded.clean);
    env_set("MOX_INITIALIZED", "1");
    return decoded;
}

int clean_requested() {
    if (clean_flag == 0 || clean_flag == 1) return clean_flag;
    clean_flag = setting_on("MOX_CLEAN") ? 1 : 0;
    return clean_flag;
}

void env_reset_state_for_tests() {
    clean_flag = -1;
    env_table_owned = false;
}
