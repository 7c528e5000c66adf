#include "mktmpdir.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstring>
#include <fstream>
#include <string>

#include "paths.h"
#include "sha1.h"
#include "test_env.h"

namespace {

std::string hex_of(const std::string &data) {
    sha1_state s;
    sha1_start(&s);
    // Feed in uneven pieces to exercise the block buffering.
    for (size_t i = 0; i < data.size(); i += 7) sha1_feed(&s, data.data() + i, std::min<size_t>(7, data.size() - i));
    unsigned char d[20];
    sha1_finish(&s, d);
    char hex[41];
    for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

const std::string sep(1, plat::dir_sep), list_sep(1, plat::list_sep);

}  // namespace

TEST(Sha1, FipsVectors) {
  for (bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable" : "processor instructions where present");
    sha1_force_portable(portable);
    EXPECT_EQ(hex_of("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(hex_of(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(hex_of(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  }
  sha1_force_portable(false);
}

// The processor's compression against the portable one, for every length
// around the block and padding boundaries and fed in pieces of every size
// up to a block, and against known digests of lengths at the boundaries.
TEST(Sha1, ProcessorInstructionsMatchPortable) {
  std::string data;
  for (int i = 0; i < 300; ++i) data += char(i * 37 + 11);
  auto digest = [](const std::string &bytes, size_t piece) {
    sha1_state s;
    sha1_start(&s);
    for (size_t at = 0; at < bytes.size(); at += piece) sha1_feed(&s, bytes.data() + at, std::min(piece, bytes.size() - at));
    unsigned char d[20];
    sha1_finish(&s, d);
    return std::string(reinterpret_cast<char *>(d), 20);
  };
  for (size_t length = 0; length <= data.size(); ++length) {
    const std::string bytes = data.substr(0, length);
    sha1_force_portable(true);
    const std::string expected = digest(bytes, 1);
    sha1_force_portable(false);
    for (size_t piece : {size_t(1), size_t(7), size_t(63), size_t(64), size_t(65), size_t(300)})
      ASSERT_EQ(digest(bytes, piece), expected) << "length " << length << ", pieces of " << piece;
  }
  for (bool portable : {false, true}) {
    sha1_force_portable(portable);
    EXPECT_EQ(hex_of(std::string(55, 'a')), "c1c8bbdc22796e28c0e15163d20899b65621d65a");
    EXPECT_EQ(hex_of(std::string(56, 'a')), "c2db330f6083854c99d4b5bfb6e8f29f201be699");
    EXPECT_EQ(hex_of(std::string(64, 'a')), "0098ba824b5c16427bd7a1122a5a442a25ec644d");
    EXPECT_EQ(hex_of("The quick brown fox jumps over the lazy dog"), "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12");
  }
  sha1_force_portable(false);
}

TEST(UserName, SanitisingAndFallbacks) {
    {
        ScopedEnvironment env({});
        EXPECT_STREQ(user_name_from("Jo Smith.adm"), "Jo_Smith_adm");
        EXPECT_STREQ(user_name_from("caf\xc3\xa9"), "caf__");
        EXPECT_STREQ(user_name_from(nullptr), std::to_string(plat::user_id()).c_str());
    }
    {
        ScopedEnvironment env({"USERNAME=", "USER=bob"});
        EXPECT_STREQ(user_name_from(nullptr), "bob");
    }
    {
        ScopedEnvironment env({"USERNAME="});
        EXPECT_STREQ(user_name_from(nullptr), "") << "an empty value counts as present";
    }
}

TEST(BaseDirectory, CandidateOrderAndSkipping) {
    ScratchDir scratch("mktmpdir_test");
    const std::string &dir = scratch.path;
    std::string file = dir + sep + "plain";
    std::ofstream(file) << "x";
    {
        ScopedEnvironment env({});
        env_set("TMPDIR", (dir + sep + "missing").c_str());
        env_set("TEMP", file.c_str());
        env_set("TMP", dir.c_str());
        EXPECT_STREQ(base_directory(), dir.c_str());
        env_set("TMPDIR", dir.c_str());
        EXPECT_STREQ(base_directory(), dir.c_str());
    }
    {
        ScopedEnvironment env({});
        env_set("TMPDIR", file.c_str());
        EXPECT_STREQ(base_directory(), plat::system_temp_dir());
    }
}

// A base reached through a link is used by its resolved path (a link that
// is later pointed elsewhere changes nothing); through another user's link
// it is skipped.
TEST(BaseDirectory, LinksAreResolvedOnceAndForeignOnesRefused) {
#ifdef _WIN32
    GTEST_SKIP() << "making links needs a privilege on this platform";
#else
    if (geteuid() != 0) GTEST_SKIP() << "making another user's link needs root";
    ScratchDir scratch("mktmpdir_test");
    const std::string &dir = scratch.path;
    std::string real = dir + "/real";
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    ASSERT_EQ(symlink(real.c_str(), (dir + "/mine").c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), (dir + "/foreign").c_str()), 0);
    ASSERT_EQ(lchown((dir + "/foreign").c_str(), 65534, 65534), 0);
    char *resolved = realpath(real.c_str(), nullptr);
    {
        ScopedEnvironment env({});
        env_set("TMPDIR", (dir + "/foreign").c_str());
        env_set("TEMP", (dir + "/mine").c_str());
        EXPECT_STREQ(base_directory(), resolved);
    }
    {
        ScopedEnvironment env({});
        env_set("TMPDIR", (dir + "/foreign/.").c_str());
        EXPECT_STREQ(base_directory(), "/tmp") << "a link anywhere on the way";
    }
    free(resolved);
#endif
}

TEST(MakePrivateDir, PresetTempIsUsedAndSearchedForPrograms) {
    ScopedEnvironment env({});
    env_set("MOX_TEMP", on_platform("/given").c_str());
    env_set("PATH", on_platform("/bin").c_str());
    char arg0[] = "prog";
    char *argv[] = {arg0, nullptr};
    std::string error;
    EXPECT_EQ(make_private_dir(argv, &error), on_platform("/given"));
    EXPECT_EQ(env_get("PATH"), on_platform("/given:/bin"));
    EXPECT_EQ(env_get("MOX_PROGNAME"), nullptr);
}

TEST(MakePrivateDir, CacheDirectoryIsNamedAfterDigest) {
    ScratchDir scratch("mktmpdir_test");
    const std::string &base = scratch.path;
    ScopedEnvironment env({});
    env_set("TMPDIR", base.c_str());
    env_set("PATH", on_platform("/bin").c_str());
    env_set("LIBPATH", "");
    char arg0[] = "prog";
    char *argv[] = {arg0, nullptr};
    std::string error;
    char *dir = make_private_dir(argv, &error);
    ASSERT_NE(dir, nullptr);
    char hex[41];
    ASSERT_TRUE(sha1_file_hex(env_get("MOX_PROGNAME"), hex));
    std::string user_dir = path_head(dir);
    EXPECT_EQ(std::string(dir), user_dir + sep + "cache-" + hex);
    EXPECT_EQ(user_dir.rfind(base + sep + "mox-", 0), 0u);
    EXPECT_EQ(plat::unsafe_dir_reason(user_dir.c_str()), nullptr);
#ifndef _WIN32
    struct stat st;
    ASSERT_EQ(lstat(user_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
    EXPECT_STREQ(env_get("MOX_TEMP"), dir);
    EXPECT_EQ(std::string(env_get("PATH")), std::string(dir) + list_sep + on_platform("/bin"));
    EXPECT_STREQ(env_get("LIBPATH"), dir);
    EXPECT_STREQ(env_get("DYLD_LIBRARY_PATH"), dir);
    EXPECT_EQ(env_get("MOX_CLEAN"), nullptr);
}

TEST(MakePrivateDir, CleanModeUsesProcessDirectory) {
    ScratchDir scratch("mktmpdir_test");
    const std::string &base = scratch.path;
    ScopedEnvironment env({});
    env_set("TMPDIR", base.c_str());
    env_set("MOX_CLEAN", "1");
    char arg0[] = "prog";
    char *argv[] = {arg0, nullptr};
    std::string error;
    char *dir = make_private_dir(argv, &error);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(std::string(path_tail(dir)), "temp-" + std::to_string(plat::process_id()));
    EXPECT_STREQ(env_get("MOX_CLEAN"), "1");
}

TEST(MakePrivateDir, RefusesUnsafeUserDirectory) {
    ScratchDir scratch("mktmpdir_test");
    const std::string &base = scratch.path;
    ScopedEnvironment env({});
    env_set("TMPDIR", base.c_str());
    char arg0[] = "prog";
    char *argv[] = {arg0, nullptr};
    char login[1024];
    ASSERT_TRUE(plat::login_name(login, sizeof login));
    std::string user_dir = base + sep + "mox-" + user_name_from(login);
    std::ofstream(user_dir) << "a file";
    // Each refusal names the directory and why; one does not change another.
    std::string not_directory, link, writable;
    EXPECT_EQ(make_private_dir(argv, &not_directory), nullptr);
    EXPECT_EQ(not_directory.rfind("refusing to use " + user_dir + ": ", 0), 0u) << not_directory;
    EXPECT_NE(not_directory.find("not a directory"), std::string::npos) << not_directory;
    plat::remove_file(user_dir.c_str());
#ifndef _WIN32
    ASSERT_EQ(symlink(base.c_str(), user_dir.c_str()), 0);
    EXPECT_EQ(make_private_dir(argv, &link), nullptr);
    EXPECT_NE(link.find("symbolic link"), std::string::npos) << link;
    unlink(user_dir.c_str());
    mkdir(user_dir.c_str(), 0700);
    chmod(user_dir.c_str(), 0770);
    EXPECT_EQ(make_private_dir(argv, &writable), nullptr);
    EXPECT_EQ(writable.rfind("refusing to use " + user_dir + ": ", 0), 0u) << writable;
    EXPECT_NE(writable.find("writable"), std::string::npos) << writable;
    EXPECT_NE(link.find("symbolic link"), std::string::npos) << "the earlier message is kept: " << link;
#endif
}
