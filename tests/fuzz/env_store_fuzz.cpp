// libFuzzer target: random sequences of operations on the variable store,
// checked against what a set or unset promises.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "env_store.h"
#include "platform.h"

namespace {

struct Input {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    bool done() const { return pos >= size; }
    // A text of up to max bytes without NUL (and without "=" for names).
    std::string text(size_t max, bool name) {
        std::string s;
        size_t n = byte() % (max + 1);
        for (size_t i = 0; i < n && !done(); ++i) {
            char c = char(byte());
            if (c == 0 || (name && c == '=')) c = 'M';
            s += c;
        }
        if (name && s.empty()) s = "MOX_TEMP";
        return s;
    }
};

const char *const seed_table[] = {"PATH=/bin", "MOX_TEMP=/tmp/x", "mox_clean=1", "HOME=/root", nullptr};

void fresh_table() {
    static std::vector<char *> table;
    table.clear();
    for (const char *const *e = seed_table; *e; ++e) table.push_back(strdup(*e));
    table.push_back(nullptr);
    plat::environment() = table.data();
    env_reset_state_for_tests();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fresh_table();
    Input in{data, size};
    while (!in.done()) {
        std::string name = in.text(12, true);
        switch (in.byte() % 5) {
        case 0: {
            std::string value = in.text(40, false);
            if (env_set(name.c_str(), value.c_str()) != 0) abort();
            const char *got = env_get(name.c_str());
            const char *want = value.c_str() + (value[0] == '=' ? 1 : 0);
            if (!got || strcmp(got, want) != 0) abort();
            break;
        }
        case 1:
            env_unset(name.c_str());
            if (env_get(name.c_str())) abort();
            break;
        case 2: {
            int slot = -1;
            if (env_lookup(name.c_str(), &slot) && slot < 0) abort();
            break;
        }
        case 3: {
            char slot[clean_slot_size] = "__ENV_MOX_CLEAN__               ";
            std::string tail = in.text(15, false);
            memcpy(slot + 17, tail.data(), tail.size());
            env_init(slot);
            break;
        }
        default:
            (void)clean_requested();
        }
    }
    return 0;
}
