// The AMF codec against the public AMF0/AMF3 wire forms: golden bytes per marker, references, the AVM+
// switch, round trips, and malformed input from the network.
#include "rtmpmsg/AMFCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "NW/NWLogger.h"
#include "NW/NWStream.h"

using namespace AMF;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Double(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    Bytes out(8);
    for (int i = 0; i < 8; ++i)
        out[i] = uint8_t(bits >> (56 - 8 * i));
    return out;
}

// AMF0 member name or short string body: u16 length and the bytes.
Bytes Name(const std::string& name) { return Concat({{uint8_t(name.size() >> 8), uint8_t(name.size())}, Text(name)}); }

Bytes BufferBytes(NW::NWBuffer& buffer) {
    Bytes out(buffer.GetSize());
    buffer.Rewind();
    if (!out.empty())
        buffer.Peek(out.data(), uint32_t(out.size()));
    return out;
}

// Encodes the values one after another with one context.
Bytes EncodeAll(uint8_t encoding, const std::vector<AMFVarPtr>& values) {
    AMFCodecCtx ctx(encoding);
    NW::NWBuffer buffer;
    NW::NWBOStream out(&buffer);
    out.SetContext(&ctx);
    for (const AMFVarPtr& value : values)
        Encode(out, value);
    EXPECT_EQ(ctx.GetEncoding(), encoding);
    return BufferBytes(buffer);
}

Bytes EncodeOne(uint8_t encoding, const AMFVarPtr& value) { return EncodeAll(encoding, {value}); }

// Decodes every value of bytes with one context.
std::vector<AMFVarPtr> DecodeAll(uint8_t encoding, const Bytes& bytes) {
    AMFCodecCtx ctx(encoding);
    NW::NWFBIStream in(bytes.data(), uint32_t(bytes.size()));
    in.SetContext(&ctx);
    std::vector<AMFVarPtr> values;
    while (in.Available() > 0) {
        values.push_back(Decode(in));
        EXPECT_EQ(ctx.GetEncoding(), encoding);
    }
    return values;
}

AMFVarPtr DecodeOne(uint8_t encoding, const Bytes& bytes) {
    std::vector<AMFVarPtr> values = DecodeAll(encoding, bytes);
    EXPECT_EQ(values.size(), 1u);
    return values.empty() ? AMFVarPtr() : values[0];
}

std::string Hex(const Bytes& bytes) {
    std::string out;
    char digits[4];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof(digits), "%02X ", b);
        out += digits;
    }
    return out;
}

#define EXPECT_BYTES(expected, actual) EXPECT_EQ(Hex(expected), Hex(actual))

AMFVarPtr Obj0(std::initializer_list<std::pair<const char*, AMFVarPtr>> members) {
    AMFVarPtr object(new AMF0Object);
    for (auto& member : members)
        AsTable(object)->SetMember(member.first, member.second);
    return object;
}

AMFVarPtr Obj3(std::initializer_list<std::pair<const char*, AMFVarPtr>> members) {
    AMFVarPtr object(new AMF3Object);
    for (auto& member : members)
        AsTable(object)->SetMember(member.first, member.second);
    return object;
}

std::string StringOf(const AMFVarPtr& value) {
    AMFString* text = AsString(value);
    return text ? std::string(text->c_str(), text->length()) : std::string("<not a string>");
}

double NumberOf(const AMFVarPtr& value) {
    AMFNumber* number = AsNumber(value);
    return number ? number->GetDouble() : -12345.0;
}

// A value, its exact bytes in one encoding, and back: what decodes encodes to the same bytes again.
struct GoldenCase {
    const char* name;
    AMFVarPtr value;
    Bytes bytes;
};

void ExpectGolden(uint8_t encoding, const GoldenCase& c) {
    SCOPED_TRACE(c.name);
    EXPECT_BYTES(c.bytes, EncodeOne(encoding, c.value));
    AMFVarPtr back = DecodeOne(encoding, c.bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Type(), c.value->Type());
    EXPECT_BYTES(c.bytes, EncodeOne(encoding, back));
}

}  // namespace

// ---- AMF0 golden bytes ----

TEST(AMFCodecAMF0, ScalarMarkers) {
    const GoldenCase cases[] = {
        {"number", NewAMFNumber(1.5), Concat({{0x00}, Double(1.5)})},
        {"negative integer keeps its sign", NewAMFInteger(-1), Concat({{0x00}, Double(-1.0)})},
        {"true", NewAMFBool(true), {0x01, 0x01}},
        {"false", NewAMFBool(false), {0x01, 0x00}},
        {"string", NewAMFString("ab"), {0x02, 0x00, 0x02, 'a', 'b'}},
        {"empty string", NewAMFString(""), {0x02, 0x00, 0x00}},
        {"null", NewAMFNull(), {0x05}},
        {"undefined", NewAMFUndefined(), {0x06}},
        {"date", AMFVarPtr(new AMFDate(1e12)), Concat({{0x0B}, Double(1e12), {0x00, 0x00}})},
        {"xml document", AMFVarPtr(new AMF0XmlDoc("<a/>")), Concat({{0x0F, 0, 0, 0, 4}, Text("<a/>")})},
    };
    for (const GoldenCase& c : cases)
        ExpectGolden(AMF_ENCODING_AMF0, c);
}

TEST(AMFCodecAMF0, StringLengthBoundary) {
    // Up to 65534 bytes a short string (marker 2, u16); from 65535 on a long string (marker 12, u32).
    for (uint32_t length : {65534u, 65535u, 70000u}) {
        SCOPED_TRACE(length);
        std::string text(length, 'x');
        text[length / 2] = '\0';  // bytes, not C strings
        Bytes encoded = EncodeOne(AMF_ENCODING_AMF0, NewAMFString(text.data(), length));
        Bytes header = length <= 65534
                           ? Bytes{0x02, uint8_t(length >> 8), uint8_t(length)}
                           : Bytes{0x0C, uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
        ASSERT_EQ(encoded.size(), header.size() + length);
        EXPECT_BYTES(header, Bytes(encoded.begin(), encoded.begin() + long(header.size())));
        EXPECT_EQ(StringOf(DecodeOne(AMF_ENCODING_AMF0, encoded)), text);
    }
}

TEST(AMFCodecAMF0, ObjectMembersInOrder) {
    AMFVarPtr object = Obj0({{"b", NewAMFNumber(1)}, {"a", NewAMFString("x")}, {"n", AMFVarPtr()}});
    Bytes expected = Concat({{0x03}, Name("b"), {0x00}, Double(1), Name("a"), {0x02}, Name("x"), Name("n"), {0x05},
                             {0x00, 0x00, 0x09}});
    EXPECT_BYTES(expected, EncodeOne(AMF_ENCODING_AMF0, object));
    AMFVarPtr back = DecodeOne(AMF_ENCODING_AMF0, expected);
    ASSERT_NE(AsObject(back), nullptr);
    AMFTableEntry* first = AsTable(back)->MembersBegin();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->NameText(), "b");
    EXPECT_EQ(StringOf(AsTable(back)->GetMember("a")), "x");
    EXPECT_EQ(AsTable(back)->GetMember("n")->Type(), AMF_TYPE_NULL);
}

