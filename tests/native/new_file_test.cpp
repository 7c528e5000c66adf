#include "new_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "platform.h"
#include "test_env.h"

namespace {

std::string contents(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writes(int fd, const char *text) { return plat::write_bytes(fd, text, strlen(text)) == long(strlen(text)); }

std::string partial_of(const std::string &path) { return path + "." + std::to_string(getpid()) + ".partial"; }

}  // namespace

TEST(NewFile, WrittenInPlaceWithItsModeAndNothingElse) {
    ScratchDir dir("newfile");
    const std::string path = dir.path + "/file";
    std::ofstream(partial_of(path)) << "left by an earlier process of this number";
    mode_t old_mask = umask(077);
    EXPECT_EQ(write_new_file(path.c_str(), 0755, [](int fd) { return writes(fd, "new\n"); }), new_file_result::written);
    umask(old_mask);
    EXPECT_EQ(contents(path), "new\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Where modes are only "read-only" or not, the file is writable.
    EXPECT_EQ(st.st_mode & 0777, plat::dir_sep == '/' ? 0755u : 0666u) << "the mode, whatever the umask";
    EXPECT_NE(access(partial_of(path).c_str(), F_OK), 0);
}

TEST(NewFile, FailuresLeaveTheOldFileAndNoTemporaryOne) {
    ScratchDir dir("newfile");
    const std::string path = dir.path + "/file";
    std::ofstream(path) << "old\n";
    auto fails = [](int fd) {
        writes(fd, "half");
        errno = ENOSPC;
        return false;
    };
    EXPECT_EQ(write_new_file(path.c_str(), 0644, fails), new_file_result::not_written);
    EXPECT_EQ(errno, ENOSPC) << "the fill's reason";
    EXPECT_EQ(contents(path), "old\n");
    EXPECT_NE(access(partial_of(path).c_str(), F_OK), 0);
    const std::string nowhere = dir.path + "/missing/file";
    EXPECT_EQ(write_new_file(nowhere.c_str(), 0644, fails), new_file_result::not_created);
}

TEST(NewFile, TreeBuiltOnceUnderATemporaryNameOrNotAtAll) {
    ScratchDir dir("newtree");
    const std::string tree = dir.path + "/inc";
    std::string filled;
    auto fill = [&filled](const std::string &at) {
        filled = at;
        std::ofstream(at + "/A.pm") << "1;\n";
        return true;
    };
    EXPECT_TRUE(build_tree_once(tree, fill));
    EXPECT_EQ(filled, partial_of(tree)) << "written under this process's temporary name";
    EXPECT_EQ(contents(tree + "/A.pm"), "1;\n");
    EXPECT_NE(access(partial_of(tree).c_str(), F_OK), 0);
    filled.clear();
    EXPECT_TRUE(build_tree_once(tree, fill));
    EXPECT_EQ(filled, "") << "a tree that stands is not built again";

    const std::string other = dir.path + "/other";
    EXPECT_FALSE(build_tree_once(other, [](const std::string &at) {
        std::ofstream(at + "/half") << "x";
        return false;
    }));
    EXPECT_NE(access(other.c_str(), F_OK), 0) << "an unfinished tree is never put in place";
    EXPECT_NE(access(partial_of(other).c_str(), F_OK), 0) << "nor left behind";

    const std::string second = dir.path + "/second";
    ASSERT_EQ(plat::make_dir(second.c_str(), 0700), 0);
    ASSERT_EQ(plat::make_dir(partial_of(second).c_str(), 0700), 0);
    EXPECT_TRUE(put_tree_in_place(partial_of(second), second)) << "another writer's tree came first";
    EXPECT_NE(access(partial_of(second).c_str(), F_OK), 0);
}
