/*
 * Tests NWOptions, a store of named typed values (NWFVar) with listeners per option. Setters and
 * listener calls return a numeric code that is 0 on success. Each listener is handed a newly
 * allocated clone of the changed value and must free it, either by keeping it in a unique_ptr as
 * Recorder does or by deleting it. Also covered: rejection of bad arguments, removing listeners
 * while another thread is notifying, reading options from inside a callback, typed reads with
 * double-to-integer conversion, and the process-wide instance.
 */
#include "NW/NWOptions.h"

#include <cmath>
#include <limits>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace NW;

namespace {

// Records each change and takes ownership of the value clone in a unique_ptr.
class Recorder : public NWOptionListener {
public:
    void OnOptionChanged(const NWPString& name, NWFVar* value) override {
        names.push_back(name.c_str());
        values.emplace_back(value);
    }
    std::vector<std::string> names;
    std::vector<std::unique_ptr<NWFVar>> values;
};

}  // namespace

TEST(NWOptionsTest, InvalidNamesAreRejectedAndCreateNothing) {
    NWOptions o;
    // An empty or null name, or a null value, is rejected with the same code, and no option is
    // created. That is why the later GetValue finds nothing and AddListener gets the code for an
    // absent option.
    EXPECT_EQ(o.SetInt("", 5), 63u);
    EXPECT_EQ(o.SetInt(nullptr, 5), 63u);
    EXPECT_EQ(o.SetValue("OPT_X", nullptr), 63u);
    EXPECT_EQ(o.SetValue("", new NWFNull), 63u);
    EXPECT_EQ(o.GetValue(""), nullptr);
    Recorder r;
    EXPECT_EQ(o.AddListener("", &r), 21u);
}

TEST(NWOptionsTest, ListenersOnlyOnExistingOptions) {
    NWOptions o;
    Recorder r;
    // A listener can only attach once the option exists. The null listener gets the same code that
    // empty names got.
    EXPECT_EQ(o.AddListener("OPT_NWACCEPTOR_PORT", &r), 21u);
    EXPECT_EQ(o.SetInt("OPT_NWACCEPTOR_PORT", 1935), 0u);
    EXPECT_EQ(o.AddListener("OPT_NWACCEPTOR_PORT", &r), 0u);
    EXPECT_EQ(o.AddListener("OPT_NWACCEPTOR_PORT", nullptr), 63u);
}

TEST(NWOptionsTest, ListenerAddedTwiceIsCalledOnce) {
    NWOptions o;
    Recorder r;
    o.SetInt("OPT_A", 1);
    o.AddListener("OPT_A", &r);
    // The second AddListener of the same listener is not added again, so one change gives one
    // call.
    o.AddListener("OPT_A", &r);
    o.SetInt("OPT_A", 2);
    ASSERT_EQ(r.names.size(), 1u);
    EXPECT_EQ(r.names[0], "OPT_A");
    EXPECT_EQ(static_cast<NWFInt*>(r.values[0].get())->m_value, 2u);
}

TEST(NWOptionsTest, EachListenerGetsItsOwnCopy) {
    NWOptions o;
    Recorder a, b;
    o.SetString("OPT_S", "first");
    o.AddListener("OPT_S", &a);
    o.AddListener("OPT_S", &b);
    o.SetString("OPT_S", "second");
    ASSERT_EQ(a.values.size(), 1u);
    ASSERT_EQ(b.values.size(), 1u);
    // Each listener gets its own clone, so freeing a's copy cannot touch b's copy or the stored
    // value.
    EXPECT_NE(a.values[0].get(), b.values[0].get());
    a.values.clear();  // deleting one copy leaves the other and the stored value alone
    EXPECT_TRUE(static_cast<NWFString*>(b.values[0].get())->m_value.Equals("second"));
    NWPString stored;
    ASSERT_TRUE(o.GetString("OPT_S", &stored));
    EXPECT_TRUE(stored.Equals("second"));
}

TEST(NWOptionsTest, GetValueReturnsAFreshCloneEachTime) {
    NWOptions o;
    o.SetBool("OPT_B", true);
    // Each GetValue returns a new clone that the caller must free. A missing option gives null.
    std::unique_ptr<NWFVar> v1(o.GetValue("OPT_B")), v2(o.GetValue("OPT_B"));
    ASSERT_NE(v1, nullptr);
    ASSERT_NE(v2, nullptr);
    EXPECT_EQ(v1->GetType(), NWF_TRUE);
    EXPECT_NE(v1.get(), v2.get());
    EXPECT_EQ(o.GetValue("OPT_MISSING"), nullptr);
}

