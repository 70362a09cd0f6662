// The reorder list: units of one timestamp merge into one FLV video message, messages leave in timestamp
// order once a later one is held, and the frame type and composition time land in the message header.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "conn/QSortList.h"

using namespace RTMP;

namespace {

struct Collect : IQSortListHandler {
    ~Collect() override {
        for (PPacket* p : got)
            delete p;
    }
    void OnPacket(PPacket* packet) override { got.push_back(packet); }
    std::vector<uint32_t> Times() const {
        std::vector<uint32_t> t;
        for (PPacket* p : got)
            t.push_back(p->header.timestamp);
        return t;
    }
    std::vector<PPacket*> got;
};

std::vector<uint8_t> Bytes(const PPacket* p) {
    std::vector<uint8_t> b(p->payload.GetSize());
    p->payload.Peek(b.data(), uint32_t(b.size()));
    return b;
}

}  // namespace

TEST(QSortListTest, ReleasesInTimestampOrderOnceALaterOneIsHeld) {
    // (timestamp added) -> timestamps released by that add
    struct Step {
        uint32_t add;
        std::vector<uint32_t> released;
    };
    const std::vector<Step> steps = {{40, {}}, {0, {0}}, {80, {0, 40}}, {120, {0, 40, 80}}, {100, {0, 40, 80, 100}}};
    Collect out;
    QSortList list;
    list.Setup(&out, MSG_VIDEO, QSortList::CODEC_AVC, 0);
    const uint8_t unit[] = {0x41, 0x9a, 0x00};
    for (const Step& s : steps) {
        EXPECT_EQ(list.Add(unit, sizeof unit, s.add), 0u);
        EXPECT_EQ(out.Times(), s.released) << "after " << s.add;
    }
    EXPECT_EQ(list.GetCount(), 1u);  // 120 waits
    EXPECT_EQ(list.FirstTimestamp(), 120u);
    list.Clear();
    EXPECT_EQ(out.Times().back(), 120u);
}

TEST(QSortListTest, MergesUnitsOfOneTimestampAndWritesFrameTypeAndCompositionTime) {
    struct Case {
        uint8_t nal;
        uint8_t first;  // first payload byte
    };
    // IDR slices are key frames; every other slice, reference or not, is an inter frame.
    const Case cases[] = {{0x65, 0x17}, {0x25, 0x17}, {0x45, 0x17}, {0x41, 0x27}, {0x21, 0x27}, {0x01, 0x27}, {0x06, 0x07}};
    for (const Case& c : cases) {
        Collect out;
        QSortList list;
        list.Setup(&out, MSG_VIDEO, QSortList::CODEC_AVC, 0);
        const uint8_t a[] = {c.nal, 0x88, 0x84};
        const uint8_t b[] = {c.nal, 0x11};
        ASSERT_EQ(list.Add(a, sizeof a, 40, 80), 0u);
        ASSERT_EQ(list.Add(b, sizeof b, 40, 80), 0u);
        list.Clear();
        ASSERT_EQ(out.got.size(), 1u);
        std::vector<uint8_t> want = {c.first, 0x01, 0x00, 0x00, 80, 0, 0, 0, 3, c.nal, 0x88, 0x84, 0, 0, 0, 2, c.nal, 0x11};
        EXPECT_EQ(Bytes(out.got[0]), want) << int(c.nal);
        EXPECT_EQ(out.got[0]->header.length, want.size());
        EXPECT_EQ(out.got[0]->header.typeId, MSG_VIDEO);
    }
}

TEST(QSortListTest, RefusesAMessagePastItsSizeCap) {
    QSortList list;
    list.Setup(nullptr, MSG_VIDEO, QSortList::CODEC_AVC, 0);
    std::vector<uint8_t> big(QSortList::kMaxPacketBytes / 2, 0x41);
    EXPECT_EQ(list.Add(big.data(), uint32_t(big.size()), 0), 0u);
    EXPECT_EQ(list.Add(big.data(), uint32_t(big.size()), 0), 1u);
    EXPECT_EQ(list.Add(nullptr, 0, 40), 1u);
    EXPECT_EQ(list.GetCount(), 1u);
    list.Clear();  // no handler: released
    EXPECT_EQ(list.GetCount(), 0u);
}