TEST(AMFCodecAMF0, TypedObject) {
    Bytes bytes = Concat({{0x10}, Name("Foo"), Name("x"), {0x05}, {0x00, 0x00, 0x09}});
    AMFVarPtr value = DecodeOne(AMF_ENCODING_AMF0, bytes);
    ASSERT_TRUE(value);
    ASSERT_EQ(value->Type(), AMF_TYPE_TYPED_OBJECT);
    EXPECT_EQ(StringOf(static_cast<AMF0TObject*>(value.get())->GetClassName()), "Foo");
    EXPECT_EQ(AsTable(value)->GetMember("x")->Type(), AMF_TYPE_NULL);
    EXPECT_BYTES(bytes, EncodeOne(AMF_ENCODING_AMF0, value));
}

// An ECMA array is marker 8, a u32 count and named members up to 00 00 09; this is onMetaData as
// ffmpeg's FLV muxer writes it.
TEST(AMFCodecAMF0, EcmaArrayOnMetaDataAsFfmpegWritesIt) {
    Bytes bytes = Concat({{0x02}, Name("onMetaData"), {0x08, 0x00, 0x00, 0x00, 0x03}, Name("duration"), {0x00},
                          Double(0.4), Name("width"), {0x00}, Double(64), Name("encoder"), {0x02},
                          Name("Lavf59.27.100"), {0x00, 0x00, 0x09}});
    std::vector<AMFVarPtr> values = DecodeAll(AMF_ENCODING_AMF0, bytes);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(StringOf(values[0]), "onMetaData");
    AMF0ECMAArray* meta = AsECMAArray(values[1]);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->MemberCount(), 3u);
    EXPECT_DOUBLE_EQ(NumberOf(meta->GetMember("duration")), 0.4);
    EXPECT_DOUBLE_EQ(NumberOf(meta->GetMember("width")), 64);
    EXPECT_EQ(StringOf(meta->GetMember("encoder")), "Lavf59.27.100");
    EXPECT_BYTES(bytes, EncodeAll(AMF_ENCODING_AMF0, values));
}

TEST(AMFCodecAMF0, EcmaArrayCountIsAHintAndUnnamedValuesAreIndexed) {
    // A wrong count does not matter: the members run to 00 00 09.
    Bytes lying = Concat({{0x08, 0xFF, 0xFF, 0xFF, 0xFF}, Name("a"), {0x05}, {0x00, 0x00, 0x09}});
    AMFVarPtr value = DecodeOne(AMF_ENCODING_AMF0, lying);
    ASSERT_NE(AsECMAArray(value), nullptr);
    EXPECT_EQ(AsTable(value)->MemberCount(), 1u);

    // No unnamed values: the count is the member count.
    AMFVarPtr empty(new AMF0ECMAArray);
    AsTable(empty)->SetNumber("k", 2);
    EXPECT_BYTES(Concat({{0x08, 0, 0, 0, 1}, Name("k"), {0x00}, Double(2), {0x00, 0x00, 0x09}}),
                 EncodeOne(AMF_ENCODING_AMF0, empty));

    // Unnamed values go first, named by their index, as ECMA arrays carry them.
    AMFVarPtr mixed(new AMF0ECMAArray);
    AsECMAArray(mixed)->AppendValue(NewAMFString("z"));
    AsECMAArray(mixed)->AppendValue(AMFVarPtr());  // ignored
    AsTable(mixed)->SetBool("b", true);
    Bytes expected = Concat({{0x08, 0, 0, 0, 2}, Name("0"), {0x02}, Name("z"), Name("b"), {0x01, 0x01}, {0x00, 0x00, 0x09}});
    EXPECT_BYTES(expected, EncodeOne(AMF_ENCODING_AMF0, mixed));
    AMFVarPtr back = DecodeOne(AMF_ENCODING_AMF0, expected);
    EXPECT_EQ(StringOf(AsTable(back)->GetMember("0")), "z");
}

TEST(AMFCodecAMF0, StrictArray) {
    AMFVarPtr array(new AMF0SArray);
    AsStrictArray(array)->Append(NewAMFNumber(1));
    AsStrictArray(array)->Append(NewAMFString("a"));
    AsStrictArray(array)->Append(AMFVarPtr());
    Bytes expected = Concat({{0x0A, 0, 0, 0, 3, 0x00}, Double(1), {0x02}, Name("a"), {0x05}});
    EXPECT_BYTES(expected, EncodeOne(AMF_ENCODING_AMF0, array));
    AMFVarPtr back = DecodeOne(AMF_ENCODING_AMF0, expected);
    ASSERT_NE(AsStrictArray(back), nullptr);
    ASSERT_EQ(AsStrictArray(back)->Count(), 3u);
    EXPECT_EQ(StringOf(AsStrictArray(back)->At(1)), "a");
    EXPECT_TRUE(back->IsStrictArray());
}

