/*
 * Round-trips NWFVar values through the binary encoding and checks their bytes. BinaryOf writes a
 * value into an NWBuffer and drains it, optionally with the leading type marker. RoundTrip writes
 * with NWWriteVar and reads back with NWReadVar, so most tests build a value, pass it through, and
 * compare fields. The tests also cover the U29 integer coding, Clone, Set replacement, Sort, array
 * access, malformed input, and one nesting limit shared by reader and writer.
 */
#include "NW/NWFVar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace NW;

namespace {

// Without withType only the value's body is written, so the golden bytes in ObjectGoldenBytes
// start at the first entry; ArrayGoldenBytes passes true and starts with the type marker.
std::vector<uint8_t> BinaryOf(const NWFVar& v, bool withType = false) {
    NWBuffer buf;
    NWBOStream out(&buf);
    if (withType)
        NWWriteVar(out, &v);
    else
        v.Write(out);
    // Read drains the buffer, so the returned vector holds exactly what the write produced.
    std::vector<uint8_t> bytes(buf.GetReadable());
    buf.Read(bytes.data(), uint32_t(bytes.size()));
    return bytes;
}

std::unique_ptr<NWFVar> RoundTrip(const NWFVar& v) {
    NWBuffer buf;
    NWBOStream out(&buf);
    NWWriteVar(out, &v);
    NWBIStream in(&buf);
    std::unique_ptr<NWFVar> back(NWReadVar(in));
    // The reader must consume every written byte; leftovers would mean reader and writer disagree
    // on the length.
    EXPECT_EQ(in.Available(), 0u);
    return back;
}

}  // namespace

TEST(NWFVarTest, CreateKnowsTypesZeroToTwelve) {
    for (int t = 0; t <= 12; ++t) {
        std::unique_ptr<NWFVar> v(NWFVar::Create(t));
        ASSERT_NE(v, nullptr) << t;
        EXPECT_EQ(v->GetType(), t == NWF_INT ? NWF_INT : t);
    }
    // Type numbers outside 0 to 12 give null, including 13 just past the range and 32.
    EXPECT_EQ(NWFVar::Create(13), nullptr);
    EXPECT_EQ(NWFVar::Create(-1), nullptr);
    EXPECT_EQ(NWFVar::Create(32), nullptr);
}

TEST(NWFVarTest, IntegerGoldenBytesAtTheTwentyNineBitLimit) {
    // 0x0FFFFFFF is the largest value still written as a four-byte integer; 0x10000000 already
    // reports NWF_DOUBLE and comes back as 268435456.0.
    NWFInt small(0x0FFFFFFF);
    EXPECT_EQ(small.GetType(), NWF_INT);
    EXPECT_EQ(BinaryOf(small), (std::vector<uint8_t>{0xBF, 0xFF, 0xFF, 0xFF}));
    NWFInt big(0x10000000);
    EXPECT_EQ(big.GetType(), NWF_DOUBLE);
    std::unique_ptr<NWFVar> back = RoundTrip(big);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->GetType(), NWF_DOUBLE);
    EXPECT_EQ(static_cast<NWFDouble*>(back.get())->m_value, 268435456.0);
}

