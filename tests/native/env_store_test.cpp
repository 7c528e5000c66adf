#include "env_store.h"

#include <gtest/gtest.h>

#include "test_env.h"

using Entries = std::vector<std::string>;

TEST(EnvStore, SetInPlaceKeepsSlot) {
    ScopedEnvironment env({"A=1", "PATH=/a/bin", "Z=2"});
    char *before = plat::environment()[1];
    ASSERT_EQ(env_set("PATH", "/x/abc"), 0);
    EXPECT_EQ(plat::environment()[1], before) << "a value that fits is written in place";
    EXPECT_EQ(ScopedEnvironment::entries(), (Entries{"A=1", "PATH=/x/abc", "Z=2"}));
}

TEST(EnvStore, LongerValueTakesSameSlot) {
    ScopedEnvironment env({"A=1", "PATH=/a/bin", "Z=2"});
    ASSERT_EQ(env_set("PATH", "/a/bin:/more"), 0);
    EXPECT_EQ(ScopedEnvironment::entries(), (Entries{"A=1", "PATH=/a/bin:/more", "Z=2"}));
}

// Whether names differing in case are two variables is the platform's rule.
const bool names_have_case = !plat::env_name_matches("path=", "PATH", 4);

TEST(EnvStore, NamesDifferingInCaseFollowThePlatform) {
    ScopedEnvironment env({"path=/lower", "PATH=/usr/bin", "tmpdir=/x"});
    if (names_have_case) {
        EXPECT_STREQ(env_get("PATH"), "/usr/bin");
        EXPECT_STREQ(env_get("path"), "/lower");
        EXPECT_EQ(env_get("TMPDIR"), nullptr);
    } else {
        EXPECT_STREQ(env_get("PATH"), "/lower") << "the first entry of any case";
        EXPECT_STREQ(env_get("TMPDIR"), "/x");
    }
    ASSERT_EQ(env_set("PATH", "/p:/usr/bin"), 0);
    env_unset("TMPDIR");
    EXPECT_EQ(ScopedEnvironment::entries(), names_have_case
                                                ? (Entries{"path=/lower", "PATH=/p:/usr/bin", "tmpdir=/x"})
                                                : (Entries{"PATH=/p:/usr/bin", "PATH=/usr/bin"}));
}

TEST(EnvStore, NewEntriesGrowTheTable) {
    ScopedEnvironment env({"A=1"});
    ASSERT_EQ(env_set("B", "2"), 0);
    ASSERT_EQ(env_set("C=ignored", "3"), 0);
    EXPECT_EQ(ScopedEnvironment::entries(), (Entries{"A=1", "B=2", "C=3"}));
    EXPECT_STREQ(env_get("C"), "3");
}

TEST(EnvStore, LeadingEqualsSignIsDroppedOnce) {
    ScopedEnvironment env({});
    env_set("ONE", "=x");
    env_set("TWO", "==y");
    EXPECT_STREQ(env_get("ONE"), "x");
    EXPECT_STREQ(env_get("TWO"), "=y");
}

TEST(EnvStore, LookupUsesNameBeforeEqualsAndReportsSlot) {
    ScopedEnvironment env({"X=0", "TEMP=/t"});
    int slot = -1;
    EXPECT_STREQ(env_lookup("TEMP=xyz", &slot), "/t");
    EXPECT_EQ(slot, 1);
    slot = 7;
    EXPECT_EQ(env_lookup("TEMPX", &slot), nullptr);
    EXPECT_EQ(slot, 7) << "no match leaves the slot alone";
    EXPECT_EQ(env_lookup(nullptr, &slot), nullptr);
    EXPECT_EQ(env_lookup("TEM", &slot), nullptr) << "names must have the same length";
}

TEST(EnvStore, UnsetRemovesEveryMatch) {
    ScopedEnvironment env({"TMP=a", "K=1", "TMP=b", "tmp=c", "TMPX=d"});
    env_unset("TMP");
    EXPECT_EQ(ScopedEnvironment::entries(), names_have_case ? (Entries{"K=1", "tmp=c", "TMPX=d"}) : (Entries{"K=1", "TMPX=d"}));
}

struct InitCase {
    const char *name;
    std::vector<const char *> env;
    const char *slot;
    Entries expected_mox;  // MOX_ entries after env_init, in table order
    int clean;
    const char *mode;
    const char *refusal;  // env_init's answer
};

void PrintTo(const InitCase &c, std::ostream *os) { *os << c.name; }

class EnvInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(EnvInit, ResetsAndApplies) {
    const InitCase &c = GetParam();
    ScopedEnvironment env({});
    for (const char *e : c.env) {
        std::string s = e;
        env_set(s.substr(0, s.find('=')).c_str(), s.substr(s.find('=') + 1).c_str());
    }
    const run_settings decoded = env_init(c.slot);
    EXPECT_STREQ(mode_name(decoded.mode), c.mode);
    EXPECT_EQ(decoded.error, c.refusal);
    Entries mox;
    for (const std::string &e : ScopedEnvironment::entries())
        if (e.rfind("MOX_", 0) == 0 && e.rfind("MOX_GLOBAL_", 0) != 0) mox.push_back(e);
    EXPECT_EQ(mox, c.expected_mox);
    EXPECT_EQ(clean_requested(), c.clean);
}

