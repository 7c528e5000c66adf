#include "digest_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "env_store.h"
#include "sha1.h"
#include "test_env.h"

namespace {

void write_file(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

std::string digest_of(const std::string &dir, const std::string &path) {
    char hex[41] = {0};
    EXPECT_TRUE(cached_file_digest(dir.c_str(), path.c_str(), hex));
    return hex;
}

std::string hashed(const std::string &path) {
    char hex[41] = {0};
    EXPECT_TRUE(sha1_file_hex(path.c_str(), hex));
    return hex;
}

int record_count(const std::string &dir) {
    int n = 0;
    if (plat::dir_listing *d = plat::list_open((dir + "/digests").c_str())) {
        const char *name;
        bool is_dir;
        while (plat::list_next(d, &name, &is_dir)) n += name[0] != '.';
        plat::list_close(d);
    }
    return n;
}

}  // namespace

TEST(DigestCache, RecordsSettledFilesAndRehashesChangedOnes) {
    ScratchDir dir("digest");
    std::string file = dir.path + "/program";
    write_file(file, "first content");
    EXPECT_EQ(digest_of(dir.path, file), hashed(file));
    EXPECT_EQ(record_count(dir.path), 0) << "a file that just changed is not recorded";
    sleep(3);
    EXPECT_EQ(digest_of(dir.path, file), hashed(file));
    EXPECT_EQ(record_count(dir.path), 1) << "a settled file is recorded";
    EXPECT_EQ(digest_of(dir.path, file), hashed(file)) << "and its record answers";

    write_file(file, "other content!");  // another size and time: the record no longer matches
    EXPECT_EQ(digest_of(dir.path, file), hashed(file));
    EXPECT_NE(hashed(file), std::string(40, '0'));
}

// MOX_DIGEST_SETTLE_MS sets how long a file must be unchanged: at once, or
// not within the test.
TEST(DigestCache, SettleTimeIsASetting) {
    for (auto [settle, recorded] : std::vector<std::pair<const char *, int>>{{"0", 1}, {"3600000", 0}}) {
        ScratchDir dir("digest");
        ScopedEnvironment env({});
        env_set("MOX_DIGEST_SETTLE_MS", settle);
        std::string file = dir.path + "/program";
        write_file(file, "content");
        EXPECT_EQ(digest_of(dir.path, file), hashed(file));
        EXPECT_EQ(record_count(dir.path), recorded) << "MOX_DIGEST_SETTLE_MS=" << settle;
    }
}

TEST(DigestCache, DamagedRecordsAreIgnored) {
    ScratchDir dir("digest");
    std::string file = dir.path + "/program";
    write_file(file, "content");
    sleep(3);
    digest_of(dir.path, file);
    ASSERT_EQ(record_count(dir.path), 1);
    plat::dir_listing *d = plat::list_open((dir.path + "/digests").c_str());
    const char *name;
    bool is_dir;
    std::string record;
    while (plat::list_next(d, &name, &is_dir))
        if (name[0] != '.') record = dir.path + "/digests/" + name;
    plat::list_close(d);
    write_file(record, "garbage");
    EXPECT_EQ(digest_of(dir.path, file), hashed(file));
}
