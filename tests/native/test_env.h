// Test helper: installs a fresh process environment table for one test.
#pragma once
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "cleanup.h"
#include "env_store.h"
#include "paths.h"
#include "platform.h"

class ScopedEnvironment {
  public:
    ScopedEnvironment(std::initializer_list<const char *> entries) {
        saved_ = plat::environment();
        for (const char *e : entries) table_.push_back(strdup(e));
        table_.push_back(nullptr);
        plat::environment() = table_.data();
        env_reset_state_for_tests();
    }
    ~ScopedEnvironment() {
        plat::environment() = saved_;
        env_reset_state_for_tests();
    }
    // The entries as NAME=value texts, in slot order.
    static std::vector<std::string> entries() {
        std::vector<std::string> out;
        for (char **e = plat::environment(); *e; ++e) out.push_back(*e);
        return out;
    }

  private:
    char **saved_;
    std::vector<char *> table_;
};

// A new scratch directory in the system's temporary one (TMPDIR, TEMP),
// removed with everything in it when the test ends.
struct ScratchDir {
    std::string path;
    explicit ScratchDir(const char *prefix) {
        const char *base = getenv("TMPDIR") ? getenv("TMPDIR") : getenv("TEMP") ? getenv("TEMP") : "/tmp";
        for (unsigned n = 0; path.empty(); ++n) {
            std::string candidate = std::string(base) + plat::dir_sep + prefix + "." +
                                    std::to_string(plat::process_id()) + "." + std::to_string(n);
            if (plat::make_dir(candidate.c_str(), 0700) == 0) path = candidate;
        }
    }
    ~ScratchDir() { remove_tree(path.c_str(), true); }
};

// A program of this build's native stages (myldr/NAME), beside the test's
// own directory.
inline std::string built_program(const char *name) {
    char self[plat::path_limit];
    if (!plat::self_path(self, sizeof self)) return "";
    std::string build_dir = path_head(std::string(path_head(self)).c_str());
    return build_dir + plat::dir_sep + "myldr" + plat::dir_sep + name + plat::exe_ext;
}

// Runs the program with the arguments, these variables added to the
// environment; its status as spawn_and_wait gives it.
inline int run_with(const std::string &path, std::vector<std::string> args, std::vector<std::string> settings) {
    for (char **e = plat::environment(); *e; ++e) settings.push_back(*e);
    std::vector<char *> envp, argv{const_cast<char *>(path.c_str())};
    for (std::string &s : settings) envp.push_back(&s[0]);
    for (std::string &a : args) argv.push_back(&a[0]);
    envp.push_back(nullptr);
    argv.push_back(nullptr);
    return plat::spawn_and_wait(path.c_str(), argv.data(), envp.data());
}

// A literal path or search list of the tests in this platform's
// separators ("/" and ":" are written).
inline std::string on_platform(std::string text) {
    for (char &c : text) c = c == '/' ? plat::dir_sep : c == ':' ? plat::list_sep : c;
    return text;
}

inline const char *unpatched_slot = "__ENV_MOX_CLEAN__               ";