TEST(NWFVarTest, U29CodingTable) {
    struct Case {
        uint32_t value;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {0, {0x00}},
        {0x7F, {0x7F}},
        {0x80, {0x81, 0x00}},
        {0x3FFF, {0xFF, 0x7F}},
        {0x4000, {0x81, 0x80, 0x00}},
        {0x1FFFFF, {0xFF, 0xFF, 0x7F}},
        {0x200000, {0x80, 0xC0, 0x80, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        NWBuffer buf;
        NWBOStream out(&buf);
        NWWriteU29(out, c.value);
        std::vector<uint8_t> bytes(buf.GetReadable());
        // Peek, not Read, leaves the bytes in the buffer so the NWBIStream below can decode them
        // again.
        buf.Peek(bytes.data(), uint32_t(bytes.size()));
        EXPECT_EQ(bytes, c.bytes);
        NWBIStream in(&buf);
        int32_t v = -1;
        // NWReadU29 returns the number of bytes consumed, so each case checks both length and
        // value.
        EXPECT_EQ(NWReadU29(in, v), c.bytes.size());
        EXPECT_EQ(uint32_t(v), c.value);
    }
    // A four-byte value with bit 28 set reads back negative.
    const uint8_t neg[] = {0xFF, 0xFF, 0xFF, 0xFF};
    NWFBIStream in(neg, 4);
    int32_t v = 0;
    EXPECT_EQ(NWReadU29(in, v), 4u);
    EXPECT_EQ(v, -1);
    // Ran out.
    const uint8_t cut[] = {0x81};
    NWFBIStream short_in(cut, 1);
    // A lead byte that promises more bytes with nothing after it consumes nothing and returns 0.
    EXPECT_EQ(NWReadU29(short_in, v), 0u);
}

TEST(NWFVarTest, EmptyStringIsOneZeroByte) {
    NWFString s;
    EXPECT_EQ(BinaryOf(s), (std::vector<uint8_t>{0x00}));
    std::unique_ptr<NWFVar> back = RoundTrip(s);
    ASSERT_NE(back, nullptr);
    // An empty string reads back with length 0, so the single zero byte is enough.
    EXPECT_EQ(static_cast<NWFString*>(back.get())->m_value.length(), 0u);
}

TEST(NWFVarTest, ObjectGoldenBytes) {
    NWFObject o;
    o.Set("ab", new NWFTrue);
    o.Set("x2", new NWFInt(7));
    EXPECT_EQ(BinaryOf(o), (std::vector<uint8_t>{0x02, 0x61, 0x62, 0x03, 0x02, 0x78, 0x32, 0x04, 0x07, 0x01}));
}

TEST(NWFVarTest, ArrayGoldenBytes) {
    NWFArray a;
    a.Push(new NWFInt(1));
    a.PushString("z");
    // The dense value 1 and the string "z" appear in push order after the array's header.
    EXPECT_EQ(BinaryOf(a, true), (std::vector<uint8_t>{0x09, 0x02, 0x01, 0x04, 0x01, 0x06, 0x01, 0x7A}));
}

TEST(NWFVarTest, OneCharacterNamesRoundTrip) {
    NWFObject o;
    o.Set("a", new NWFInt(5));
    o.Set("b", new NWFString("q"));
    // An empty name is a legal key and must be found again after the round trip.
    o.Set("", new NWFNull);
    o.Set("long name", new NWFFalse);
    std::unique_ptr<NWFVar> back = RoundTrip(o);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->GetType(), NWF_OBJECT);
    auto* t = static_cast<NWFObject*>(back.get());
    EXPECT_EQ(t->GetEntryCount(), 4u);
    ASSERT_NE(t->Get("a"), nullptr);
    EXPECT_EQ(static_cast<NWFInt*>(t->Get("a"))->m_value, 5u);
    ASSERT_NE(t->Get("b"), nullptr);
    EXPECT_TRUE(static_cast<NWFString*>(t->Get("b"))->m_value.Equals("q"));
    ASSERT_NE(t->Get(""), nullptr);
    EXPECT_EQ(t->Get("")->GetType(), NWF_NULL);
    ASSERT_NE(t->Get("long name"), nullptr);
}

TEST(NWFVarTest, NestedValuesRoundTrip) {
    NWFArray a;
    a.Set("name", new NWFString("value"));
    auto* inner = new NWFObject;
    inner->SetDouble("pi", 3.25);
    inner->Set("when", new NWFDate(3, 1.5e12));
    auto* bytes = new NWFByteArray;
    bytes->m_buffer.Write("\x00\x01\x02", 3);
    inner->Set("raw", bytes);
    a.Push(inner);
    a.Push(new NWFXml("<x/>"));
    a.Push(new NWFUndefined);
    // 0xFFFFFFFF does not fit the integer coding, so it is written as a double and read back as
    // 4294967295.0.
    a.Push(new NWFInt(0xFFFFFFFF));

    std::unique_ptr<NWFVar> back = RoundTrip(a);
    ASSERT_NE(back, nullptr);
    auto* b = static_cast<NWFArray*>(back.get());
    // GetLength counts only the four pushed values; the entry set by name is not counted.
    ASSERT_EQ(b->GetLength(), 4u);
    EXPECT_TRUE(static_cast<NWFString*>(b->Get("name"))->m_value.Equals("value"));
    auto* o = static_cast<NWFObject*>(b->At(0));
    ASSERT_EQ(o->GetType(), NWF_OBJECT);
    EXPECT_EQ(static_cast<NWFDouble*>(o->Get("pi"))->m_value, 3.25);
    auto* date = static_cast<NWFDate*>(o->Get("when"));
    EXPECT_EQ(date->m_zone, 3);
    EXPECT_EQ(date->m_time, 1.5e12);
    auto* raw = static_cast<NWFByteArray*>(o->Get("raw"));
    ASSERT_EQ(raw->m_buffer.GetSize(), 3u);
    uint8_t got[3];
    raw->m_buffer.Peek(got, 3);
    EXPECT_EQ(std::memcmp(got, "\x00\x01\x02", 3), 0);
    EXPECT_EQ(b->At(1)->GetType(), NWF_XML);
    EXPECT_EQ(b->At(2)->GetType(), NWF_UNDEFINED);
    EXPECT_EQ(static_cast<NWFDouble*>(b->At(3))->m_value, 4294967295.0);
    // The source byte array still holds its bytes after being written.
    EXPECT_EQ(bytes->m_buffer.GetReadable(), 3u);
}

TEST(NWFVarTest, CloneIsDeepAndIndependent) {
    NWFObject o;
    o.Set("s", new NWFString("text"));
    auto* arr = new NWFArray;
    arr->PushString("one");
    o.Set("list", arr);
    std::unique_ptr<NWFVar> copy(o.Clone());
    ASSERT_NE(copy, nullptr);
    // Changing the original's string and array after Clone must leave the copy as it was: "text"
    // and one element.
    static_cast<NWFString*>(o.Get("s"))->m_value.Append("!");
    arr->PushString("two");
    auto* c = static_cast<NWFObject*>(copy.get());
    EXPECT_TRUE(static_cast<NWFString*>(c->Get("s"))->m_value.Equals("text"));
    EXPECT_EQ(static_cast<NWFArray*>(c->Get("list"))->GetLength(), 1u);
}

TEST(NWFVarTest, SetOnAnExistingNameDeletesTheOldValue) {
    // The NWFDouble pool's live count shows whether the replaced double was freed: it stays one
    // above the start after the second SetDouble.
    uint64_t before = NWFDouble::FixedAlloc().GetCount();
    NWFObject o;
    o.SetDouble("n", 1);
    EXPECT_EQ(NWFDouble::FixedAlloc().GetCount(), before + 1);
    o.SetDouble("n", 2);
    EXPECT_EQ(NWFDouble::FixedAlloc().GetCount(), before + 1);
    EXPECT_EQ(o.GetEntryCount(), 1u);
    EXPECT_EQ(static_cast<NWFDouble*>(o.Get("n"))->m_value, 2);
}

TEST(NWFVarTest, SortReordersEntries) {
    NWFObject o;
    o.SetDouble("a", 1);
    o.SetDouble("b", 3);
    o.SetDouble("c", 2);
    // The comparator returns negative when x should come first, so larger values lead: b (3), c
    // (2), a (1).
    o.Sort([](const NWFTableEntry* x, const NWFTableEntry* y) {
        double a = static_cast<NWFDouble*>(x->m_value)->m_value, b = static_cast<NWFDouble*>(y->m_value)->m_value;
        return a > b ? -1 : a < b ? 1 : 0;
    });
    std::vector<std::string> names;
    for (NWFTableEntry* e : o.Entries())
        names.push_back(e->m_name.c_str());
    EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "a"}));
}