// The reference marker (07) names a complex value begun earlier in the message by its u16 index; objects,
// typed objects, ECMA and strict arrays count, in the order they begin (a container before its members).
TEST(AMFCodecAMF0, ReferencesResolveToTheEarlierValue) {
    const Bytes bytes = Concat({
        {0x03}, Name("inner"), {0x08, 0, 0, 0, 1}, Name("x"), {0x05}, {0, 0, 0x09}, {0, 0, 0x09},  // 0 and 1
        {0x10}, Name("C"), {0, 0, 0x09},                                                           // 2
        {0x0A, 0, 0, 0, 4, 0x07, 0, 1, 0x07, 0, 0, 0x07, 0, 2, 0x07, 0, 1},                        // 3
        {0x07, 0x00, 0x03},
    });
    std::vector<AMFVarPtr> values = DecodeAll(AMF_ENCODING_AMF0, bytes);
    ASSERT_EQ(values.size(), 4u);
    ASSERT_NE(AsObject(values[0]), nullptr);
    AMFVarPtr inner = AsTable(values[0])->GetMember("inner");
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->Type(), AMF_TYPE_ECMA_ARRAY);
    AMF0SArray* array = AsStrictArray(values[2]);
    ASSERT_NE(array, nullptr);
    ASSERT_EQ(array->Count(), 4u);
    EXPECT_EQ(array->At(0).get(), inner.get());
    EXPECT_EQ(array->At(1).get(), values[0].get());
    EXPECT_EQ(array->At(2).get(), values[1].get());
    EXPECT_EQ(array->At(3).get(), inner.get());
    EXPECT_EQ(values[3].get(), values[2].get());
    // Written back, references are spelled out: the public forms carry no AMF0 references.
    const Bytes expanded = EncodeOne(AMF_ENCODING_AMF0, values[3]);
    EXPECT_EQ(std::count(expanded.begin(), expanded.end(), uint8_t(0x07)), 0);
    EXPECT_EQ(DecodeOne(AMF_ENCODING_AMF0, expanded)->Type(), AMF_TYPE_STRICT_ARRAY);

    // Each message has its own table: a fresh context knows no index.
    EXPECT_THROW(DecodeAll(AMF_ENCODING_AMF0, {0x07, 0x00, 0x00}), int);
}

// The unsupported marker (0D) is a value of its own, read and written as itself; AMF3 writes undefined.
TEST(AMFCodecAMF0, UnsupportedMarkerIsAValue) {
    const Bytes bytes = Concat({{0x0D}, {0x03}, Name("u"), {0x0D}, Name("n"), {0x05}, {0, 0, 0x09}, {0x05}});
    std::vector<AMFVarPtr> values = DecodeAll(AMF_ENCODING_AMF0, bytes);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0]->Type(), AMF_TYPE_UNSUPPORTED);
    ASSERT_TRUE(AsTable(values[1])->GetMember("u"));
    EXPECT_EQ(AsTable(values[1])->GetMember("u")->Type(), AMF_TYPE_UNSUPPORTED);
    EXPECT_EQ(values[2]->Type(), AMF_TYPE_NULL);
    EXPECT_BYTES(bytes, EncodeAll(AMF_ENCODING_AMF0, values));
    EXPECT_BYTES(Bytes{0x00}, EncodeOne(AMF_ENCODING_AMF3, values[0]));
    EXPECT_EQ(CloneValue(values[0])->Type(), AMF_TYPE_UNSUPPORTED);
}

TEST(AMFCodecAMF0, ObjectCutBeforeEndKeepsMembersRead) {
    Bytes bytes = Concat({{0x03}, Name("a"), {0x05}, Name("b"), {0x01, 0x01}});
    AMFVarPtr value = DecodeOne(AMF_ENCODING_AMF0, bytes);
    ASSERT_NE(AsObject(value), nullptr);
    EXPECT_EQ(AsTable(value)->MemberCount(), 2u);
}

// ---- AVM+ ----

TEST(AMFCodecAVMPlus, SwitchHoldsForOneValue) {
    // 11, an AMF3 anonymous object {a: 5}, then an AMF0 string read as AMF0 again.
    Bytes bytes = Concat({{0x11, 0x0A, 0x0B, 0x01, 0x03, 'a', 0x04, 0x05, 0x01}, {0x02}, Name("b")});
    std::vector<AMFVarPtr> values = DecodeAll(AMF_ENCODING_AMF0, bytes);
    ASSERT_EQ(values.size(), 2u);
    ASSERT_NE(AsAMF3Object(values[0]), nullptr);
    EXPECT_TRUE(values[0]->IsAMF3Object());
    EXPECT_EQ(AsNumber(AsTable(values[0])->GetMember("a"))->GetInteger(), 5);
    EXPECT_EQ(StringOf(values[1]), "b");
    EXPECT_BYTES(bytes, EncodeAll(AMF_ENCODING_AMF0, values));
}

TEST(AMFCodecAVMPlus, AMF3ValuesInAMF0NeedTheMarker) {
    EXPECT_BYTES(Bytes({0x11, 0x0A, 0x0B, 0x01, 0x01}), EncodeOne(AMF_ENCODING_AMF0, AMFVarPtr(new AMF3Object)));
    EXPECT_BYTES(Bytes({0x03, 0x00, 0x00, 0x09}), EncodeOne(AMF_ENCODING_AMF0, AMFVarPtr(new AMF0Object)));
    AMFVarPtr bytes(new AMF3ByteArray);
    AsByteArray(bytes)->Append("\x01\x02", 2);
    EXPECT_BYTES(Bytes({0x11, 0x0C, 0x05, 0x01, 0x02}), EncodeOne(AMF_ENCODING_AMF0, bytes));
    // A reference right behind the switch resolves in AMF3: the string table is per message.
    Bytes refs = {0x11, 0x06, 0x03, 'q', 0x11, 0x06, 0x00};
    std::vector<AMFVarPtr> values = DecodeAll(AMF_ENCODING_AMF0, refs);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].get(), values[1].get());
}

TEST(AMFCodecAVMPlus, AMF0ObjectMemberHoldingAnAMF3Array) {
    AMFVarPtr dense(new AMF3Array);
    AsAMF3Array(dense)->AppendDense(NewAMFInteger(7));
    AMFVarPtr object = Obj0({{"d", dense}, {"s", NewAMFString("t")}});
    Bytes expected = Concat({{0x03}, Name("d"), {0x11, 0x09, 0x03, 0x01, 0x04, 0x07}, Name("s"), {0x02}, Name("t"),
                             {0x00, 0x00, 0x09}});
    EXPECT_BYTES(expected, EncodeOne(AMF_ENCODING_AMF0, object));
    AMFVarPtr back = DecodeOne(AMF_ENCODING_AMF0, expected);
    AMF3Array* array = AsAMF3Array(AsTable(back)->GetMember("d"));
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(AsNumber(array->GetDense(0))->GetInteger(), 7);
    EXPECT_EQ(StringOf(AsTable(back)->GetMember("s")), "t");
}

// ---- AMF3 golden bytes ----

