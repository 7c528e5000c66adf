// Test helper: installs a fresh process environment table for one test.
#pragma once
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "env_store.h"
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

// A scratch directory, removed with everything in it when the test ends.
struct ScratchDir {
    std::string path;
    explicit ScratchDir(const char *prefix) {
        std::string pattern = std::string("/tmp/") + prefix + ".XXXXXX";
        path = mkdtemp(&pattern[0]);
    }
    ~ScratchDir() { (void)!system(("rm -rf " + path).c_str()); }
};

inline const char *unpatched_slot = "__ENV_MOX_CLEAN__               ";