TEST(NWFVarTest, ArrayPopAndAt) {
    NWFArray a;
    // Push returns the new length.
    EXPECT_EQ(a.Push(new NWFTrue), 1u);
    EXPECT_EQ(a.Push(new NWFFalse), 2u);
    // At one past the last index gives null instead of failing.
    EXPECT_EQ(a.At(2), nullptr);
    std::unique_ptr<NWFVar> last(a.Pop());
    EXPECT_EQ(last->GetType(), NWF_FALSE);
    EXPECT_EQ(a.GetLength(), 1u);
}

TEST(NWFVarTest, TruncatedAndHostileInputStopsQuietly) {
    // A table whose entry runs out mid-name, a byte array claiming far more bytes than exist, and a
    // deep nest of arrays.
    std::vector<std::vector<uint8_t>> inputs = {
        {NWF_OBJECT, 0x05, 'a', 'b'},
        {NWF_BYTEARRAY, 0xBF, 0xFF, 0xFF, 0xFF, 1, 2, 3},
        {NWF_ARRAY, 0xBF, 0xFF, 0xFF, 0xFF, 0x01, NWF_TRUE},
        {NWF_STRING, 0x85},
    };
    std::vector<uint8_t> deep;
    // 100000 levels is far past the 256-level limit shown in the nesting test below.
    for (int i = 0; i < 100000; ++i) {
        deep.push_back(NWF_ARRAY);
        deep.push_back(0x01);  // one dense value
        deep.push_back(0x01);  // no named entries
    }
    for (const auto& bytes : inputs) {
        NWFBIStream in(bytes.data(), uint32_t(bytes.size()));
        std::unique_ptr<NWFVar> v(NWReadVar(in));
        // Each truncated or oversized input still yields a value built from what could be read,
        // not null.
        EXPECT_NE(v, nullptr);
    }
    // Nesting past the limit fails the read as a whole.
    NWFBIStream in(deep.data(), uint32_t(deep.size()));
    EXPECT_EQ(std::unique_ptr<NWFVar>(NWReadVar(in)), nullptr);
}

