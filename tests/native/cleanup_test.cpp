#include "cleanup.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <fstream>
#include <string>

#include "test_env.h"

namespace {

struct Tree {
    ScratchDir scratch{"cleanup_test"};
    const std::string &base = scratch.path;
    std::string at(const std::string &rel) { return base + plat::dir_sep + on_platform(rel); }
    void file(const std::string &rel) { std::ofstream(at(rel)) << "x"; }
    void dir(const std::string &rel) { plat::make_dir(at(rel).c_str(), 0700); }
    bool has(const std::string &rel) { return plat::exists(at(rel).c_str()); }
};

}  // namespace

TEST(RemoveTree, RecursiveAndOneLevel) {
    Tree t;
    t.dir("p");
    t.dir("p/sub");
    t.file("p/.keep");
    t.file("p/sub/f");
    remove_tree(t.at("p").c_str(), true);
    EXPECT_FALSE(t.has("p"));

    t.dir("q");
    t.dir("q/sub");
    t.file("q/f");
    remove_tree(t.at("q").c_str(), false);
    EXPECT_FALSE(t.has("q/f"));
    EXPECT_TRUE(t.has("q/sub"));
    remove_tree(nullptr, true);
    remove_tree("", true);
    remove_tree(t.at("missing").c_str(), true);
}

TEST(RemoveTree, NeverFollowsLinks) {
#ifdef _WIN32
    GTEST_SKIP() << "making links needs a privilege on this platform";
#else
    Tree t;
    t.dir("victim");
    t.file("victim/precious");
    t.dir("p");
    ASSERT_EQ(symlink((t.base + "/victim").c_str(), (t.base + "/p/link").c_str()), 0);
    ASSERT_EQ(symlink((t.base + "/victim").c_str(), (t.base + "/top").c_str()), 0);
    remove_tree(t.at("p").c_str(), true);
    remove_tree((t.base + "/top").c_str(), true);
    EXPECT_FALSE(t.has("p"));
    EXPECT_TRUE(t.has("victim/precious"));
#endif
}

TEST(CleanupPrivateDir, RemovesOnlyWhenCleanAndUnderMoxDirectory) {
    Tree t;
    t.dir("mox-u");
    t.dir("mox-u/temp-1");
    t.dir("mox-u/other");
    t.file("mox-u/stray");
    t.file("mox-u/temp-1/lib");
    {
        ScopedEnvironment env({});
        cleanup_private_dir(t.at("mox-u/temp-1").c_str());
        EXPECT_TRUE(t.has("mox-u/temp-1/lib")) << "cleaning not requested";
    }
    {
        ScopedEnvironment env({"MOX_CLEAN=1"});
        cleanup_private_dir(t.at("mox-u/temp-1").c_str());
        EXPECT_FALSE(t.has("mox-u/temp-1"));
        EXPECT_FALSE(t.has("mox-u/stray"));
        EXPECT_TRUE(t.has("mox-u/other")) << "other runs' directories stay";
    }
    t.dir("notmox");
    t.dir("notmox/temp-2");
    {
        ScopedEnvironment env({"MOX_CLEAN=1"});
        cleanup_private_dir(t.at("notmox/temp-2").c_str());
        EXPECT_TRUE(t.has("notmox/temp-2"));
        cleanup_private_dir(nullptr);
    }
    t.dir("mox-v");
    t.dir("mox-v/temp-3");
    {
        ScopedEnvironment env({"MOX_CLEAN=1"});
        cleanup_private_dir(t.at("mox-v/temp-3").c_str());
        EXPECT_FALSE(t.has("mox-v")) << "an emptied user directory goes too";
    }
}