const char *filled_slot = "__ENV_MOX_CLEAN__MOX_CLEAN=1    ";
const char *unknown_slot = "__ENV_MOX_CLEAN__MOX_CLEAN=on   ";

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvInit,
    ::testing::Values(
        InitCase{"unpatched", {}, unpatched_slot, {"MOX_INITIALIZED=1"}, 0, "cache", ""},
        InitCase{"slot_patched", {}, filled_slot, {"MOX_CLEAN=1    ", "MOX_INITIALIZED=1"}, 1, "clean", ""},
        InitCase{"global_clean_zero", {"MOX_GLOBAL_CLEAN=0"}, filled_slot,
                 {"MOX_CLEAN=0", "MOX_INITIALIZED=1"}, 0, "cache", ""},
        InitCase{"global_clean_zeros", {"MOX_GLOBAL_CLEAN=00"}, unpatched_slot,
                 {"MOX_CLEAN=00", "MOX_INITIALIZED=1"}, 0, "cache", ""},
        InitCase{"global_clean_number", {"MOX_GLOBAL_CLEAN=01"}, unpatched_slot,
                 {"MOX_CLEAN=01", "MOX_INITIALIZED=1"}, 1, "clean", ""},
        InitCase{"global_temp_wins", {"MOX_GLOBAL_TEMP=/g", "MOX_GLOBAL_CLEAN=1"}, filled_slot,
                 {"MOX_TEMP=/g", "MOX_INITIALIZED=1"}, 0, "preset", ""},
        // An empty directory is none: the clean request still counts.
        InitCase{"global_temp_empty", {"MOX_GLOBAL_TEMP=", "MOX_GLOBAL_CLEAN=1"}, unpatched_slot,
                 {"MOX_CLEAN=1", "MOX_INITIALIZED=1"}, 1, "clean", ""},
        InitCase{"global_temp_empty_slot", {"MOX_GLOBAL_TEMP="}, filled_slot,
                 {"MOX_CLEAN=1    ", "MOX_INITIALIZED=1"}, 1, "clean", ""},
        InitCase{"debug_copied", {"MOX_GLOBAL_DEBUG=3"}, unpatched_slot,
                 {"MOX_DEBUG=3", "MOX_INITIALIZED=1"}, 0, "cache", ""},
        InitCase{"unknown_clean", {"MOX_GLOBAL_CLEAN=yes"}, unpatched_slot, {}, 0, "cache",
                 "MOX_GLOBAL_CLEAN is \"yes\", which is not a setting: use 1 (on) or 0 (off)"},
        InitCase{"unknown_debug", {"MOX_GLOBAL_DEBUG=-1"}, unpatched_slot, {}, 0, "cache",
                 "MOX_GLOBAL_DEBUG is \"-1\", which is not a setting: use 1 (on) or 0 (off)"},
        InitCase{"unknown_slot", {}, unknown_slot, {}, 0, "cache",
                 "the packed file's MOX_CLEAN is \"on   \", which is not a setting: use 1 (on) or 0 (off)"},
        InitCase{"unknown_settle_time", {"MOX_DIGEST_SETTLE_MS=2s"}, unpatched_slot, {"MOX_DIGEST_SETTLE_MS=2s"}, 0, "cache",
                 "MOX_DIGEST_SETTLE_MS is \"2s\", which is not a number of milliseconds"},
        InitCase{"unknown_clean_not_consulted", {"MOX_GLOBAL_TEMP=/g", "MOX_GLOBAL_CLEAN=yes"}, unknown_slot,
                 {"MOX_TEMP=/g", "MOX_INITIALIZED=1"}, 0, "preset", ""},
        InitCase{"inherited_reset",
                 {"MOX_INITIALIZED=1", "MOX_SPAWNED=1", "MOX_TEMP=/old", "mox_clean=1",
                  "MOX_CACHE=c", "MOX_PROGNAME=p", "MOX_ARGC=3", "MOX_ARGV_0=a", "MOX_ARGV_1=b"},
                 unpatched_slot, {"MOX_ARGV_1=b", "MOX_INITIALIZED=1"}, 0, "cache", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CleanRequested, FixedByFirstCall) {
    ScopedEnvironment env({});
    EXPECT_EQ(clean_requested(), 0);
    env_set("MOX_CLEAN", "1");
    EXPECT_EQ(clean_requested(), 0);
}

// One rule for every setting: a number, on unless zero; padding spaces
// ignored; anything else unknown (and not on).
TEST(Setting, ANumberOnUnlessZero) {
    for (auto [value, expected] : std::vector<std::pair<const char *, setting>>{
             {nullptr, setting::off}, {"", setting::off}, {"0", setting::off}, {"00", setting::off},
             {"   ", setting::off}, {"0  ", setting::off}, {"1", setting::on}, {"01", setting::on},
             {"12345", setting::on}, {"1    ", setting::on}, {"yes", setting::unknown}, {" 1", setting::unknown},
             {"1\n", setting::unknown}, {"-1", setting::unknown}, {"on", setting::unknown}, {"0x1", setting::unknown}}) {
        EXPECT_EQ(setting_of(value), expected) << "'" << (value ? value : "(unset)") << "'";
        ScopedEnvironment env({});
        if (value) env_set("MOX_CLEAN", value);
        EXPECT_EQ(clean_requested(), expected == setting::on) << "MOX_CLEAN='" << (value ? value : "(unset)") << "'";
        EXPECT_EQ(setting_on("MOX_CLEAN"), expected == setting::on);
    }
}
