#include "platform/System.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace {

TEST(PlatSystem, Facts)
{
    EXPECT_GE(plat::CpuCount(), 1u);
    std::string exe = plat::ExecutablePath();
    ASSERT_FALSE(exe.empty());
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
    EXPECT_FALSE(plat::MakeDirectory(base + "/x/y"));   // one level only
    FILE* f = std::fopen((base + "/file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_FALSE(plat::MakeDirectory(base + "/file"));  // exists, but not as a folder
    EXPECT_FALSE(plat::DirectoryExists(base + "/file"));
}

}  // namespace
