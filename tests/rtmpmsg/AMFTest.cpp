// AMF values: tables, lists, clones and number conversions.
#include "rtmpmsg/AMF.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "rtmpmsg/AMFCodec.h"

using namespace AMF;

namespace {

std::string Names(const AMFTable& table) {
    std::string names;
    for (AMFTableEntry* e = table.MembersBegin(); e != table.MembersEnd(); e = table.NextMember(e))
        names += std::string(e->NameText(), e->NameLength()) + ",";
    return names;
}

}  // namespace

TEST(AMFTable, SetMemberKeepsPlaceAndAppendsNewNames) {
    AMFVarPtr object(new AMF0Object);
    AMFTable* table = AsTable(object);
    table->SetNumber("a", 1);
    table->SetString("b", "x");
    table->SetBool("c", true);
    AMFVarPtr old = table->GetMember("b");
    table->SetNumber("b", 2);
    EXPECT_EQ(Names(*table), "a,b,c,");
    EXPECT_EQ(AsNumber(table->GetMember("b"))->GetDouble(), 2);
    EXPECT_EQ(old.UseCount(), 1);  // the table let go of the old value
    EXPECT_FALSE(table->GetMember("B"));  // names are case-sensitive
    EXPECT_FALSE(table->GetMember("missing"));
    table->SetMember("d", AMFVarPtr());
    EXPECT_EQ(Names(*table), "a,b,c,d,");
    // Names are bytes: a zero byte is part of the name.
    table->SetMember("e\0f", 3, NewAMFNull());
    EXPECT_FALSE(table->GetMember("e"));
    EXPECT_TRUE(table->GetMember("e\0f", 3));
}

TEST(AMFTable, ArraysAndLists) {
    AMF3Array array;
    EXPECT_EQ(array.AppendDense(NewAMFInteger(1)), 1u);
    EXPECT_EQ(array.AppendString("two"), 2u);
    EXPECT_EQ(array.DenseCount(), 2u);
    EXPECT_FALSE(array.GetDense(2));
    EXPECT_EQ(AsNumber(array.PopFront())->GetInteger(), 1);
    EXPECT_TRUE(AsString(array.PopFront())->Equals("two"));
    EXPECT_FALSE(array.PopFront());

    AMF0ECMAArray ecma;
    ecma.AppendValue(AMFVarPtr());
    ecma.AppendValue(NewAMFNull());
    EXPECT_EQ(ecma.ValueCount(), 1u);

    AMFVarWrapper typed(AMF_TYPE_STRING, false);
    EXPECT_EQ(typed.Type(), AMF_TYPE_STRING);
    EXPECT_EQ(AMFVarWrapper(200, true).Type(), 0);
}

TEST(AMFClone, CopiesMembersAndKeepsSharedValuesShared) {
    AMFVarPtr shared(new AMF0Object);
    AsTable(shared)->SetString("k", "v");
    AMFVarPtr root(new AMF0Object);
    AsTable(root)->SetMember("x", shared);
    AsTable(root)->SetMember("y", shared);
    AMFVarPtr copy(root->Clone());
    ASSERT_NE(AsObject(copy), nullptr);
    AMFVarPtr x = AsTable(copy)->GetMember("x");
    EXPECT_NE(x.get(), shared.get());  // members are copies
    EXPECT_EQ(x.get(), AsTable(copy)->GetMember("y").get());  // but one copy for one shared value
    AsTable(shared)->SetString("k", "changed");
    EXPECT_TRUE(AsString(AsTable(x)->GetMember("k"))->Equals("v"));
}

// A tree of shared references: each level refers twice to the next one. Copying it member by member
// would make 2^60 objects.
TEST(AMFClone, DeepSharedGraphStaysLinear) {
    AMFVarPtr node(new AMF3Object);
    for (int i = 0; i < 60; ++i) {
        AMFVarPtr parent(new AMF3Object);
        AsTable(parent)->SetMember("a", node);
        AsTable(parent)->SetMember("b", node);
        node = parent;
    }
    AMFVarPtr copy = CloneValue(node);
    AMFVarPtr a = AsTable(copy)->GetMember("a");
    EXPECT_EQ(a.get(), AsTable(copy)->GetMember("b").get());

    // Encoded in AMF0 the second occurrence at each level is an AMF3 object reference.
    AMFCodecCtx ctx(AMF_ENCODING_AMF0);
    NW::NWBuffer buffer;
    NW::NWBOStream out(&buffer);
    out.SetContext(&ctx);
    Encode(out, copy);
    EXPECT_LT(buffer.GetSize(), 2000u);
}

