/*
 * Tests the intrusive doubly linked list NWNodeList and its typed wrapper TNodeList. Each node
 * records the list that holds it. Pushing a linked node onto any list therefore unlinks it from
 * its current one first, and a destroyed node takes itself out of its list. Counts, links and each
 * node's list are checked after pushes, pops, moves, inserts and replacements, and each test
 * empties its lists before returning.
 */
#include "NW/NWNodeList.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using NW::NWNodeList;
using NW::TNodeList;

namespace {

// A list node that carries an int so tests can read back the order.
struct Item : NWNodeList::Node {
    explicit Item(int v) : value(v) {}
    int value;
};

// Collects the values from the front to the back.
std::vector<int> Values(const TNodeList<Item>& list) {
    std::vector<int> out;
    for (Item* item : list)
        out.push_back(item->value);
    return out;
}

// Walks both directions and checks the count and each node's list against the links.
void ExpectConsistent(const NWNodeList& list) {
    uint32_t forward = 0;
    const NWNodeList::Node* prev = nullptr;
    for (NWNodeList::Node* n = list.Begin(); n != list.End(); n = n->Next()) {
        ASSERT_EQ(n->List(), &list);
        if (prev) {
            ASSERT_EQ(n->Prev(), prev);
        }
        prev = n;
        ++forward;
    }
    EXPECT_EQ(forward, list.GetCount());
    // Back must be the last node reached going forward, or null when the list is empty.
    EXPECT_EQ(list.Back(), list.GetCount() ? prev : nullptr);
}

}  // namespace

TEST(NWNodeList, PushPopKeepOrderAndCount) {
    TNodeList<Item> list;
    Item a(1), b(2), c(3);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.Begin(), list.End());
    EXPECT_EQ(list.PopFront(), nullptr);
    EXPECT_EQ(list.PopBack(), nullptr);
    list.PushBack(&a);
    list.PushBack(&b);
    // PushFront puts c ahead of a and b, giving 3, 1, 2.
    list.PushFront(&c);
    EXPECT_EQ(Values(list), (std::vector<int>{3, 1, 2}));
    ExpectConsistent(list);
    EXPECT_EQ(list.PopFront(), &c);
    EXPECT_EQ(list.PopBack(), &b);
    // A popped node keeps no link to its list.
    EXPECT_FALSE(c.IsLinked());
    EXPECT_EQ(list.GetCount(), 1u);
    EXPECT_EQ(list.Front(), &a);
    EXPECT_EQ(list.Back(), &a);
    list.PopFront();
}

TEST(NWNodeList, MovingANodeBetweenListsFixesBothCounts) {
    TNodeList<Item> listA, listB;
    Item x(1), y(2), z(3);
    listA.PushBack(&x);
    listA.PushBack(&y);
    listB.PushBack(&z);
    // x is still in listA. Pushing it onto listB first removes it there, which is why listA's
    // count drops to 1.
    listB.PushBack(&x);
    EXPECT_EQ(listA.GetCount(), 1u);
    EXPECT_EQ(listB.GetCount(), 2u);
    EXPECT_EQ(x.List(), &listB);
    EXPECT_EQ(Values(listA), (std::vector<int>{2}));
    EXPECT_EQ(Values(listB), (std::vector<int>{3, 1}));
    // Pushing a node to the back of its own list moves it there without changing the count.
    listB.PushBack(&z);
    EXPECT_EQ(Values(listB), (std::vector<int>{1, 3}));
    listB.PushFront(&x);  // already first
    EXPECT_EQ(Values(listB), (std::vector<int>{1, 3}));
    ExpectConsistent(listA);
    ExpectConsistent(listB);
    // Remove is static and uses the list the node records. On a node that is not linked it changes
    // nothing.
    NWNodeList::Remove(&x);
    NWNodeList::Remove(&x);  // a second removal does nothing
    EXPECT_EQ(listB.GetCount(), 1u);
    listA.PopFront();
    listB.PopFront();
}

TEST(NWNodeList, InsertBeforeAndAt) {
    TNodeList<Item> list;
    Item a(1), b(2), c(3);
    EXPECT_EQ(list.At(0), nullptr);
    list.PushBack(&a);
    list.PushBack(&c);
    // InsertBefore returns the node it inserted. A null node inserts nothing and returns null.
    EXPECT_EQ(list.InsertBefore(&c, &b), &b);
    EXPECT_EQ(list.InsertBefore(&c, nullptr), nullptr);
    EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(list.At(0), &a);
    EXPECT_EQ(list.At(2), &c);
    // At returns null for any index outside the range 0 to count - 1, including -1.
    EXPECT_EQ(list.At(3), nullptr);
    EXPECT_EQ(list.At(-1), nullptr);
    EXPECT_TRUE(list.Contains(&b));
    EXPECT_FALSE(list.Contains(nullptr));
    EXPECT_EQ(list.NextOf(&a), &b);
    // NextOf the last node is null, not the End sentinel.
    EXPECT_EQ(list.NextOf(&c), nullptr);
    while (list.PopFront()) {
    }
}

TEST(NWNodeList, ReplaceTakesOverThePlace) {
    TNodeList<Item> list, other;
    Item a(1), b(2), c(3), r(9);
    list.PushBack(&a);
    list.PushBack(&b);
    list.PushBack(&c);
    other.PushBack(&r);
    // r leaves other and takes b's place, so list keeps its count of 3, other becomes empty, and b
    // is unlinked.
    list.Replace(&b, &r);
    EXPECT_EQ(Values(list), (std::vector<int>{1, 9, 3}));
    EXPECT_EQ(list.GetCount(), 3u);
    EXPECT_EQ(other.GetCount(), 0u);
    EXPECT_FALSE(b.IsLinked());
    ExpectConsistent(list);
    while (list.PopFront()) {
    }
}

TEST(NWNodeList, DestroyedNodeLeavesItsList) {
    TNodeList<Item> list;
    Item keep(1);
    list.PushBack(&keep);
    {
        auto gone = std::make_unique<Item>(2);
        list.PushBack(gone.get());
        // A copy gets none of the original's links, so it is unlinked and the count stays 2.
        Item copy(*gone);  // a copy is not linked anywhere
        EXPECT_FALSE(copy.IsLinked());
        EXPECT_EQ(list.GetCount(), 2u);
    }
    // Destroying gone removed it, so only keep remains.
    EXPECT_EQ(list.GetCount(), 1u);
    EXPECT_EQ(Values(list), (std::vector<int>{1}));
    ExpectConsistent(list);
    // Unlink returns what followed the removed node, here End because keep was last.
    EXPECT_EQ(keep.Unlink(), list.End());
}