namespace {

// Objects nested `objects` deep (each the value of entry "ab" of its parent) around one array that
// holds the empty string; depth counts the array too.
std::vector<uint8_t> NestedBytes(int objects) {
    std::vector<uint8_t> b = {NWF_OBJECT};
    // The first object is written before the loop, so the loop adds objects minus one more, each
    // as entry "ab" of the one before.
    for (int i = 1; i < objects; ++i)
        b.insert(b.end(), {0x02, 'a', 'b', NWF_OBJECT});
    b.insert(b.end(), {0x02, 'a', 'b', NWF_ARRAY, 0x01, NWF_END_OF_TABLE, NWF_STRING, 0x00});
    // One end-of-table byte per object closes them all, innermost first.
    b.insert(b.end(), size_t(objects), NWF_END_OF_TABLE);
    return b;
}

}  // namespace

TEST(NWFVarTest, NestingLimitIsTheSameForReaderAndWriter) {
    // 255 objects and the array: 256 levels, the most there may be. Reads whole and writes back the same.
    std::vector<uint8_t> limit = NestedBytes(255);
    NWFBIStream in(limit.data(), uint32_t(limit.size()));
    std::unique_ptr<NWFVar> v(NWReadVar(in));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(in.Available(), 0u);
    // Writing the value back with its type marker reproduces the input byte for byte.
    EXPECT_EQ(BinaryOf(*v, true), limit);

    // One more object: the array sits one level too deep. Reading fails as a whole instead of leaving
    // the array's body for the objects above it to take as entries.
    std::vector<uint8_t> over = NestedBytes(256);
    NWFBIStream overIn(over.data(), uint32_t(over.size()));
    EXPECT_EQ(std::unique_ptr<NWFVar>(NWReadVar(overIn)), nullptr);

    // The writer refuses the same value and writes nothing of it.
    NWFObject deeper;
    // release hands ownership to deeper, whose extra level puts the array at 257.
    deeper.Set("ab", v.release());
    NWBuffer buf;
    NWBOStream out(&buf);
    // NWWriteVar reports the failure with false, and the empty buffer shows nothing was written
    // before the limit was found.
    EXPECT_FALSE(NWWriteVar(out, &deeper));
    EXPECT_EQ(buf.GetReadable(), 0u);
    // A reader still works after a failed read on the same thread.
    NWFBIStream again(limit.data(), uint32_t(limit.size()));
    EXPECT_NE(std::unique_ptr<NWFVar>(NWReadVar(again)), nullptr);
}
