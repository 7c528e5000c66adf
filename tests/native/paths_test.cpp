#include "paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "test_env.h"

namespace {

struct TempTree {
    ScratchDir scratch{"paths_test"};
    const std::string &root = scratch.path;
    std::string dir(const std::string &rel) {
        std::string p = root + plat::dir_sep + on_platform(rel);
        plat::make_dir(p.c_str(), 0755);
        return p;
    }
    // A program's file (with this platform's extension when executable).
    std::string program(const std::string &rel, unsigned mode = 0755) {
        std::string p = root + plat::dir_sep + on_platform(rel) + (mode & 0100 ? plat::exe_ext : "");
        std::ofstream(p) << "x";
        plat::set_mode(p.c_str(), mode);
        return p;
    }
};

std::string locate(const char *answer, const std::string &typed, const std::string &list) {
    char *t = strdup(typed.c_str()), *l = strdup(list.c_str());
    std::string result = locate_from(answer ? on_platform(answer).c_str() : nullptr, t, l);
    EXPECT_STREQ(env_get("MOX_PROGNAME"), result.c_str());
    return result;
}

}  // namespace

TEST(LocateSelf, PlatformAnswerWins) {
    ScopedEnvironment env({});
    EXPECT_EQ(locate("/real/tool", "tool", on_platform("/nowhere")), on_platform("/real/tool"));
    char typed[] = "x", list[] = "";
    char self[1024];
    ASSERT_TRUE(plat::self_path(self, sizeof self));
    EXPECT_STREQ(locate_self(typed, list), self);
}

TEST(LocateSelf, TypedNameWithSeparatorIsTakenAsIs) {
    ScopedEnvironment env({});
    EXPECT_EQ(locate(nullptr, on_platform("/apps/missing-tool"), on_platform("/bin")), on_platform("/apps/missing-tool"));
}

TEST(LocateSelf, SearchListRules) {
    TempTree t;
    std::string priv = t.dir("priv"), apps = t.dir("apps"), other = t.dir("other");
    t.program("priv/tool");
    t.program("apps/tool");
    t.dir("other/tool");            // a directory is not a program
    t.program("other/plain", 0644);  // not executable
    ScopedEnvironment env({});
    env_set("MOX_TEMP", priv.c_str());
    const std::string tool = std::string("tool") + plat::exe_ext, sep(1, plat::dir_sep), list(1, plat::list_sep);
    EXPECT_EQ(locate(nullptr, tool, priv + list + apps + sep), apps + sep + tool);
    EXPECT_EQ(locate(nullptr, tool, priv + sep + list + apps), priv + sep + tool)
        << "an entry that differs from MOX_TEMP by a separator is searched";
    EXPECT_EQ(locate(nullptr, tool, other + list + list + apps), apps + sep + tool);
    EXPECT_EQ(locate(nullptr, "plain", other), "plain");
    EXPECT_EQ(locate(nullptr, "to", apps), "to") << "no extension or prefix is guessed";
    EXPECT_EQ(locate(nullptr, tool, std::string(1100, 'a') + list + apps), tool)
        << "a candidate that is too long ends the search";
    EXPECT_EQ(locate(nullptr, tool, ""), tool);
}

TEST(PathTail, Cases) {
    for (auto [in, out] : std::vector<std::pair<const char *, const char *>>{
             {"/a/b.exe", "b.exe"}, {"b.exe", "b.exe"}, {"/a/", ""}, {"", ""}, {"/", ""}})
        EXPECT_STREQ(path_tail(on_platform(in).c_str()), out) << in;
}

TEST(PathHead, Cases) {
    for (auto [in, out] : std::vector<std::pair<const char *, const char *>>{
             {"/a/b", "/a"},
             {"/a///b//", "/a"},
             {"a/b", "a"},
             {"/b", "/"},
             {"//b", "/"},
             {"b", "."},
             {"b/", "."},
             {"///", "/"},
             {"", "."},
             {"/t/mox-u/cache-1", "/t/mox-u"}})
        EXPECT_STREQ(path_head(on_platform(in).c_str()), on_platform(out).c_str()) << in;
    EXPECT_STREQ(path_head(nullptr), ".");
    EXPECT_EQ(path_head((std::string(1100, 'a') + plat::dir_sep + "b").c_str()), nullptr);
}

#ifndef _WIN32
TEST(StartedAsInterpreter, OnlyThroughALinkNamedPerlInABinDirectory) {
    TempTree t;
    const std::string self = t.program("packed");
    t.dir("private");
    t.dir("private/bin");
    t.dir("elsewhere");
    const std::string perl = t.root + "/private/bin/perl", other = t.root + "/elsewhere/perl";
    const std::string renamed = t.root + "/private/bin/tool";
    for (const std::string &link : {perl, other, renamed}) ASSERT_TRUE(plat::make_symlink(self.c_str(), link.c_str()));
    EXPECT_TRUE(started_as_interpreter(perl.c_str(), self.c_str()));
    EXPECT_FALSE(started_as_interpreter(other.c_str(), self.c_str())) << "a link named perl outside bin/";
    EXPECT_FALSE(started_as_interpreter(renamed.c_str(), self.c_str())) << "another name";
    EXPECT_FALSE(started_as_interpreter(self.c_str(), self.c_str())) << "the packed file itself";
    const std::string copy = t.program("private/bin/perl2");
    EXPECT_FALSE(started_as_interpreter(copy.c_str(), self.c_str())) << "not a link";
    EXPECT_FALSE(started_as_interpreter(nullptr, self.c_str())) << "unknown";
    char cwd[plat::path_limit];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir((t.root + "/private").c_str()), 0);
    EXPECT_TRUE(started_as_interpreter("bin/perl", self.c_str())) << "a relative path";
    ASSERT_EQ(chdir(cwd), 0);
    const std::string another = t.program("another");
    EXPECT_FALSE(started_as_interpreter(perl.c_str(), another.c_str())) << "a link to another file";
}
#endif
