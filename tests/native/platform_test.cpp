// The platform layer's child start: statuses and the reason for a failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "paths.h"
#include "platform.h"
#include "test_env.h"

namespace {

// Starts the program with one setting; the stand-in child's report goes
// to the null device.
int spawn(const std::string &path, const std::string &setting) {
    return run_with(path, {}, {setting, "TEST_CHILD_OUTPUT=" + std::string(plat::dir_sep == '/' ? "/dev/null" : "NUL")});
}

}  // namespace

TEST(SpawnAndWait, StatusSignalAndFailureReason) {
    // The stand-in child exits with TEST_CHILD_EXIT or raises TEST_CHILD_SIGNAL.
    const std::string child = built_program("test_child");
    ASSERT_TRUE(plat::is_regular_file(child.c_str())) << child;
    EXPECT_EQ(spawn(child, "TEST_CHILD_EXIT=7"), 7);
#ifndef _WIN32
    EXPECT_EQ(spawn(child, "TEST_CHILD_SIGNAL=9"), 128 + 9) << "a child ended by a signal";
#endif

    ScratchDir dir("spawn");
    std::string empty = dir.path + plat::dir_sep + "empty" + plat::exe_ext;
    std::ofstream(empty).flush();
    plat::set_mode(empty.c_str(), 0755);
    errno = 0;
    EXPECT_EQ(spawn(empty, "X=1"), -1);
    EXPECT_EQ(plat::last_error(), ENOEXEC);
    EXPECT_EQ(spawn(dir.path + plat::dir_sep + "missing" + plat::exe_ext, "X=1"), -1);
    EXPECT_EQ(plat::last_error(), ENOENT);
}

namespace {

std::string released_marker;
void mark_released(const char *path) { std::ofstream(path) << "released\n"; }

#ifndef _WIN32
bool appears_within_seconds(const std::string &path, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (plat::exists(path.c_str())) return true;
        usleep(50000);
    }
    return false;
}
#endif

}  // namespace

// A holder that lets go of the watcher acts itself when it was the last,
// not while a child still holds it.
TEST(ReleaseWatcher, TheLastHolderActsItself) {
#ifndef _WIN32
    ScratchDir dir("watcher-last");
    released_marker = dir.path + "/released";
    pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        int held;
        if (!plat::start_release_watcher(mark_released, released_marker.c_str(), nullptr, &held)) _exit(1);
        int to_child[2];
        if (pipe(to_child) != 0) _exit(2);
        pid_t child = fork();
        if (child == 0) {  // holds it until told to go
            char byte;
            close(to_child[1]);
            (void)read(to_child[0], &byte, 1);
            _exit(0);
        }
        close(to_child[0]);
        bool acted = plat::release_if_last(held, mark_released, released_marker.c_str());
        if (acted || plat::exists(released_marker.c_str())) _exit(3);  // the child still holds it
        close(to_child[1]);
        waitpid(child, nullptr, 0);
        _exit(0);
    }
    int status = 0;
    waitpid(starter, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(appears_within_seconds(released_marker, 10)) << "the watcher acted after the child";

    // No child: the holder acts at once.
    std::string marker2 = dir.path + "/released-now";
    released_marker = marker2;
    starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        int held;
        if (!plat::start_release_watcher(mark_released, released_marker.c_str(), nullptr, &held)) _exit(1);
        bool acted = plat::release_if_last(held, mark_released, released_marker.c_str());
        _exit(acted && plat::exists(released_marker.c_str()) ? 0 : 4);
    }
    waitpid(starter, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
#endif
}

// The watcher acts once the process that started it, and a child that
// outlives that process, have both ended.
TEST(ReleaseWatcher, ActsWhenTheLastHolderHasEnded) {
#ifdef _WIN32
    int held;
    EXPECT_FALSE(plat::start_release_watcher(mark_released, "", nullptr, &held))
        << "none is started here: the launcher waits and cleans up itself";
#else
    ScratchDir dir("watcher");
    released_marker = dir.path + "/released";
    std::string child_done = dir.path + "/child-done";
    pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        int held;
        if (!plat::start_release_watcher(mark_released, released_marker.c_str(), nullptr, &held)) _exit(1);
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
#endif
}

#ifndef _WIN32
namespace {

// A child that crashes (a write through a null pointer, as the interpreter
// does with an allocation it did not check), with its address space used
// up to its limit first where exhaust; its wait status and standard error.
std::pair<int, std::string> crash(bool exhaust) {
    int ends[2];
    if (pipe(ends) != 0) return {-1, ""};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(ends[1], 2);
        const rlim_t limit = 512ull << 20;
        struct rlimit as{limit, limit};
        setrlimit(RLIMIT_AS, &as);
        plat::report_crash_out_of_memory("out of memory\n");
        while (exhaust && mmap(nullptr, 1 << 20, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED) {
        }
        volatile int *nowhere = nullptr;
        *nowhere = 1;
        _exit(0);
    }
    close(ends[1]);
    std::string err;
    char buf[256];
    for (ssize_t n; (n = read(ends[0], buf, sizeof buf)) > 0;) err.append(buf, size_t(n));
    close(ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {status, err};
}

}  // namespace

TEST(CrashOutOfMemory, ReportedOnlyWhereNoMemoryCanBeHad) {
    const auto exhausted = crash(true);
    ASSERT_TRUE(WIFEXITED(exhausted.first)) << "a crash with the address space used up";
    EXPECT_EQ(WEXITSTATUS(exhausted.first), 2);
    EXPECT_EQ(exhausted.second, "out of memory\n");
    const auto other = crash(false);
    ASSERT_TRUE(WIFSIGNALED(other.first)) << "any other crash stays one";
    EXPECT_EQ(WTERMSIG(other.first), SIGSEGV);
    EXPECT_EQ(other.second, "");
}
#endif
