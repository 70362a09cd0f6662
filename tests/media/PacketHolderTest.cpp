// Shared packets and their holders: what a subscriber's worker holds back to spare the shared counts
// (releases not yet applied, free holder slots) goes once the worker runs out of work or free memory is
// released, so a stream that ended pins neither its packets nor their blocks.
#include "media/PacketHolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "NW/NWFixedAlloc.h"
#include "NW/NWTask.h"
#include "support/RtmpSocketClient.h"
#include "support/TaskTestUtil.h"

using namespace std::chrono_literals;
using namespace RTMP;

namespace {

using PacketHolderTest = qvxtest::OneThreadManager;

// The releases a worker coalesces are applied once it has nothing left to run: the last reference to a
// packet of a stream that ended goes then, not when other packets happen to take its place.
TEST_F(PacketHolderTest, AWorkersHeldBackReleasesFreeThePacketOnceItIsIdle) {
    const uint64_t before = PPacketWrapper::FixedAlloc().GetCount();
    PPacket packet;
    const uint8_t bytes[100] = {0x17, 0x01};
    packet.payload.Write(bytes, sizeof bytes);
    packet.header.length = sizeof bytes;
    PPacketWrapper* wrapper = PPacketWrapper::Create(packet);
    ASSERT_NE(wrapper, nullptr);
    ASSERT_TRUE(qvxtest::RunOnWorker(m_manager, [wrapper] {
        for (int i = 0; i < 3; ++i)
            delete new PPacketHolder(wrapper);
    }));
    wrapper->Release();
    EXPECT_TRUE(qvxtest::Eventually([&] { return PPacketWrapper::FixedAlloc().GetCount() == before; }, 2s));
}

// A burst of holders freed on a worker leaves no free slots behind it once free memory is released: the
// worker's own go back when it is idle, the chains handed between threads are bounded and given back.
TEST_F(PacketHolderTest, FreeHolderSlotsOfABurstGoBackToTheirPool) {
    const uint64_t before = PPacketHolder::FixedAlloc().GetCount();
    ASSERT_TRUE(qvxtest::RunOnWorker(m_manager, [] {
        std::vector<PPacketHolder*> holders(20000);
        for (PPacketHolder*& holder : holders)
            holder = new PPacketHolder(nullptr);
        for (PPacketHolder* holder : holders)
            delete holder;
    }));
    EXPECT_TRUE(qvxtest::Eventually([&] {
        NW::NWReleaseFreeMemory();
        return PPacketHolder::FixedAlloc().GetCount() == before;
    }, 2s)) << PPacketHolder::FixedAlloc().GetCount() - before << " slots kept";
}

}  // namespace
