// The platform layer's child start: statuses and the reason for a failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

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

namespace {

std::string released_marker;
void mark_released(const char *path) { std::ofstream(path) << "released\n"; }

bool appears_within_seconds(const std::string &path, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (plat::exists(path.c_str())) return true;
        usleep(50000);
    }
    return false;
}

}  // namespace

// The watcher acts once the process that started it, and a child that
// outlives that process, have both ended.
TEST(ReleaseWatcher, ActsWhenTheLastHolderHasEnded) {
    ScratchDir dir("watcher");
    released_marker = dir.path + "/released";
    std::string child_done = dir.path + "/child-done";
    pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        if (!plat::start_release_watcher(mark_released, released_marker.c_str(), nullptr)) _exit(1);
        if (fork() == 0) {  // outlives the starter
            usleep(500000);
            if (plat::exists(released_marker.c_str())) _exit(0);  // too early: nothing written
            std::ofstream(child_done) << "done\n";
            _exit(0);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(starter, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(plat::exists(released_marker.c_str())) << "the child still holds it";
    EXPECT_TRUE(appears_within_seconds(released_marker, 10));
    EXPECT_TRUE(plat::exists(child_done.c_str())) << "released only after the child had ended";
}