TEST(AMFCodecAMF3, ScalarsAndU29Boundaries) {
    const GoldenCase cases[] = {
        {"undefined", NewAMFUndefined(), {0x00}},
        {"null", NewAMFNull(), {0x01}},
        {"false", NewAMFBool(false), {0x02}},
        {"true", NewAMFBool(true), {0x03}},
        {"0", NewAMFInteger(0), {0x04, 0x00}},
        {"127", NewAMFInteger(127), {0x04, 0x7F}},
        {"128", NewAMFInteger(128), {0x04, 0x81, 0x00}},
        {"16383", NewAMFInteger(16383), {0x04, 0xFF, 0x7F}},
        {"16384", NewAMFInteger(16384), {0x04, 0x81, 0x80, 0x00}},
        {"2097151", NewAMFInteger(2097151), {0x04, 0xFF, 0xFF, 0x7F}},
        {"2097152", NewAMFInteger(2097152), {0x04, 0x80, 0xC0, 0x80, 0x00}},
        {"268435455", NewAMFInteger(268435455), {0x04, 0xBF, 0xFF, 0xFF, 0xFF}},
        {"268435456 is a double", NewAMFInteger(268435456), Concat({{0x05}, Double(268435456.0)})},
        {"-1", NewAMFInteger(-1), {0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"-268435456", NewAMFInteger(-268435456), {0x04, 0xC0, 0x80, 0x80, 0x00}},
        {"-268435457 is a double", NewAMFInteger(-268435457), Concat({{0x05}, Double(-268435457.0)})},
        {"double", NewAMFNumber(1.5), Concat({{0x05}, Double(1.5)})},
        {"string", NewAMFString("ab"), {0x06, 0x05, 'a', 'b'}},
        {"empty string", NewAMFString(""), {0x06, 0x01}},
        {"date", AMFVarPtr(new AMFDate(1.0)), Concat({{0x08, 0x01}, Double(1.0)})},
        {"xml document", AMFVarPtr(new AMF3XmlDoc("<a/>")), Concat({{0x07, 0x09}, Text("<a/>")})},
        {"xml", AMFVarPtr(new AMF3Xml("<b/>")), Concat({{0x0B, 0x09}, Text("<b/>")})},
    };
    for (const GoldenCase& c : cases)
        ExpectGolden(AMF_ENCODING_AMF3, c);
    // The sign of a four-byte integer comes back.
    EXPECT_EQ(AsNumber(DecodeOne(AMF_ENCODING_AMF3, {0x04, 0xFF, 0xFF, 0xFF, 0xFF}))->GetInteger(), -1);
    EXPECT_EQ(AsNumber(DecodeOne(AMF_ENCODING_AMF3, {0x04, 0xC0, 0x80, 0x80, 0x00}))->GetInteger(), -268435456);
}

TEST(AMFCodecAMF3, ByteArray) {
    AMFVarPtr bytes(new AMF3ByteArray);
    AsByteArray(bytes)->Append("\x01\x00\x03", 3);
    Bytes expected = {0x0C, 0x07, 0x01, 0x00, 0x03};
    EXPECT_BYTES(expected, EncodeOne(AMF_ENCODING_AMF3, bytes));
    AMFVarPtr back = DecodeOne(AMF_ENCODING_AMF3, expected);
    ASSERT_NE(AsByteArray(back), nullptr);
    EXPECT_EQ(AsByteArray(back)->Length(), 3u);
}

TEST(AMFCodecAMF3, StringReferences) {
    // Inline the first time, U29 (index * 2) after; the empty string is never in the table.
    std::vector<AMFVarPtr> values = {NewAMFString("ab"), NewAMFString(""), NewAMFString("cd"), NewAMFString("ab"),
                                     NewAMFString(""), NewAMFString("cd")};
    Bytes expected = {0x06, 0x05, 'a', 'b', 0x06, 0x01, 0x06, 0x05, 'c', 'd', 0x06, 0x00, 0x06, 0x01, 0x06, 0x02};
    EXPECT_BYTES(expected, EncodeAll(AMF_ENCODING_AMF3, values));
    std::vector<AMFVarPtr> back = DecodeAll(AMF_ENCODING_AMF3, expected);
    ASSERT_EQ(back.size(), 6u);
    EXPECT_EQ(back[3].get(), back[0].get());
    EXPECT_EQ(back[5].get(), back[2].get());
    EXPECT_EQ(StringOf(back[4]), "");
    // Member names share the table with string values.
    AMFVarPtr object = Obj3({{"ab", NewAMFString("ab")}});
    EXPECT_BYTES(Bytes({0x0A, 0x0B, 0x01, 0x05, 'a', 'b', 0x06, 0x00, 0x01}), EncodeOne(AMF_ENCODING_AMF3, object));
    // A reference to a string never sent is no value.
    EXPECT_FALSE(DecodeOne(AMF_ENCODING_AMF3, {0x06, 0x02}));
}

TEST(AMFCodecAMF3, ObjectReferencesAndDatesShareTheTable) {
    // A date takes an object index, so the repeated object after it is index 1, not 0.
    AMFVarPtr date(new AMFDate(2.0));
    AMFVarPtr object(new AMF3Object);
    Bytes expected = Concat({{0x08, 0x01}, Double(2.0), {0x0A, 0x0B, 0x01, 0x01}, {0x0A, 0x02}, {0x08, 0x00}});
    EXPECT_BYTES(expected, EncodeAll(AMF_ENCODING_AMF3, {date, object, object, date}));
    std::vector<AMFVarPtr> back = DecodeAll(AMF_ENCODING_AMF3, expected);
    ASSERT_EQ(back.size(), 4u);
    EXPECT_EQ(back[2].get(), back[1].get());
    EXPECT_EQ(back[3].get(), back[0].get());
    EXPECT_EQ(back[0]->Type(), AMF_TYPE_DATE);

    // XML and byte arrays are objects too.
    AMFVarPtr xml(new AMF3Xml("<x/>"));
    AMFVarPtr bytes(new AMF3ByteArray);
    Bytes expected2 = Concat({{0x0B, 0x09}, Text("<x/>"), {0x0C, 0x01}, {0x0A, 0x0B, 0x01, 0x01}, {0x0A, 0x04},
                              {0x0B, 0x00}, {0x0C, 0x02}});
    EXPECT_BYTES(expected2, EncodeAll(AMF_ENCODING_AMF3, {xml, bytes, object, object, xml, bytes}));
    std::vector<AMFVarPtr> back2 = DecodeAll(AMF_ENCODING_AMF3, expected2);
    ASSERT_EQ(back2.size(), 6u);
    EXPECT_EQ(back2[3].get(), back2[2].get());
    EXPECT_EQ(back2[4].get(), back2[0].get());
    EXPECT_EQ(back2[5].get(), back2[1].get());
}

TEST(AMFCodecAMF3, SealedTraitsAndTraitsReferences) {
    AMFVarPtr traits(new AMF3Traits);
    auto* t = static_cast<AMF3Traits*>(traits.get());
    t->SetDynamic(false);
    t->SetClassName("P");
    t->AddSealedName("x");
    AMFVarPtr first(new AMF3Object);
    AsAMF3Object(first)->SetTraits(traits);
    AsAMF3Object(first)->AppendSealedValue(NewAMFInteger(1));
    AMFVarPtr second(new AMF3Object);
    AsAMF3Object(second)->SetTraits(traits);
    AsAMF3Object(second)->AppendSealedValue(NewAMFInteger(2));
    // Sealed traits: no dynamic section, no end byte. The second object refers to the traits (0 * 4 + 1).
    Bytes expected = {0x0A, 0x13, 0x03, 'P', 0x03, 'x', 0x04, 0x01, 0x0A, 0x01, 0x04, 0x02};
    EXPECT_BYTES(expected, EncodeAll(AMF_ENCODING_AMF3, {first, second}));
    std::vector<AMFVarPtr> back = DecodeAll(AMF_ENCODING_AMF3, expected);
    ASSERT_EQ(back.size(), 2u);
    AMF3Object* a = AsAMF3Object(back[0]);
    AMF3Object* b = AsAMF3Object(back[1]);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->GetTraits(), b->GetTraits());
    EXPECT_FALSE(a->GetTraits()->IsDynamic());
    EXPECT_EQ(StringOf(a->GetTraits()->GetClassName()), "P");
    EXPECT_EQ(AsNumber(a->GetMember("x"))->GetInteger(), 1);  // sealed members are found by name
    EXPECT_EQ(AsNumber(b->GetMember("x"))->GetInteger(), 2);
    EXPECT_BYTES(expected, EncodeAll(AMF_ENCODING_AMF3, back));
}

