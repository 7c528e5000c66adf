// libFuzzer target: the path helpers and self-location on random texts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "env_store.h"
#include "paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string all(reinterpret_cast<const char *>(data), size);
    for (char &c : all)
        if (c == 0) c = '/';
    size_t cut1 = all.size() / 3, cut2 = 2 * all.size() / 3;
    std::string answer = all.substr(0, cut1), typed = all.substr(cut1, cut2 - cut1), list = all.substr(cut2);

    const char *tail = path_tail(all.c_str());
    if (tail < all.c_str() || tail > all.c_str() + all.size()) abort();
    if (strchr(tail, '/')) abort();
    char *head = path_head(all.c_str());
    if (head && strlen(head) > all.size() + 1) abort();

    env_reset_state_for_tests();
    char *typed_copy = strdup(typed.c_str());
    char *list_copy = strdup(list.c_str());
    char *found = locate_from(answer.empty() ? nullptr : answer.c_str(), typed_copy, list_copy);
    // The native stages never free (short-lived processes); the harness
    // frees what it made, so that millions of runs fit in memory.
    if (found != typed_copy) free(found);
    free(typed_copy);
    free(list_copy);
    return 0;
}
