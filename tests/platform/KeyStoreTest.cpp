#include "platform/KeyStore.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/File.h"
#include "support/TempConfigHome.h"

namespace {

using KeyStoreTest = TempConfigHome;

constexpr int kHKCU = 1;
const char kKey[] = "Software\\Taldor\\Corvane\\QVXIndexMaker-MainWindow";

}  // namespace

TEST_F(KeyStoreTest, LivesUnderTheConfigFolder) {
    EXPECT_EQ(plat::KeyStore::DefaultPath(), m_dir + "/qvxjs/registry");
}

TEST_F(KeyStoreTest, ValuesRoundTripWithTheirTypes) {
    plat::KeyStore store = plat::KeyStore::ForCurrentUser();
    EXPECT_EQ(store.KeyExists(kHKCU, kKey), 2u);
    EXPECT_EQ(store.SetValue(kHKCU, kKey, "Left", plat::KeyStore::kTypeDword, std::string("\xd4\0\0\0", 4)), 0u);
    EXPECT_EQ(store.SetValue(kHKCU, kKey, "Title", plat::KeyStore::kTypeString, "line\nbreak and spaces"), 0u);
    EXPECT_EQ(store.SetValue(kHKCU, kKey, "", plat::KeyStore::kTypeString, "default"), 0u);

    plat::KeyStore again(plat::KeyStore::DefaultPath());  // a fresh reader sees the file
    uint32_t type = 0;
    std::string data;
    EXPECT_EQ(again.QueryValue(kHKCU, kKey, "left", &type, &data), 0u);  // names ignore case
    EXPECT_EQ(type, plat::KeyStore::kTypeDword);
    EXPECT_EQ(data, std::string("\xd4\0\0\0", 4));
    EXPECT_EQ(again.QueryValue(kHKCU, kKey, "Title", &type, &data), 0u);
    EXPECT_EQ(data, "line\nbreak and spaces");
    EXPECT_EQ(again.QueryValue(kHKCU, kKey, "", nullptr, &data), 0u);
    EXPECT_EQ(data, "default");
    EXPECT_EQ(again.QueryValue(kHKCU, kKey, "Missing", nullptr, nullptr), 2u);
    // Parents exist with their children; other roots do not share keys.
    EXPECT_EQ(again.KeyExists(kHKCU, "Software\\Taldor"), 0u);
    EXPECT_EQ(again.KeyExists(kHKCU, "SOFTWARE\\TALDOR\\"), 0u);
    EXPECT_EQ(again.KeyExists(2, "Software\\Taldor"), 2u);
}

TEST_F(KeyStoreTest, DeletingValuesAndKeys) {
    plat::KeyStore store = plat::KeyStore::ForCurrentUser();
    store.SetValue(kHKCU, "A\\B\\C", "v", plat::KeyStore::kTypeString, "1");
    store.SetValue(kHKCU, "A\\Bee", "v", plat::KeyStore::kTypeString, "2");
    EXPECT_EQ(store.DeleteValue(kHKCU, "A\\B\\C", "v"), 0u);
    EXPECT_EQ(store.DeleteValue(kHKCU, "A\\B\\C", "v"), 2u);
    EXPECT_EQ(store.DeleteKey(kHKCU, "A\\B"), 0u);
    EXPECT_EQ(store.KeyExists(kHKCU, "A\\B\\C"), 2u);
    EXPECT_EQ(store.KeyExists(kHKCU, "A\\Bee"), 0u);  // a sibling sharing the prefix stays
}

TEST_F(KeyStoreTest, DamagedStoreIsReportedNotTrusted) {
    plat::KeyStore store = plat::KeyStore::ForCurrentUser();
    ASSERT_EQ(store.CreateKey(kHKCU, "X"), 0u);
    ASSERT_TRUE(plat::WriteFileAtomic(store.GetPath(), "garbage\n"));
    EXPECT_NE(store.QueryValue(kHKCU, "X", "v", nullptr, nullptr), 0u);
    EXPECT_NE(store.SetValue(kHKCU, "X", "v", plat::KeyStore::kTypeString, "y"), 0u);
}

// A writer that dies midway, while writing the new store or just before putting it in place, leaves
// the old store whole and readable, and the next writer succeeds.
TEST_F(KeyStoreTest, SurvivesACrashMidWrite) {
    plat::KeyStore store = plat::KeyStore::ForCurrentUser();
    ASSERT_EQ(store.SetValue(kHKCU, kKey, "Right", plat::KeyStore::kTypeString, "old"), 0u);
    for (int stage : {1, 2}) {
        SCOPED_TRACE(stage);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            static int s_stage;
            s_stage = stage;
            plat::g_writeFileAtomicHook = [](int at) {
                if (at == s_stage)
                    ::_exit(0);  // as abrupt as a power cut for this process's view of the file
            };
            std::string big(100000, 'n');
            plat::KeyStore(plat::KeyStore::DefaultPath())
                .SetValue(kHKCU, kKey, "Right", plat::KeyStore::kTypeString, big);
            ::_exit(3);  // the hook did not fire
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);

        std::string data;
        EXPECT_EQ(store.QueryValue(kHKCU, kKey, "Right", nullptr, &data), 0u);
        EXPECT_EQ(data, "old");
    }
    EXPECT_EQ(store.SetValue(kHKCU, kKey, "Right", plat::KeyStore::kTypeString, "new"), 0u);
    // The dead writers' temporary files are gone, only the store and its lock remain.
    int entries = 0;
    if (DIR* d = ::opendir((m_dir + "/qvxjs").c_str())) {
        while (struct dirent* e = ::readdir(d))
            entries += e->d_name[0] != '.';
        ::closedir(d);
    }
    EXPECT_EQ(entries, 2);
    std::string data;
    EXPECT_EQ(store.QueryValue(kHKCU, kKey, "Right", nullptr, &data), 0u);
    EXPECT_EQ(data, "new");
}