TEST(AMFCodecAMF3, ArrayWithAssociativeAndDenseParts) {
    AMFVarPtr array(new AMF3Array);
    AsAMF3Array(array)->AppendDense(NewAMFInteger(1));
    AsAMF3Array(array)->AppendString("z");
    AsTable(array)->SetMember("k", NewAMFNull());
    Bytes expected = {0x09, 0x05, 0x03, 'k', 0x01, 0x01, 0x04, 0x01, 0x06, 0x03, 'z'};
    EXPECT_BYTES(expected, EncodeOne(AMF_ENCODING_AMF3, array));
    AMFVarPtr back = DecodeOne(AMF_ENCODING_AMF3, expected);
    ASSERT_NE(AsAMF3Array(back), nullptr);
    EXPECT_EQ(AsAMF3Array(back)->DenseCount(), 2u);
    EXPECT_EQ(StringOf(AsAMF3Array(back)->GetDense(1)), "z");
    EXPECT_EQ(AsTable(back)->GetMember("k")->Type(), AMF_TYPE_NULL);
}

TEST(AMFCodecAMF3, AMF0ContainersInsideAMF3UsePublicForms) {
    // An AMF0 object becomes an anonymous dynamic object; the inline traits take a traits index, so a
    // later real traits object is index 1 on both sides.
    AMFVarPtr plain = Obj0({{"a", NewAMFNull()}});
    AMFVarPtr strict(new AMF0SArray);
    AsStrictArray(strict)->Append(NewAMFBool(true));
    AMFVarPtr ecma(new AMF0ECMAArray);
    AsECMAArray(ecma)->AppendValue(NewAMFInteger(3));
    AsTable(ecma)->SetMember("n", NewAMFNull());
    Bytes expected = {0x0A, 0x0B, 0x01, 0x03, 'a', 0x01, 0x01,  // object
                      0x09, 0x03, 0x01, 0x03,                    // strict array as dense array
                      0x09, 0x03, 0x03, 'n', 0x01, 0x01, 0x04, 0x03};
    EXPECT_BYTES(expected, EncodeAll(AMF_ENCODING_AMF3, {plain, strict, ecma}));
    std::vector<AMFVarPtr> back = DecodeAll(AMF_ENCODING_AMF3, expected);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_TRUE(back[0]->IsAMF3Object());
    EXPECT_EQ(AsAMF3Array(back[1])->DenseCount(), 1u);
    EXPECT_EQ(AsAMF3Array(back[2])->DenseCount(), 1u);

    AMFCodecCtx ctx(AMF_ENCODING_AMF3);
    NW::NWBuffer buffer;
    NW::NWBOStream out(&buffer);
    out.SetContext(&ctx);
    Encode(out, plain);
    EXPECT_EQ(ctx.GetCounter(AMFCodecCtx::ENCCLS), 1u);
}

// ---- round trips ----

TEST(AMFCodecRoundTrip, NestedTreesInBothEncodings) {
    AMFVarPtr inner3 = Obj3({{"deep", NewAMFString("v")}, {"n", NewAMFInteger(-5)}});
    AMFVarPtr dense(new AMF3Array);
    AsAMF3Array(dense)->AppendDense(inner3);
    AsAMF3Array(dense)->AppendDense(inner3);  // a reference
    AMFVarPtr strict(new AMF0SArray);
    AsStrictArray(strict)->Append(NewAMFNumber(2.25));
    AsStrictArray(strict)->Append(AMFVarPtr(new AMFDate(1234567.0)));
    AMFVarPtr ecma(new AMF0ECMAArray);
    AsTable(ecma)->SetString("s", "text");
    AMFVarPtr root = Obj0({{"level", NewAMFString("status")},
                           {"list", strict},
                           {"meta", ecma},
                           {"amf3", dense},
                           {"flag", NewAMFBool(false)},
                           {"undef", NewAMFUndefined()}});
    for (uint8_t encoding : {AMF_ENCODING_AMF0, AMF_ENCODING_AMF3}) {
        SCOPED_TRACE(int(encoding));
        Bytes once = EncodeOne(encoding, root);
        AMFVarPtr back = DecodeOne(encoding, once);
        ASSERT_TRUE(back);
        EXPECT_BYTES(once, EncodeOne(encoding, back));
        AMF3Array* array = AsAMF3Array(AsTable(back)->GetMember("amf3"));
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(array->GetDense(0).get(), array->GetDense(1).get());
        EXPECT_EQ(AsNumber(AsTable(array->GetDense(0))->GetMember("n"))->GetInteger(), -5);
    }
}

// ---- strings without marker ----

namespace {
class CountingSink : public NW::NWLogBase {
public:
    void Write(int level, const char*, int, const char* function, const char* text) override {
        if (level == NW::NW_LOG_ERROR && std::strcmp(function, "AMF::AMFCodec::DecodeString") == 0 &&
            std::strcmp(text, "Malformed AMF0 string") == 0)
            ++count;
    }
    int count = 0;
};
}  // namespace

