// The launcher with its stand-in child, run as a process: a first run writes
// the embedded files into the per-user directory named by the executable's
// SHA-1, a second run reuses them, clean mode removes its directory, and the
// child gets the arguments as given and its exit status comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "mktmpdir.h"
#include "paths.h"
#include "platform.h"
#include "sha1.h"
#include "test_env.h"

namespace {

// Arguments that a command line must quote.
const std::vector<std::string> arguments = {"an argument", "", "say \"hi\"", "ends in \\", "back\\\"slash"};

// Runs the launcher with the arguments and these variables added to the
// environment.
int run_launcher(const std::string &launcher, const std::vector<std::string> &settings) {
    return run_with(launcher, arguments, settings);
}

std::string user_dir_below(const std::string &base) {
    char login[256];
    return base + plat::dir_sep + "mox-" + user_name_from(plat::login_name(login, sizeof login) ? login : nullptr);
}

std::vector<std::string> entries_of(const std::string &dir) {
    std::vector<std::string> names;
    plat::dir_listing *listing = plat::list_open(dir.c_str());
    const char *name;
    bool is_dir;
    while (listing && plat::list_next(listing, &name, &is_dir))
        if (std::string(name) != "." && std::string(name) != "..") names.push_back(name);
    if (listing) plat::list_close(listing);
    return names;
}

bool clean_dirs_gone_within_seconds(const std::string &user_dir, int seconds) {
    for (long long until = plat::now_ns() + seconds * 1000000000LL; plat::now_ns() < until;) {
        bool left = false;
        for (const std::string &name : entries_of(user_dir)) left = left || name.rfind("temp-", 0) == 0;
        if (!left) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

TEST(LauncherRun, WritesOnceReusesCleansAndPassesTheStatusOn) {
    const std::string launcher = built_program("launcher_test_child");
    ASSERT_TRUE(plat::is_regular_file(launcher.c_str())) << launcher;
    ScratchDir base("launcher_run");
    char digest[41];
    ASSERT_TRUE(sha1_file_hex(launcher.c_str(), digest));
    const std::string user_dir = user_dir_below(base.path);
    const std::string cache = user_dir + plat::dir_sep + "cache-" + digest;
    const std::string host = cache + plat::dir_sep + "host" + plat::dir_sep + path_tail(launcher.c_str());
    const std::string tmpdir = "TMPDIR=" + base.path;
    const std::string report = base.path + plat::dir_sep + "report";
    const std::string output = "TEST_CHILD_OUTPUT=" + report;

    EXPECT_EQ(run_launcher(launcher, {tmpdir, output, "TEST_CHILD_EXIT=7"}), 7) << "the child's status";
    std::stringstream expected, got;
    for (size_t i = 0; i < arguments.size(); ++i) expected << "argv[" << i + 1 << "]=" << arguments[i] << "\n";
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("argv[", 0) == 0 && line.rfind("argv[0]", 0) != 0) got << line << "\n";
    EXPECT_EQ(got.str(), expected.str()) << "the arguments as given";
    plat::file_identity first{}, second{};
    ASSERT_TRUE(plat::identify_file(host.c_str(), &first)) << "a first run writes " << host;

    EXPECT_EQ(run_launcher(launcher, {tmpdir, output, "TEST_CHILD_EXIT=0"}), 0);
    ASSERT_TRUE(plat::identify_file(host.c_str(), &second));
    EXPECT_EQ(first.mtime_ns, second.mtime_ns) << "a second run reuses the copy";
    EXPECT_EQ(first.inode, second.inode);

    EXPECT_EQ(run_launcher(launcher, {tmpdir, output, "MOX_GLOBAL_CLEAN=1", "TEST_CHILD_EXIT=3"}), 3);
    // Where a watcher removes the directory, it does so once the child has ended.
    EXPECT_TRUE(clean_dirs_gone_within_seconds(user_dir, 10)) << "clean mode left its directory";
}