TEST(NWOptionsTest, RemovedListenersAreNotCalled) {
    NWOptions o;
    Recorder stays, goes, everywhere;
    o.SetInt("OPT_P", 1);
    o.SetInt("OPT_Q", 1);
    o.AddListener("OPT_P", &stays);
    o.AddListener("OPT_P", &goes);
    o.AddListener("OPT_P", &everywhere);
    o.AddListener("OPT_Q", &everywhere);
    EXPECT_EQ(o.RemoveListener("OPT_P", &goes), 0u);
    // Once the listener is gone, removing it from the same option returns a different, nonzero
    // code.
    EXPECT_EQ(o.RemoveListener("OPT_P", &goes), 23u);
    // Without a name, the listener is removed from every option it was on, here both OPT_P and
    // OPT_Q.
    o.RemoveListener(&everywhere);
    o.SetInt("OPT_P", 2);
    o.SetInt("OPT_Q", 2);
    EXPECT_EQ(stays.names.size(), 1u);
    EXPECT_TRUE(goes.names.empty());
    EXPECT_TRUE(everywhere.names.empty());
}

// A listener freed while another thread keeps setting the option is never called after its removal.
TEST(NWOptionsTest, RemovalWaitsForARunningNotification) {
    NWOptions o;
    o.SetInt("OPT_R", 0);
    struct Counting : NWOptionListener {
        std::atomic<int> calls{0};
        std::atomic<bool> removed{false};
        std::atomic<bool> calledAfterRemoval{false};
        void OnOptionChanged(const NWPString&, NWFVar* v) override {
            // Each listener owns the clone it is handed, so this one deletes it.
            delete v;
            if (removed)
                calledAfterRemoval = true;
            ++calls;
        }
    };
    // The setter thread notifies the listener continuously. RemoveListener must wait for any call
    // already running, so once it returns calls can no longer grow and the listener can be
    // deleted.
    auto* l = new Counting;
    o.AddListener("OPT_R", l);
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (int i = 0; !stop; ++i)
            o.SetInt("OPT_R", i);
    });
    while (l->calls < 10)
        std::this_thread::yield();
    o.RemoveListener(l);
    l->removed = true;
    int seen = l->calls;
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();
    stop = true;
    setter.join();
    EXPECT_FALSE(l->calledAfterRemoval);
    EXPECT_EQ(l->calls, seen);
    delete l;
}

TEST(NWOptionsTest, ListenerMayReadOptionsOnTheSameThread) {
    NWOptions o;
    struct Reader : NWOptionListener {
        NWOptions* store;
        int64_t seen = -1;
        void OnOptionChanged(const NWPString&, NWFVar* v) override {
            delete v;
            // The callback reads another option from the same store on the notifying thread. It
            // must get the value rather than block, and it sees 42.
            store->GetInt("OPT_OTHER", &seen);
        }
    } reader;
    reader.store = &o;
    o.SetInt("OPT_OTHER", 42);
    o.SetInt("OPT_T", 1);
    o.AddListener("OPT_T", &reader);
    o.SetInt("OPT_T", 2);
    EXPECT_EQ(reader.seen, 42);
}

TEST(NWOptionsTest, TypedReaders) {
    NWOptions o;
    o.SetInt("OPT_I", -1);
    o.SetValue("OPT_D", new NWFDouble(2.5));
    auto* folders = new NWFArray;
    folders->PushString("/srv/video/");
    o.SetValue("OPT_NETCONNMGR_MEDIAFOLDERS", folders);
    int64_t i = 0;
    double d = 0;
    bool b = true;
    EXPECT_TRUE(o.GetInt("OPT_I", &i));
    EXPECT_EQ(i, -1);
    EXPECT_TRUE(o.GetDouble("OPT_D", &d));
    EXPECT_EQ(d, 2.5);
    // The option holds an integer, so reading it as a bool fails.
    EXPECT_FALSE(o.GetBool("OPT_I", &b));
    std::unique_ptr<NWFVar> list(o.GetValue("OPT_NETCONNMGR_MEDIAFOLDERS"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(static_cast<NWFArray*>(list.get())->GetLength(), 1u);
}

// Doubles set from outside read as integers without undefined conversions.
TEST(NWOptionsTest, DoublesReadAsClampedIntegers) {
    const struct {
        double value;
        int64_t expected;
    } cases[] = {
        {std::nan(""), 0},
        {1e300, std::numeric_limits<int64_t>::max()},
        {-1e300, std::numeric_limits<int64_t>::min()},
        {-7.9, -7},
    };
    NWOptions o;
    for (const auto& c : cases) {
        o.SetValue("OPT_D", new NWFDouble(c.value));
        int64_t i = 1;
        EXPECT_TRUE(o.GetInt("OPT_D", &i));
        EXPECT_EQ(i, c.expected) << c.value;
    }
}

TEST(NWOptionsTest, ProcessWideInstanceIsOne) {
    NWOptions* seen[4] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&seen, i] { seen[i] = &NWOptions::Instance(); });
    for (auto& t : threads)
        t.join();
    for (NWOptions* p : seen)
        EXPECT_EQ(p, &NWOptions::Instance());
    EXPECT_EQ(NWOptions::Instance().SetString("CorvaneMediaServer", "4.0.1115"), 0u);
    NWPString version;
    EXPECT_TRUE(NWOptions::Instance().GetString("CorvaneMediaServer", &version));
    EXPECT_TRUE(version.Equals("4.0.1115"));
}