TEST(AMFCodecStrings, TruncatedNameIsCutAndLogged) {
    static CountingSink* sink = [] {
        auto* s = new CountingSink;  // the logger keeps its sinks for the life of the process
        s->SetThreshold(NW::NW_LOG_ERROR);
        NW::NWLogger::Instance()->AddSink(s);
        return s;
    }();
    for (uint8_t encoding : {AMF_ENCODING_AMF0, AMF_ENCODING_AMF3}) {
        SCOPED_TRACE(int(encoding));
        int before = sink->count;
        Bytes bytes = encoding == AMF_ENCODING_AMF0 ? Bytes{0x00, 0x0A, 'a', 'b', 'c', 'd'}
                                                    : Bytes{0x15, 'a', 'b', 'c', 'd'};
        AMFCodecCtx ctx(encoding);
        NW::NWFBIStream in(bytes.data(), uint32_t(bytes.size()));
        in.SetContext(&ctx);
        AMFVarPtr name;
        EXPECT_EQ(DecodeString(in, name), bytes.size());
        EXPECT_EQ(StringOf(name), "abcd");
        EXPECT_EQ(sink->count, before + 1);
    }
}

TEST(AMFCodecStrings, EncodeStringForms) {
    AMFCodecCtx ctx(AMF_ENCODING_AMF0);
    NW::NWBuffer buffer;
    NW::NWBOStream out(&buffer);
    out.SetContext(&ctx);
    EXPECT_EQ(EncodeString(out, "ab", false), 4u);
    EXPECT_EQ(EncodeString(out, "ab", true), 5u);
    ctx.SetEncoding(AMF_ENCODING_AMF3);
    EXPECT_EQ(EncodeStringVar(out, AMFVarPtr(), false), 1u);
    EXPECT_EQ(EncodeStringVar(out, NewAMFNull(), true), 0u);
    EXPECT_BYTES(Bytes({0x00, 0x02, 'a', 'b', 0x02, 0x00, 0x02, 'a', 'b', 0x01}), BufferBytes(buffer));
}

// ---- context ----

TEST(AMFCodecContext, ReferencesAndReset) {
    AMFCodecCtx ctx;
    AMFVarPtr a = NewAMFNull();
    EXPECT_EQ(ctx.AddReference(AMFCodecCtx::DECOBJ, 0, a), 0);
    EXPECT_EQ(ctx.AddReference(AMFCodecCtx::DECOBJ, 1, AMFVarPtr()), -1);
    EXPECT_EQ(ctx.AddReference(AMFCodecCtx::DECOBJ, 5, a), -1);  // only the next index
    EXPECT_EQ(ctx.GetReference(AMFCodecCtx::DECOBJ, 0).get(), a.get());
    EXPECT_FALSE(ctx.GetReference(AMFCodecCtx::DECOBJ, 1));
    EXPECT_EQ(ctx.FindReference(AMFCodecCtx::DECOBJ, 1, a.get()), 0);
    EXPECT_EQ(ctx.FindReference(AMFCodecCtx::DECOBJ, 0, a.get()), -1);
    EXPECT_EQ(ctx.AddString("x\0y", 3), 0);
    EXPECT_EQ(ctx.FindString("x", 1), -1);  // every byte of the text is the key
    EXPECT_EQ(ctx.FindString("x\0y", 3), 0);
    // Counters go past 65535 without wrapping.
    for (uint32_t i = 1; i < 70000; ++i)
        ctx.AddReference(AMFCodecCtx::DECSTR, ctx.GetCounter(AMFCodecCtx::DECSTR), a);
    EXPECT_EQ(ctx.GetCounter(AMFCodecCtx::DECSTR), 69999u);
    ctx.Reset();
    EXPECT_EQ(ctx.GetCounter(AMFCodecCtx::DECOBJ), 0u);
    EXPECT_EQ(ctx.GetCounter(AMFCodecCtx::DECSTR), 0u);
    EXPECT_EQ(ctx.FindString("x\0y", 3), -1);
    EXPECT_EQ(a.UseCount(), 1);
}

TEST(AMFCodecContext, StreamWithoutContextIsRefused) {
    uint8_t byte = 5;
    NW::NWFBIStream in(&byte, 1);
    EXPECT_THROW(Decode(in), int);
}

TEST(AMFCodecContext, EmptyStreamAtTopLevelIsNull) {
    AMFCodecCtx ctx;
    NW::NWFBIStream in(nullptr, 0);
    in.SetContext(&ctx);
    AMFVarPtr value = Decode(in);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->Type(), AMF_TYPE_NULL);
}

TEST(AMFCodecCreateVar, MarkersAndTypeIdentifiers) {
    EXPECT_EQ(CreateVar(0, false)->Type(), AMF_TYPE_NUMBER);
    EXPECT_EQ(CreateVar(0, true)->Type(), AMF_TYPE_UNDEFINED);
    EXPECT_FALSE(CreateVar(4, false));
    EXPECT_TRUE(AsNumber(CreateVar(4, true))->IsInteger());
    EXPECT_TRUE(CreateVar(10, true)->IsAMF3Object());
    EXPECT_TRUE(CreateVar(10, false)->IsStrictArray());
    EXPECT_EQ(CreateVar(17, false)->Type(), AMF_TYPE_AVMPLUS);
    EXPECT_FALSE(CreateVar(17, true));
    EXPECT_EQ(CreateVar(AMF_TYPE_STRING, false)->Type(), AMF_TYPE_STRING);
    EXPECT_EQ(CreateVar(AMF_TYPE_NEW_AMF3_ARRAY, false)->Type(), AMF_TYPE_AMF3_ARRAY);
    EXPECT_TRUE(CreateVar(AMF_TYPE_NEW_AMF3_OBJECT, false)->IsAMF3Object());
    EXPECT_FALSE(CreateVar(38, true));
}

// ---- hostile input ----

namespace {
Bytes Repeat(const Bytes& unit, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), unit.begin(), unit.end());
    return out;
}
}  // namespace