TEST(AMFClone, KindsOfValues) {
    AMFVarPtr strict(new AMF0SArray);
    AsStrictArray(strict)->Append(NewAMFString("s"));
    AMFVarPtr strictCopy = CloneValue(strict);
    EXPECT_NE(AsStrictArray(strictCopy)->At(0).get(), AsStrictArray(strict)->At(0).get());
    EXPECT_TRUE(AsString(AsStrictArray(strictCopy)->At(0))->Equals("s"));

    AMFVarPtr dense(new AMF3Array);
    AsAMF3Array(dense)->AppendString("d");
    EXPECT_EQ(AsAMF3Array(CloneValue(dense))->GetDense(0).get(), AsAMF3Array(dense)->GetDense(0).get());

    AMFVarPtr bytes(new AMF3ByteArray);
    AsByteArray(bytes)->Append("abc", 3);
    EXPECT_EQ(AsByteArray(CloneValue(bytes))->Length(), 3u);

    AMFVarPtr number(new AMFNumber(true, int32_t(-7)));
    AMFVarPtr numberCopy = CloneValue(number);
    EXPECT_TRUE(AsNumber(numberCopy)->IsInteger());
    EXPECT_EQ(AsNumber(numberCopy)->GetInteger(), -7);

    AMFVarPtr object(new AMF3Object);
    AMFVarPtr objectCopy = CloneValue(object);
    EXPECT_EQ(AsAMF3Object(objectCopy)->GetTraits(), AsAMF3Object(object)->GetTraits());
    EXPECT_FALSE(CloneValue(AMFVarPtr()));
}

TEST(AMFNumber, ConversionsOfNetworkDoubles) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        int32_t i32;
        uint32_t u32;
        int64_t i64;
    } cases[] = {
        {2.9, 2, 2, 2},
        {-2.9, -2, 0, -2},
        {nan, 0, 0, 0},
        {inf, INT32_MAX, UINT32_MAX, INT64_MAX},
        {-inf, INT32_MIN, 0, INT64_MIN},
        {1e20, INT32_MAX, UINT32_MAX, 100000000000000000000.0 > 9.2e18 ? INT64_MAX : 0},
        {4294967295.0, INT32_MAX, UINT32_MAX, 4294967295LL},
        {-2147483649.0, INT32_MIN, 0, -2147483649LL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(AMFDoubleToInt32(c.value), c.i32);
        EXPECT_EQ(AMFDoubleToUInt32(c.value), c.u32);
        EXPECT_EQ(AMFDoubleToInt64(c.value), c.i64);
        AMFNumber number(false, c.value);
        EXPECT_EQ(number.GetInteger(), c.i32);
        EXPECT_EQ(number.ToInt64(), c.i64);
    }
    AMFNumber integer(true, 3.7);
    EXPECT_TRUE(integer.IsInteger());
    EXPECT_EQ(integer.GetInteger(), 3);
    AMFNumber negative(true, int32_t(-1));
    EXPECT_EQ(negative.GetDouble(), -1.0);
}

// An application may build a value that holds itself; encoding it ends, and the tree is freed once the
// cycle is broken.
TEST(AMFEncode, SelfHoldingObjectEnds) {
    AMFVarPtr object(new AMF0Object);
    AsTable(object)->SetMember("self", object);
    AMFCodecCtx ctx(AMF_ENCODING_AMF0);
    NW::NWBuffer buffer;
    NW::NWBOStream out(&buffer);
    out.SetContext(&ctx);
    Encode(out, object);
    // 256 levels of 03 00 04 "self", then null where the depth ran out, then the end markers.
    EXPECT_EQ(buffer.GetSize(), AMFCodecCtx::kMaxEncodeDepth * 7 + 1 + AMFCodecCtx::kMaxEncodeDepth * 3);
    ctx.SetEncoding(AMF_ENCODING_AMF3);
    buffer.Clear();
    Encode(out, object);  // in AMF3 the object is registered before its members: a reference
    EXPECT_EQ(buffer.GetSize(), 11u);
    AsTable(object)->ClearMembers();
}
