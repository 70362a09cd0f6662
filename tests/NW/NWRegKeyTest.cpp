/*
 * Exercises NWRegKey and the root-name table. Each TEST_F runs under the TempConfigHome fixture.
 * Values written through one key object are read back through a fresh one, so the tests show what
 * persists between objects. Missing keys and values fail, and GetLastResult records the code.
 * Expandable strings are expanded on read unless the raw form is asked for.
 */
#include "NW/NWRegKey.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/KeyStore.h"
#include "support/TempConfigHome.h"

using namespace NW;

namespace {

using NWRegKeyTest = TempConfigHome;

// The trailing backslash is part of the constant, so TrailingBackslashIsDropped shows the
// constructor stripping it.
const char kRoot[] = "Software\\Taldor\\Corvane\\QVXIndexMaker\\";

}  // namespace

TEST(NWRegRootTest, RootTable) {
    // Roots resolve by long or short name and in any case ("hklm" gives 2). An unknown name gives
    // -1. The index matches the position in NWRegRoots().
    EXPECT_EQ(NWRegFindRoot("HKEY_CURRENT_USER"), 1);
    EXPECT_EQ(NWRegFindRoot("hklm"), 2);
    EXPECT_EQ(NWRegFindRoot("HKDD"), 6);
    EXPECT_EQ(NWRegFindRoot("HKEY_NOPE"), -1);
    EXPECT_STREQ(NWRegRoots()[4].longName, "HKEY_PERFORMANCE_DATA");
    EXPECT_STREQ(NWRegRoots()[0].shortName, "HKCR");
}

TEST_F(NWRegKeyTest, TrailingBackslashIsDropped) {
    NWRegKey key(NW_HKEY_CURRENT_USER, kRoot);
    EXPECT_TRUE(key.GetSubkey().Equals("Software\\Taldor\\Corvane\\QVXIndexMaker"));
}

TEST_F(NWRegKeyTest, MissingKeysAndValues) {
    NWRegKey key(NW_HKEY_CURRENT_USER, kRoot);
    EXPECT_FALSE(key.Exists());
    uint32_t v = 0;
    EXPECT_FALSE(key.ReadDword("Left", &v));
    // The failed read of a missing value leaves 2 as the last result.
    EXPECT_EQ(key.GetLastResult(), 2u);
    NWRegKey empty(NW_HKEY_CURRENT_USER, "");
    // An empty subkey names the root itself, which counts as existing even though nothing was
    // written.
    EXPECT_TRUE(empty.Exists());
}

TEST_F(NWRegKeyTest, WindowPositionRoundTrip) {
    // sizeof kRoot counts the terminator, so subtracting 2 drops both the terminator and the
    // trailing backslash before "-MainWindow" is appended.
    std::string sub = std::string(kRoot, sizeof kRoot - 2) + "-MainWindow";
    {
        NWRegKey writer(NW_HKEY_CURRENT_USER, sub.c_str());
        EXPECT_TRUE(writer.WriteDword("Left", 212));
        EXPECT_TRUE(writer.WriteDword("Bottom", 570));
        EXPECT_TRUE(writer.WriteString("Name", "mainframe"));
    }
    NWRegKey key(NW_HKEY_CURRENT_USER, sub.c_str());
    EXPECT_TRUE(key.Exists());
    EXPECT_TRUE(key.Exists());  // asking twice keeps the key usable
    uint32_t left = 0, bottom = 0;
    EXPECT_TRUE(key.ReadDword("Left", &left));
    EXPECT_TRUE(key.ReadDword("Bottom", &bottom));
    EXPECT_EQ(left, 212u);
    EXPECT_EQ(bottom, 570u);
    EXPECT_TRUE(key.HasValue("Name"));
    EXPECT_FALSE(key.HasValue("Top"));
    NWString name;
    EXPECT_TRUE(key.ReadString("Name", name));
    EXPECT_TRUE(name.Equals("mainframe"));
    uint32_t wrong;
    EXPECT_FALSE(key.ReadDword("Name", &wrong));  // not a four-byte value
}

TEST_F(NWRegKeyTest, ExpandableStrings) {
    ::setenv("QVX_TEST_FOLDER", "/srv/media", 1);
    plat::KeyStore store = plat::KeyStore::ForCurrentUser();
    // The value is stored through KeyStore directly, so ReadString must cope with the terminator
    // being part of the stored bytes.
    static const char stored[] = "%QVX_TEST_FOLDER%/video %NOT_SET_ANYWHERE%";  // kept with its terminator
    store.SetValue(NW_HKEY_CURRENT_USER, "Paths", "Media", plat::KeyStore::kTypeExpandString,
                   std::string(stored, sizeof stored));
    store.SetValue(NW_HKEY_CURRENT_USER, "Paths", "Empty", plat::KeyStore::kTypeString, "");
    NWRegKey key(NW_HKEY_CURRENT_USER, "Paths");
    NWString s;
    EXPECT_TRUE(key.ReadString("Media", s));
    // Only set variables are expanded. %NOT_SET_ANYWHERE% is left as written rather than removed.
    EXPECT_TRUE(s.Equals("/srv/media/video %NOT_SET_ANYWHERE%"));
    // Passing true returns the stored text without expansion.
    EXPECT_TRUE(key.ReadString("Media", s, true));
    EXPECT_TRUE(s.Equals("%QVX_TEST_FOLDER%/video %NOT_SET_ANYWHERE%"));
    // s is made non-empty first, so the empty read proves that ReadString clears the output rather
    // than leaving it untouched.
    s.Assign("x");
    EXPECT_TRUE(key.ReadString("Empty", s));
    EXPECT_EQ(s.length(), 0u);
    ::unsetenv("QVX_TEST_FOLDER");
}
