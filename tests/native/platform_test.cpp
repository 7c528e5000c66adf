// The platform layer's child start: statuses and the reason for a failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "platform.h"
#include "test_env.h"

namespace {

int spawn(const std::string &path, const char *arg) {
    char *argv[] = {const_cast<char *>(path.c_str()), const_cast<char *>(arg), nullptr};
    return plat::spawn_and_wait(path.c_str(), argv, plat::environment());
}

}  // namespace

TEST(SpawnAndWait, StatusSignalAndFailureReason) {
    ScratchDir dir("spawn");
    std::string script = dir.path + "/child";
    std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = kill ] && kill -9 $$\nexit 7\n";
    plat::set_mode(script.c_str(), 0755);
    EXPECT_EQ(spawn(script, "exit"), 7);
    EXPECT_EQ(spawn(script, "kill"), 128 + 9);

    std::string empty = dir.path + "/empty";
    std::ofstream(empty).flush();
    plat::set_mode(empty.c_str(), 0755);
    errno = 0;
    EXPECT_EQ(spawn(empty, "x"), -1);
    EXPECT_EQ(plat::last_error(), ENOEXEC);
    EXPECT_EQ(spawn(dir.path + "/missing", "x"), -1);
    EXPECT_EQ(plat::last_error(), ENOENT);
}
