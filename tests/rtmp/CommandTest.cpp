/*
 * Checks how MCommand and its reply subclasses turn RTMP command messages into bytes and back,
 * comparing against AMF0 bytes built by hand with the Amf0 helper. Encode runs EncodeCommand and
 * checks the packet header before returning the payload. Decode feeds bytes to MCommand::Decode
 * and requires that the payload read position is left at zero. SetUp stores a version string that
 * the connect replies embed, so several expected byte sequences depend on it. The cases cover the
 * command-id table, connect and stream status replies, transaction-id conversion, building and
 * cloning arguments, AMF3 values and stub release.
 */
#include "rtmp/Command.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "NW/NWOptions.h"

using namespace RTMP;

namespace {

typedef std::vector<uint8_t> Bytes;

// The public AMF0 forms, written out by hand.
struct Amf0 {
    // Builders append to bytes in call order and return *this, so one chained expression spells
    // out a whole message.
    Bytes bytes;
    Amf0& Raw(const Bytes& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    // Writes the key form used inside objects, with no type marker: a 16-bit big-endian length and
    // then the raw characters. For example "app" becomes 00 03 'a' 'p' 'p'. Only the low 16 bits
    // of the size are kept.
    Amf0& Name(const std::string& s) {
        bytes.push_back(uint8_t(s.size() >> 8));
        bytes.push_back(uint8_t(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    Amf0& Str(const std::string& s) {
        bytes.push_back(0x02);
        return Name(s);
    }
    // Writes marker 0x00 and then the double's bit pattern, most significant byte first, whatever
    // the host byte order is. For example 1.0 gives 00 3F F0 00 00 00 00 00 00. memcpy reads the
    // bits without breaking aliasing rules.
    Amf0& Num(double d) {
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        bytes.push_back(0x00);
        for (int i = 7; i >= 0; --i)
            bytes.push_back(uint8_t(bits >> (i * 8)));
        return *this;
    }
    Amf0& Null() { return Raw({0x05}); }
    Amf0& Object() { return Raw({0x03}); }
    // Writes marker 0x08 and then the entry count as a 32-bit big-endian value. The entries and
    // the closing End() follow it as for an object.
    Amf0& Ecma(uint32_t count) { return Raw({0x08, uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count)}); }
    // An empty key (00 00) followed by the end marker 0x09 closes both Object() and Ecma().
    Amf0& End() { return Raw({0x00, 0x00, 0x09}); }
};

// Copies the readable bytes with Peek. An empty buffer is skipped so that data() of an empty
// vector is never passed.
Bytes PayloadOf(PPacket& packet) {
    Bytes out(packet.payload.GetReadable());
    if (!out.empty())
        packet.payload.Peek(out.data(), uint32_t(out.size()));
    return out;
}

// Every encoded command must be a single whole piece of type MSG_COMMAND whose header length
// equals the payload size.
Bytes Encode(MCommand& command) {
    PPacket packet;
    EXPECT_TRUE(EncodeCommand(packet, command));
    EXPECT_EQ(packet.header.pieceKind, PIECE_WHOLE);
    EXPECT_EQ(packet.header.typeId, MSG_COMMAND);
    EXPECT_EQ(packet.header.length, packet.payload.GetReadable());
    return PayloadOf(packet);
}

// expect lets failure cases use the same helper, and type lets tests send an AMF3 command message.
void Decode(MCommand& command, const Bytes& bytes, uint32_t type = MSG_COMMAND, bool expect = true) {
    PPacket packet;
    packet.header.typeId = type;
    packet.header.length = uint32_t(bytes.size());
    if (!bytes.empty())
        packet.payload.Write(bytes.data(), uint32_t(bytes.size()));
    EXPECT_EQ(command.Decode(packet), expect);
    EXPECT_EQ(packet.payload.GetReadPos(), 0u);  // the packet can still be passed on
}

class CommandTest : public ::testing::Test {
protected:
    // The version set here shows up as "QVXJS/4.0.1115" and as data.version in the connect
    // replies, so it is set again before each test.
    void SetUp() override { NW::NWOptions::Instance().SetString("CorvaneMediaServer", "4.0.1115"); }
};

}  // namespace

// Lookup is case sensitive: "Connect", unknown names such as "connect2" and the empty string all
// get id 2, the same id as "call".
TEST_F(CommandTest, CommandIdTable) {
    const struct {
        const char* name;
        uint32_t id;
    } cases[] = {{"connect", 1},  {"Connect", 2},     {"call", 2},          {"createStream", 3}, {"getStreamLength", 4},
                 {"close", 5},    {"play", 6},        {"play2", 7},         {"deleteStream", 8}, {"closeStream", 9},
                 {"releaseStream", 10}, {"receiveAudio", 11}, {"receiveVideo", 12}, {"FCPublish", 13}, {"publish", 14},
                 {"FCUnpublish", 15}, {"seek", 16},    {"pause", 17},        {"pauseRaw", 18},    {"disconnect", 19},
                 {"onStatus", 20}, {"_result", 21},   {"_error", 22},       {"_warning", 23},    {"connect2", 2},
                 {"", 2}};
    for (const auto& c : cases)
        EXPECT_EQ(MCommand::GetCommandId(c.name), c.id) << c.name;
}

// A default command has no name and encodes as an empty string, transaction 0 and null.
TEST_F(CommandTest, FreshCommandEncoding) {
    MCommand command;
    EXPECT_EQ(Encode(command), Amf0().Str("").Num(0).Null().bytes);
    EXPECT_EQ(command.GetName(), std::string(""));
}

// What ffmpeg and rtmpdump read after their connect: "_result", transaction 1, the properties object,
// the information object.
TEST_F(CommandTest, ConnectSuccessGoldenBytes) {
    // The reply always carries transaction 1. The value 3 passed here appears as the chunk stream
    // id and as objectEncoding in the expected bytes.
    MRConnect reply(MRConnect::KIND_SUCCESS, 3, 3);
    EXPECT_EQ(reply.m_chunkStreamId, 3u);
    EXPECT_EQ(reply.GetTransactionId(), 1u);
    AMF::AMFNumber* time = AMF::AsNumber(reply.GetInfoObjectProperty("time"));
    ASSERT_NE(time, nullptr);
    // The time is read from the clock when the reply is built, so it is checked within 5 seconds
    // and then its exact value is reused in the expected bytes.
    EXPECT_NEAR(time->GetDouble(), double(std::time(nullptr)), 5);

    const Bytes expected = Amf0()
                               .Str("_result").Num(1)
                               .Object()
                               .Name("qvxVer").Str("QVXJS/4.0.1115")
                               .Name("capabilities").Num(31)
                               .Name("mode").Num(1)
                               .End()
                               .Object()
                               .Name("level").Str("status")
                               .Name("code").Str("NetConnection.Connect.Success")
                               .Name("description").Str("Connection succeeded.")
                               .Name("objectEncoding").Num(3)
                               .Name("time").Num(time->GetDouble())
                               .Name("data").Ecma(1).Name("version").Str("4.0.1115").End()
                               .End()
                               .bytes;
    EXPECT_EQ(Encode(reply), expected);
}

// Kind 2 (closed) still answers "_result" with level "status". Kinds 3 to 6 answer "_error" with
// level "error". The time, objectEncoding and data fields appear only in the success reply.
TEST_F(CommandTest, ConnectErrorsAndClosedGoldenBytes) {
    const struct {
        uint32_t kind;
        const char* name;
        const char* level;
        const char* code;
        const char* description;
    } cases[] = {
        {2, "_result", "status", "NetConnection.Connect.Closed", "Successfully Closed."},
        {3, "_error", "error", "NetConnection.Connect.Failed", "Failed to connect application."},
        {4, "_error", "error", "NetConnection.Connect.Rejected", "You have no authority to access application."},
        {5, "_error", "error", "NetConnection.Connect.AppShutdown", "Application is shutting down."},
        {6, "_error", "error", "NetConnection.Connect.InvalidApp", "Try to connect invalid application."},
    };
    // Every kind shares the same properties object, so it is built once and spliced in with Raw.
    Amf0 properties;
    properties.Object().Name("qvxVer").Str("QVXJS/4.0.1115").Name("capabilities").Num(31).Name("mode").Num(1).End();
    for (const auto& c : cases) {
        MRConnect reply(c.kind);
        const Bytes expected = Amf0()
                                   .Str(c.name).Num(1)
                                   .Raw(properties.bytes)
                                   .Object()
                                   .Name("level").Str(c.level)
                                   .Name("code").Str(c.code)
                                   .Name("description").Str(c.description)
                                   .End()
                                   .bytes;
        EXPECT_EQ(Encode(reply), expected) << c.kind;
    }
    // An unknown kind gives an empty name and the properties object, with no information object
    // after it.
    MRConnect unknown(9);
    EXPECT_EQ(Encode(unknown), Amf0().Str("").Num(1).Raw(properties.bytes).bytes);
}

// Each status number selects a level and code. Numbers 59 and above in this table are errors, and
// the rest are status.
TEST_F(CommandTest, StreamStatusGoldenBytes) {
    const struct {
        uint32_t status;
        const char* level;
        const char* code;
    } cases[] = {
        {0, "status", "NetStream.Play.Start"},        {8, "status", "NetStream.Publish.Start"},
        {15, "status", "NetStream.Unpause.Notify"},   {17, "status", "NetStream.Buffer.Empty"},
        {19, "status", "NetStream.Buffer.Flush"},     {59, "error", "NetStream.Play.Failed"},
        {60, "error", "NetStream.Play.StreamNotFound"}, {64, "error", "NetStream.Publish.BadName"},
        {69, "error", "NetStream.Pause.Failed"},
    };
    for (const auto& c : cases) {
        MRStream status(c.status);
        EXPECT_EQ(status.GetCommandId(), CMD_ON_STATUS);
        const Bytes expected = Amf0()
                                   .Str("onStatus").Num(0).Null()
                                   .Object().Name("level").Str(c.level).Name("code").Str(c.code).End()
                                   .bytes;
        EXPECT_EQ(Encode(status), expected) << c.status;
    }
    // Numbers without a code encode like a default command and have no code property to read.
    for (uint32_t none : {16u, 20u, 58u, 70u}) {
        MRStream status(none);
        EXPECT_EQ(Encode(status), Amf0().Str("").Num(0).Null().bytes) << none;
        EXPECT_FALSE(status.GetInfoObjectProperty("code")) << none;
    }
    // StatusCodeText covers numbers 0 to 67, and anything past that returns nullptr.
    EXPECT_STREQ(StatusCodeText(0), "NetStream.Play.Start");
    EXPECT_STREQ(StatusCodeText(67), "NetConnection.Call.Success");
    EXPECT_EQ(StatusCodeText(68), nullptr);
}

// The connect that ffmpeg sends when it publishes.
TEST_F(CommandTest, DecodesAClientConnect) {
    const Bytes wire = Amf0()
                           .Str("connect").Num(1)
                           .Object()
                           .Name("app").Str("live")
                           .Name("type").Str("nonprivate")
                           .Name("flashVer").Str("FMLE/3.0 (compatible; Lavf59.27.100)")
                           .Name("tcUrl").Str("rtmp://127.0.0.1:1935/live")
                           .End()
                           .bytes;
    MCommand command;
    Decode(command, wire);
    EXPECT_EQ(command.GetCommandId(), CMD_CONNECT);
    EXPECT_STREQ(command.GetName(), "connect");
    EXPECT_EQ(command.GetTransactionId(), 1u);
    // The three arguments are the name, the transaction and the command object. There is no fourth
    // argument, so the info lookup below finds nothing.
    EXPECT_EQ(command.ArgumentCount(), 3u);
    AMF::AMFString* app = AMF::AsString(command.GetCommandObjectProperty("app"));
    ASSERT_NE(app, nullptr);
    EXPECT_STREQ(app->c_str(), "live");
    EXPECT_FALSE(command.GetCommandObjectProperty("missing"));
    EXPECT_FALSE(command.GetInfoObjectProperty("app"));

    // Re-encoding gives the same bytes.
    EXPECT_EQ(Encode(command), wire);
}

TEST_F(CommandTest, DecodeFailures) {
    MCommand command;
    // A payload must start with the name string: a leading number fails, and so does an empty
    // payload.
    Decode(command, Amf0().Num(1).Str("connect").bytes, MSG_COMMAND, false);
    Decode(command, {}, MSG_COMMAND, false);

    // Type 17 starts with a format byte: 0 or 3.
    Bytes amf3 = Amf0().Raw({0x00}).Str("play").Num(0).Null().Str("name").bytes;
    Decode(command, amf3, MSG_COMMAND_AMF3, true);
    EXPECT_EQ(command.GetCommandId(), CMD_PLAY);
    EXPECT_TRUE(command.IsAMF3());
    amf3[0] = 5;
    Decode(command, amf3, MSG_COMMAND_AMF3, false);

    // Malformed AMF reaches the caller as the integer -1.
    PPacket packet;
    // The string header claims 0x10 = 16 characters but only one follows, so reading runs past the
    // end and throws.
    const Bytes truncated = {0x02, 0x00, 0x10, 'a'};
    packet.payload.Write(truncated.data(), uint32_t(truncated.size()));
    EXPECT_THROW(command.Decode(packet), int);
    // Even after the throw the payload read position is back at zero.
    EXPECT_EQ(packet.payload.GetReadPos(), 0u);
}

TEST_F(CommandTest, TransactionIdsAreCheckedConversions) {
    const struct {
        double value;
        uint32_t id;
    } cases[] = {{2.9, 2}, {7, 7}, {-3, 0}, {std::nan(""), 0}, {1e300, 0xFFFFFFFFu}, {4294967295.0, 0xFFFFFFFFu}};
    for (const auto& c : cases) {
        MCommand command;
        Decode(command, Amf0().Str("call").Num(c.value).Null().bytes);
        EXPECT_EQ(command.GetTransactionId(), c.id) << c.value;
    }
    MCommand command;
    // A transaction that is not a number, or one that is missing altogether, reads as 0.
    Decode(command, Amf0().Str("call").Str("1").bytes);
    EXPECT_EQ(command.GetTransactionId(), 0u);
    command.SetTransactionId(12);
    EXPECT_EQ(command.GetTransactionId(), 12u);
    MCommand single;
    Decode(single, Amf0().Str("call").bytes);
    EXPECT_EQ(single.GetTransactionId(), 0u);
}

TEST_F(CommandTest, BuildingArguments) {
    // The copy below keeps chunk stream id 5 and timestamp 100 from these arguments.
    MCommand command(5, 100, 1);
    command.SetName("publish");
    EXPECT_EQ(command.GetCommandId(), CMD_PUBLISH);
    command.SetTransactionId(4);
    // SetCommand* fills the object at argument 2 and SetInfo* fills the one at argument 3,
    // creating each as needed.
    command.SetCommandString("a", "x");
    command.SetInfoNumber("n", 2);
    EXPECT_EQ(Encode(command),
              Amf0().Str("publish").Num(4).Object().Name("a").Str("x").End().Object().Name("n").Num(2).End().bytes);

    // Each SetInfo call replaces argument 3 in place, so the argument count stays at 4.
    command.SetInfoToNumber(8);
    EXPECT_EQ(command.RefArgument3()->Type(), AMF::AMF_TYPE_NUMBER);
    command.SetInfoUndefined();
    EXPECT_EQ(command.RefArgument3()->Type(), AMF::AMF_TYPE_UNDEFINED);
    command.SetInfoArgument(AMF::NewAMFString("s"));
    EXPECT_EQ(command.ArgumentCount(), 4u);
    EXPECT_EQ(command.RefArgument3()->Type(), AMF::AMF_TYPE_STRING);

    // Creating index 5 pads index 4 with null. Any index past the end returns an empty pointer.
    AMF::AMFVarPtr sixth = command.GetOrCreateArgument(5, AMF::AMF_TYPE_OBJECT);
    ASSERT_TRUE(sixth);
    EXPECT_EQ(command.ArgumentCount(), 6u);
    EXPECT_EQ(command.RefArgument(4)->Type(), AMF::AMF_TYPE_NULL);
    EXPECT_FALSE(command.RefArgument(6));

    command.SetClientId("0123456789012345678901234567890123456789");
    command.m_words[0] = 5;
    // Clone zeroes the chunk stream id, timestamp and stream id but keeps m_words, the id, the
    // client id and the argument pointers. The caller owns the clone.
    MCommand* clone = command.Clone();
    EXPECT_EQ(clone->m_chunkStreamId, 0u);
    EXPECT_EQ(clone->m_timestamp, 0u);
    EXPECT_EQ(clone->m_streamId, 0u);
    EXPECT_EQ(clone->m_words[0], 5u);
    EXPECT_STREQ(clone->GetClientId(), "01234567890123456789012345678901");  // cut to 32 characters
    EXPECT_EQ(clone->GetCommandId(), CMD_PUBLISH);
    EXPECT_EQ(clone->RefArgument(5).get(), sixth.get());  // the values are shared
    // Unlike Clone, the copy constructor keeps the header fields.
    MCommand copy(command);
    EXPECT_EQ(copy.m_chunkStreamId, 5u);
    EXPECT_EQ(copy.m_timestamp, 100u);
    EXPECT_EQ(copy.ArgumentCount(), 6u);
    delete clone;
}

// The info argument here is an AMF3 object, and GetInfoObjectProperty reads it like an AMF0 one.
TEST_F(CommandTest, AMF3InfoObjectIsRead) {
    MCommand command;
    auto* info = new AMF::AMF3Object;
    AMF::AMFVarPtr infoPtr(info);
    info->SetString("code", "NetStream.Play.Start");
    // Setting null first and then infoPtr checks that the second call replaces argument 3 rather
    // than appending after it.
    command.SetInfoArgument(AMF::NewAMFNull());
    command.SetInfoArgument(infoPtr);
    AMF::AMFString* code = AMF::AsString(command.GetInfoObjectProperty("code"));
    ASSERT_NE(code, nullptr);
    EXPECT_STREQ(code->c_str(), "NetStream.Play.Start");
    // An AMF3 value goes behind the AVM+ marker in the AMF0 command.
    Bytes bytes = Encode(command);
    // The empty name takes 3 bytes, the number 9 and null 1, so the value starts at offset 13: the
    // AVM+ marker 0x11, then the AMF3 object marker 0x0A.
    ASSERT_GT(bytes.size(), 14u);
    EXPECT_EQ(bytes[13], 0x11);  // after "", 0 and null
    EXPECT_EQ(bytes[14], 0x0A);
}

TEST_F(CommandTest, StubsReleaseOnDestruction) {
    // The counter is static because a lambda without captures is needed here, and it is reset in
    // case the test runs more than once.
    static int released = 0;
    released = 0;
    RPCStub* stub = new RPCStub;
    stub->m_release = [](IRPCStub*) { ++released; };
    EXPECT_TRUE(stub->m_pool);
    EXPECT_EQ(stub->m_name[0], 0);
    delete stub;
    // Deleting the stub must call the m_release hook so that the counter reaches 2.
    EXPECT_EQ(released, 2);
}
