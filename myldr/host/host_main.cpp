// The host's program: the host library does the work.
#ifdef _WIN32
#include <cstdio>
#include <string>

#include "embedded.h"
#include "paths.h"
#include "platform.h"

// Windows looks for a program's libraries in its own directory and then in
// the current one, before PATH: the host's library, one level up, is
// loaded by its path instead (its own needs are then looked for beside it).
int main(int argc, char **argv, char **env) {
    char self[plat::path_limit];
    void *library = nullptr;
    if (plat::self_path(self, sizeof self)) {
        const std::string host_dir = path_head(self);
        library = plat::load_library(path_join(path_head(host_dir.c_str()), host_library_name), false, true);
    }
    void *entry = library ? plat::library_symbol(library, host_entry_name) : nullptr;
    if (!entry) {
        fprintf(stderr, "%s: cannot load %s\n", argv[0], host_library_name);
        return 2;
    }
    return reinterpret_cast<host_entry>(entry)(argc, argv, env, 0);
}
#else
extern "C" int mox_host_main(int argc, char **argv, char **env, int in_launcher);

int main(int argc, char **argv, char **env) { return mox_host_main(argc, argv, env, 0); }
#endif
