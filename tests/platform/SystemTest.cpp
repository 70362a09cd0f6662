/*
 * Checks the process and file-system helpers against the running test binary and a temporary
 * folder, and checks the heap-arena bound against the two environment variables glibc reads. Each
 * case sets or unsets both variables before the call, and the test puts back whatever values they
 * had at the end.
 */
#include "platform/System.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace {

TEST(PlatSystem, Facts)
{
    EXPECT_GE(plat::CpuCount(), 1u);
    std::string exe = plat::ExecutablePath();
    ASSERT_FALSE(exe.empty());
    // The binary must be built under the name SystemTest, since everything after the last slash is
    // compared.
    EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "SystemTest");
    EXPECT_EQ(plat::ExecutableDirectory() + "/SystemTest", exe);
    EXPECT_TRUE(plat::DirectoryExists(plat::CurrentDirectory()));
}

TEST(PlatSystem, MakeDirectoryOneLevel)
{
    qvxtest::TempDir temp("qvx-systest");
    const std::string& base = temp.Path();
    EXPECT_TRUE(plat::MakeDirectory(base + "/a"));
    EXPECT_TRUE(plat::MakeDirectory(base + "/a"));      // already there
    // x does not exist under base, so making x/y must fail rather than create both levels.
    EXPECT_FALSE(plat::MakeDirectory(base + "/x/y"));   // one level only
    FILE* f = std::fopen((base + "/file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_FALSE(plat::MakeDirectory(base + "/file"));  // exists, but not as a folder
    EXPECT_FALSE(plat::DirectoryExists(base + "/file"));
}

// The heap's arena bound is the environment's when it names one (glibc reads the same variables when the
// process starts), and only then is ours not applied.
TEST(PlatSystem, HeapArenaBoundLeavesTheEnvironmentsChoice)
{
    struct Case {
        const char* arenaMax;
        const char* tunables;
        uint32_t expected;
    };
    // MALLOC_ARENA_MAX wins over an arena_max tunable, as the last case shows with 2 against 7. An
    // empty value counts as none, arena_max is found anywhere in a colon-separated list, and a
    // list without it gives 0.
    const Case cases[] = {
        {nullptr, nullptr, 0},
        {"3", nullptr, 3},
        {"", nullptr, 0},
        {nullptr, "glibc.malloc.arena_max=5", 5},
        {nullptr, "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=6:glibc.malloc.trim_threshold=1", 6},
        {nullptr, "glibc.malloc.trim_threshold=131072", 0},
        {"2", "glibc.malloc.arena_max=7", 2},
    };
    const char* savedMax = std::getenv("MALLOC_ARENA_MAX");
    const char* savedTunables = std::getenv("GLIBC_TUNABLES");
    // These are copied into strings because setenv and unsetenv below may invalidate the pointers
    // getenv returned.
    const std::string keepMax = savedMax ? savedMax : "", keepTunables = savedTunables ? savedTunables : "";
    for (const Case& c : cases) {
        c.arenaMax ? setenv("MALLOC_ARENA_MAX", c.arenaMax, 1) : unsetenv("MALLOC_ARENA_MAX");
        c.tunables ? setenv("GLIBC_TUNABLES", c.tunables, 1) : unsetenv("GLIBC_TUNABLES");
        EXPECT_EQ(plat::HeapArenasFromEnvironment(), c.expected) << (c.arenaMax ? c.arenaMax : "-") << " "
                                                                 << (c.tunables ? c.tunables : "-");
        // Once the environment already names a bound, a request for 4 must be refused so that the
        // environment's choice stands.
        if (c.expected != 0) {
            EXPECT_FALSE(plat::BoundHeapArenas(4));
        }
    }
    EXPECT_FALSE(plat::BoundHeapArenas(0));
    savedMax ? setenv("MALLOC_ARENA_MAX", keepMax.c_str(), 1) : unsetenv("MALLOC_ARENA_MAX");
    savedTunables ? setenv("GLIBC_TUNABLES", keepTunables.c_str(), 1) : unsetenv("GLIBC_TUNABLES");
}

}  // namespace