TEST(AMFCodecMalformed, EveryCaseFailsQuicklyWithBoundedMemory) {
    struct Case {
        const char* name;
        uint8_t encoding;
        Bytes bytes;
    } cases[] = {
        {"AMF0 number cut", AMF_ENCODING_AMF0, {0x00, 0x3F, 0xF0}},
        {"AMF0 bool cut", AMF_ENCODING_AMF0, {0x01}},
        {"AMF0 string longer than data", AMF_ENCODING_AMF0, {0x02, 0x00, 0x05, 'a', 'b'}},
        {"AMF0 long string of 4 GB", AMF_ENCODING_AMF0, {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
        {"AMF0 xml of 4 GB", AMF_ENCODING_AMF0, {0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
        {"AMF0 date cut", AMF_ENCODING_AMF0, Concat({{0x0B}, Double(1)})},
        {"strict array of 4 billion in 5 bytes", AMF_ENCODING_AMF0, {0x0A, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"strict array of 4 billion, 3 nulls", AMF_ENCODING_AMF0, {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x05, 0x05}},
        {"ECMA array member without value", AMF_ENCODING_AMF0, {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 'a'}},
        {"object member value cut", AMF_ENCODING_AMF0, {0x03, 0x00, 0x01, 'a', 0x00, 0x3F}},
        {"AMF0 nesting 65 deep", AMF_ENCODING_AMF0, Repeat({0x03, 0x00, 0x01, 'a'}, 65)},
        {"AMF0 strict arrays 1000 deep", AMF_ENCODING_AMF0, Repeat({0x0A, 0x00, 0x00, 0x00, 0x01}, 1000)},
        {"AMF0 movie clip marker", AMF_ENCODING_AMF0, {0x04}},
        {"AMF0 reference with nothing to refer to", AMF_ENCODING_AMF0, {0x07, 0x00, 0x00}},
        {"AMF0 reference past the table", AMF_ENCODING_AMF0, {0x03, 0x00, 0x00, 0x09, 0x07, 0x00, 0x01}},
        {"AMF0 reference cut", AMF_ENCODING_AMF0, {0x03, 0x00, 0x00, 0x09, 0x07, 0x00}},
        {"AMF0 object refers to itself", AMF_ENCODING_AMF0, {0x03, 0x00, 0x01, 'a', 0x07, 0x00, 0x00, 0, 0, 0x09}},
        {"AMF0 array refers to its parent", AMF_ENCODING_AMF0,
         {0x03, 0x00, 0x01, 'a', 0x0A, 0, 0, 0, 1, 0x07, 0x00, 0x00, 0, 0, 0x09}},
        {"AMF0 object end out of place", AMF_ENCODING_AMF0, {0x09}},
        {"AMF0 record set marker", AMF_ENCODING_AMF0, {0x0E}},
        {"AMF0 marker 18", AMF_ENCODING_AMF0, {0x12}},
        {"AMF0 internal type id", AMF_ENCODING_AMF0, {0x25, 0x00, 0x01, 'a'}},
        {"AMF0 marker FF", AMF_ENCODING_AMF0, {0xFF}},
        {"AVM+ with nothing after it", AMF_ENCODING_AMF0, {0x11}},
        {"AVM+ twice", AMF_ENCODING_AMF0, {0x11, 0x11}},
        {"AMF3 U29 cut", AMF_ENCODING_AMF3, {0x04, 0xFF, 0xFF}},
        {"AMF3 double cut", AMF_ENCODING_AMF3, {0x05, 0x00}},
        {"AMF3 string longer than data", AMF_ENCODING_AMF3, {0x06, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}},
        {"AMF3 byte array longer than data", AMF_ENCODING_AMF3, {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {"AMF3 xml longer than data", AMF_ENCODING_AMF3, {0x0B, 0x81, 0x01, 'x'}},
        {"AMF3 dense count 2^28 in 6 bytes", AMF_ENCODING_AMF3, {0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {"AMF3 dense value missing reference", AMF_ENCODING_AMF3, {0x09, 0x03, 0x01, 0x06, 0x04}},
        {"AMF3 sealed count 2^24 in 6 bytes", AMF_ENCODING_AMF3, {0x0A, 0xFF, 0xFF, 0xFF, 0xF3, 0x01}},
        {"AMF3 sealed values missing", AMF_ENCODING_AMF3, {0x0A, 0x13, 0x01, 0x03, 'x'}},
        {"AMF3 unknown traits reference", AMF_ENCODING_AMF3, {0x0A, 0x05, 0x01}},
        {"AMF3 externalizable object", AMF_ENCODING_AMF3, {0x0A, 0x07, 0x03, 'E', 0x01, 0x02}},
        {"AMF3 array refers to itself", AMF_ENCODING_AMF3, {0x09, 0x03, 0x01, 0x09, 0x00}},
        {"AMF3 object member refers to it", AMF_ENCODING_AMF3, {0x0A, 0x0B, 0x01, 0x03, 'a', 0x0A, 0x00, 0x01}},
        {"AMF3 object refers to its parent", AMF_ENCODING_AMF3,
         {0x09, 0x03, 0x01, 0x0A, 0x0B, 0x01, 0x03, 'p', 0x09, 0x00, 0x01}},
        {"AMF3 nesting 65 deep", AMF_ENCODING_AMF3, Repeat({0x09, 0x03, 0x01}, 65)},
        {"AMF3 objects 100000 deep", AMF_ENCODING_AMF3, Repeat({0x0A, 0x0B, 0x01, 0x03, 'a'}, 100000)},
        {"AMF3 vector marker", AMF_ENCODING_AMF3, {0x0D, 0x01}},
        {"AMF3 dictionary marker", AMF_ENCODING_AMF3, {0x11, 0x01}},
        {"AMF3 marker FF", AMF_ENCODING_AMF3, {0xFF}},
        {"AMF3 member name reference unknown", AMF_ENCODING_AMF3, {0x0A, 0x0B, 0x01, 0x02, 0x01, 0x01}},
        {"AMF3 date cut", AMF_ENCODING_AMF3, {0x08, 0x01, 0x00, 0x00}},
        {"AMF3 traits class name missing", AMF_ENCODING_AMF3, {0x0A, 0x0B}},
    };
    const uint64_t stringsBefore = AMFString::FixedAlloc().GetCount();
    const uint64_t objectsBefore = AMF3Object::FixedAlloc().GetCount() + AMF0Object::FixedAlloc().GetCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = std::chrono::steady_clock::now();
        {
            AMFCodecCtx ctx(c.encoding);
            NW::NWFBIStream in(c.bytes.data(), uint32_t(c.bytes.size()));
            in.SetContext(&ctx);
            bool threw = false;
            try {
                while (in.Available() > 0)
                    Decode(in);
            } catch (int code) {
                threw = true;
                EXPECT_EQ(code, AMF_DECODE_ERROR);
            }
            EXPECT_TRUE(threw);
            EXPECT_EQ(ctx.GetEncoding(), c.encoding);
            EXPECT_EQ(ctx.GetDepth(), 0u);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    // Everything built for a failed decode went back to its pool.
    EXPECT_EQ(AMFString::FixedAlloc().GetCount(), stringsBefore);
    EXPECT_EQ(AMF3Object::FixedAlloc().GetCount() + AMF0Object::FixedAlloc().GetCount(), objectsBefore);
}

// Few bytes that would pin a lot of memory: every value costs far more than its byte or two, a string
// keeps a 1 KB pool node, a byte array an 8 KB block. The decode stops at the message's memory budget.
TEST(AMFCodecMalformed, SmallValuesWithLargeFootprintHitTheBudget) {
    struct Case {
        const char* name;
        uint8_t encoding;
        Bytes unit;
        uint32_t count;
    } cases[] = {
        {"AMF3 one-byte byte arrays", AMF_ENCODING_AMF3, {0x0C, 0x03, 0x00}, 5000},
        {"AMF0 empty strings", AMF_ENCODING_AMF0, {0x02, 0x00, 0x00}, 40000},
        {"AMF0 empty-named members", AMF_ENCODING_AMF0, {0x00, 0x00, 0x05}, 40000},
        {"AMF3 one-letter strings", AMF_ENCODING_AMF3, {0x06, 0x03, 'a'}, 40000},
        {"AMF3 nulls", AMF_ENCODING_AMF3, {0x01}, 300000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes;
        if (c.unit[0] == 0x00)
            bytes = {0x03};  // members of one object
        else if (c.encoding == AMF_ENCODING_AMF0)
            bytes = {0x0A, uint8_t(c.count >> 24), uint8_t(c.count >> 16), uint8_t(c.count >> 8), uint8_t(c.count)};
        else
            bytes = {0x09, uint8_t(0x80 | ((c.count * 2 + 1) >> 22)), uint8_t(0x80 | (((c.count * 2 + 1) >> 15) & 0x7F)),
                     uint8_t(0x80 | (((c.count * 2 + 1) >> 8) & 0x7F)), uint8_t((c.count * 2 + 1) & 0xFF), 0x01};
        Bytes all = Concat({bytes, Repeat(c.unit, int(c.count))});
        AMFCodecCtx ctx(c.encoding);
        NW::NWFBIStream in(all.data(), uint32_t(all.size()));
        in.SetContext(&ctx);
        EXPECT_THROW(Decode(in), int);
        EXPECT_GT(ctx.GetCharged(), AMFCodecCtx::kMaxDecodeBytes);
    }
    // References are charged for what they hold: each array below holds the one before it twice, so the
    // tree doubles per 14 bytes (and so would the bytes written back or the objects a script sees).
    {
        Bytes doubling = {0x0A, 0, 0, 0, 1, 0x05};
        for (uint16_t level = 1; level < 60; ++level) {
            const uint8_t hi = uint8_t((level - 1) >> 8), lo = uint8_t(level - 1);
            const Bytes array = {0x0A, 0, 0, 0, 2, 0x07, hi, lo, 0x07, hi, lo};
            doubling.insert(doubling.end(), array.begin(), array.end());
        }
        AMFCodecCtx ctx(AMF_ENCODING_AMF0);
        NW::NWFBIStream in(doubling.data(), uint32_t(doubling.size()));
        in.SetContext(&ctx);
        uint32_t decoded = 0;
        bool threw = false;
        try {
            for (; in.Available() > 0; ++decoded)
                Decode(in);
        } catch (int) {
            threw = true;
        }
        EXPECT_TRUE(threw);
        EXPECT_GT(ctx.GetCharged(), AMFCodecCtx::kMaxDecodeBytes);
        EXPECT_LT(decoded, 30u);
    }
    // A realistic large metadata message stays well inside: 100000 numbers in a strict array.
    Bytes numbers = {0x0A, 0x00, 0x01, 0x86, 0xA0};
    for (int i = 0; i < 100000; ++i) {
        numbers.push_back(0x00);
        Bytes number = Double(i);
        numbers.insert(numbers.end(), number.begin(), number.end());
    }
    AMFCodecCtx ctx(AMF_ENCODING_AMF0);
    NW::NWFBIStream in(numbers.data(), uint32_t(numbers.size()));
    in.SetContext(&ctx);
    AMFVarPtr value = Decode(in);
    ASSERT_NE(AsStrictArray(value), nullptr);
    EXPECT_EQ(AsStrictArray(value)->Count(), 100000u);
}

TEST(AMFCodecMalformed, NestingUpToTheLimitDecodes) {
    // 63 containers and a scalar: 64 levels.
    Bytes bytes = Concat({Repeat({0x0A, 0x00, 0x00, 0x00, 0x01}, int(AMFCodecCtx::kMaxDepth) - 1), {0x05}});
    AMFVarPtr value = DecodeOne(AMF_ENCODING_AMF0, bytes);
    ASSERT_TRUE(value);
    EXPECT_BYTES(bytes, EncodeOne(AMF_ENCODING_AMF0, value));
}

// ---- a real peer ----

// ffmpeg's FLV muxer writes onMetaData as an ECMA array; the script tag of a file it makes must decode.
TEST(AMFCodecPeer, FfmpegOnMetaData) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    std::string path = testing::TempDir() + "amf_codec_meta_" + std::to_string(::getpid()) + ".flv";
    std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=5 "
                          "-t 0.4 -c:v flv1 -f flv '" + path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    Bytes flv(1 << 16);
    flv.resize(std::fread(flv.data(), 1, flv.size(), file));
    std::fclose(file);
    std::remove(path.c_str());
    // FLV header (9), previous tag size (4), tag header (11): type 18, 24-bit data size.
    ASSERT_GT(flv.size(), 24u);
    ASSERT_EQ(flv[13], 18);
    size_t size = (size_t(flv[14]) << 16) | (size_t(flv[15]) << 8) | flv[16];
    ASSERT_LE(24 + size, flv.size());
    Bytes script(flv.begin() + 24, flv.begin() + 24 + long(size));

    std::vector<AMFVarPtr> values = DecodeAll(AMF_ENCODING_AMF0, script);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(StringOf(values[0]), "onMetaData");
    AMF0ECMAArray* meta = AsECMAArray(values[1]);
    ASSERT_NE(meta, nullptr);
    EXPECT_DOUBLE_EQ(NumberOf(meta->GetMember("width")), 64);
    EXPECT_DOUBLE_EQ(NumberOf(meta->GetMember("height")), 48);
    EXPECT_EQ(NumberOf(meta->GetMember("videocodecid")), 2);
    EXPECT_TRUE(AsString(meta->GetMember("encoder")));
    // Written back, the bytes are ffmpeg's own.
    EXPECT_BYTES(script, EncodeAll(AMF_ENCODING_AMF0, values));
}
