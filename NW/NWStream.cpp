/*
 * Implements typed reads and writes on top of a few virtual byte operations (Read, Peek, Skip,
 * Write), then supplies those operations over a growable buffer, a fixed byte block and a disk
 * file. Fixed-width integers pass through local helpers that pack or unpack up to eight bytes in
 * either byte order. Floats travel as their raw bit patterns. Varints carry seven data bits per
 * byte, low bits first, with the high bit meaning more follows. A broken varint consumes nothing,
 * and string reads are sized to what the stream still holds rather than to the length the caller
 * asked for.
 */
#include "NW/NWStream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "NW/NWString.h"

namespace NW {

namespace {

// Longest varint forms: 5 bytes give 35 bits, enough for 32, and 10 bytes give 70 bits, enough for
// 64.
constexpr uint32_t kMaxVar32Bytes = 5;
constexpr uint32_t kMaxVar64Bytes = 10;

// Builds the value most significant byte first, so bytes 0x12 0x34 with n 2 give 0x1234.
uint64_t LoadBE(const uint8_t* b, uint32_t n) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i)
        v = v << 8 | b[i];
    return v;
}

// Walks from the last byte down so the first byte ends up least significant, so bytes 0x34 0x12
// give 0x1234.
uint64_t LoadLE(const uint8_t* b, uint32_t n) {
    uint64_t v = 0;
    for (uint32_t i = n; i-- > 0;)
        v = v << 8 | b[i];
    return v;
}

// Fills from the end backward while shifting v right, so the low byte lands last; bits above n
// bytes are dropped.
void StoreBE(uint8_t* b, uint64_t v, uint32_t n) {
    for (uint32_t i = n; i-- > 0; v >>= 8)
        b[i] = uint8_t(v);
}

// Low byte first, one shift per byte; bits above n bytes are dropped.
void StoreLE(uint8_t* b, uint64_t v, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i, v >>= 8)
        b[i] = uint8_t(v);
}

// Returns the byte count; out must hold 10 bytes for a full 64-bit value. For example, 300 becomes
// 0xAC 0x02: the low seven bits 0x2C with the high bit set, then 300 >> 7 = 2.
uint32_t EncodeVar(uint8_t* out, uint64_t v) {
    uint32_t n = 0;
    // Stops once the rest fits in seven bits, so a value of zero still writes one byte, 0x00.
    while (v >= 0x80) {
        out[n++] = uint8_t(v | 0x80);
        v >>= 7;
    }
    out[n++] = uint8_t(v);
    return n;
}

}  // namespace

// ---- NWIStream ----

NWIStream::~NWIStream() = default;

// Fixed-width decodings: the bytes start zeroed, so a short read yields zeros, never stale bytes.
#define NW_FIXED_READ(Name, Type, Bytes, Load, Op)         \
    uint32_t NWIStream::Name(Type& v) {                    \
        uint8_t b[8] = {0};                                \
        uint32_t got = Op(b, Bytes);                       \
        v = static_cast<Type>(Load(b, Bytes));             \
        return got;                                        \
    }

// Each Peek form decodes the same bytes as its Read twin but leaves the position where it was. The
// return can be below the width near the end of the stream.
NW_FIXED_READ(ReadUInt8, uint8_t, 1, LoadBE, Read)
NW_FIXED_READ(ReadUInt16, uint16_t, 2, LoadBE, Read)
NW_FIXED_READ(ReadUInt16LE, uint16_t, 2, LoadLE, Read)
NW_FIXED_READ(ReadUInt24, uint32_t, 3, LoadBE, Read)
NW_FIXED_READ(ReadUInt32, uint32_t, 4, LoadBE, Read)
NW_FIXED_READ(ReadUInt32LE, uint32_t, 4, LoadLE, Read)
NW_FIXED_READ(ReadUInt64, uint64_t, 8, LoadBE, Read)
NW_FIXED_READ(PeekUInt8, uint8_t, 1, LoadBE, Peek)
NW_FIXED_READ(PeekUInt16, uint16_t, 2, LoadBE, Peek)
NW_FIXED_READ(PeekUInt16LE, uint16_t, 2, LoadLE, Peek)
NW_FIXED_READ(PeekUInt24, uint32_t, 3, LoadBE, Peek)
NW_FIXED_READ(PeekUInt32, uint32_t, 4, LoadBE, Peek)
NW_FIXED_READ(PeekUInt32LE, uint32_t, 4, LoadLE, Peek)
NW_FIXED_READ(PeekUInt64, uint64_t, 8, LoadBE, Peek)

#undef NW_FIXED_READ

uint32_t NWIStream::ReadFloat(float& v) {
    // The float is rebuilt from its big-endian 32-bit pattern; memcpy copies the bits rather than
    // converting the number.
    uint32_t bits;
    uint32_t got = ReadUInt32(bits);
    std::memcpy(&v, &bits, sizeof v);
    return got;
}

uint32_t NWIStream::PeekFloat(float& v) {
    uint32_t bits;
    uint32_t got = PeekUInt32(bits);
    std::memcpy(&v, &bits, sizeof v);
    return got;
}

// Same as ReadFloat, with a big-endian 64-bit pattern.
uint32_t NWIStream::ReadDouble(double& v) {
    uint64_t bits;
    uint32_t got = ReadUInt64(bits);
    std::memcpy(&v, &bits, sizeof v);
    return got;
}

uint32_t NWIStream::PeekDouble(double& v) {
    uint64_t bits;
    uint32_t got = PeekUInt64(bits);
    std::memcpy(&v, &bits, sizeof v);
    return got;
}

// got is below maxBytes near the end of the stream. If none of the bytes obtained has a clear high
// bit, the result is 0 and v is left unchanged.
template <bool kPeek>
uint32_t NWIStream::ReadVar(uint64_t& v, uint32_t maxBytes) {
    // One peek of the longest form, then a skip of what the value used: a broken value consumes nothing.
    uint8_t bytes[kMaxVar64Bytes];
    // Peeking only maxBytes caps the value's length, so a 32-bit read never looks at a sixth byte.
    uint32_t got = Peek(bytes, maxBytes);
    uint64_t value = 0;
    // Bounded: hostile input with the continuation bit on every byte must not shift past the width.
    for (uint32_t i = 0; i < got; ++i) {
        // Byte i supplies bits 7*i through 7*i+6; for 0xAC 0x02 that is 0x2C plus 2 << 7, giving
        // 300. With at most 10 bytes the shift never exceeds 63.
        value |= uint64_t(bytes[i] & 0x7F) << (7 * i);
        if ((bytes[i] & 0x80) == 0) {
            // Only the read form moves the position, and only by the bytes this value used, so the
            // extra peeked bytes stay unread.
            if constexpr (!kPeek)
                Skip(i + 1);
            v = value;
            return i + 1;
        }
    }
    return 0;
}

uint32_t NWIStream::ReadVarUInt64(uint64_t& v) {
    return ReadVar<false>(v, kMaxVar64Bytes);
}

uint32_t NWIStream::PeekVarUInt64(uint64_t& v) {
    return ReadVar<true>(v, kMaxVar64Bytes);
}

// Decodes into a 64-bit temporary and keeps its low 32 bits; v is assigned only when a value was
// found.
uint32_t NWIStream::ReadVarUInt32(uint32_t& v) {
    uint64_t wide = 0;
    uint32_t n = ReadVar<false>(wide, kMaxVar32Bytes);
    if (n)
        v = uint32_t(wide);
    return n;
}

uint32_t NWIStream::PeekVarUInt32(uint32_t& v) {
    uint64_t wide = 0;
    uint32_t n = ReadVar<true>(wide, kMaxVar32Bytes);
    if (n)
        v = uint32_t(wide);
    return n;
}

// The string is sized to the bytes the stream can still give at most: a length taken from the wire must
// not decide an allocation on its own.
static uint32_t BoundedLength(NWIStream& in, uint32_t n) {
    // The minimum is taken in 64 bits because Available can exceed 32 bits on a large file; the
    // result never exceeds n, so the narrowing cast keeps it whole.
    return uint32_t(std::min<uint64_t>(n, in.Available()));
}

// Clears s first, so a zero bound or an empty stream leaves s empty. The append area is zeroed
// before reading, and n bytes are committed whatever Read returns, so a short read leaves a zero
// tail while the return reports only the bytes actually read.
uint32_t NWIStream::ReadPString(NWPString& s, uint32_t n) {
    s.Clear();
    n = BoundedLength(*this, n);
    if (n == 0)
        return 0;
    char* p = s.GetAppendBuffer(n);
    std::memset(p, 0, n);
    uint32_t got = Read(p, n);
    s.CommitAppend(n);
    return got;
}

uint32_t NWIStream::PeekPString(NWPString& s, uint32_t n) {
    s.Clear();
    n = BoundedLength(*this, n);
    if (n == 0)
        return 0;
    // Same steps as ReadPString, except Peek leaves the position in place.
    char* p = s.GetAppendBuffer(n);
    std::memset(p, 0, n);
    uint32_t got = Peek(p, n);
    s.CommitAppend(n);
    return got;
}

// Reads into a zeroed temporary and assigns all n bytes, so s gets the bounded length, zero-padded
// after a short read; with n zero, Read is skipped and s is assigned zero bytes.
uint32_t NWIStream::ReadString(NWString& s, uint32_t n) {
    n = BoundedLength(*this, n);
    std::vector<uint8_t> bytes(n, 0);
    uint32_t got = n ? Read(bytes.data(), n) : 0;
    s.AssignBytes(n, bytes.data());
    return got;
}

uint32_t NWIStream::PeekString(NWString& s, uint32_t n) {
    n = BoundedLength(*this, n);
    std::vector<uint8_t> bytes(n, 0);
    uint32_t got = n ? Peek(bytes.data(), n) : 0;
    s.AssignBytes(n, bytes.data());
    return got;
}

// ---- NWOStream ----

NWOStream::~NWOStream() = default;

// Returns the sum of what each Write reported; a count of zero writes nothing and returns 0.
uint32_t NWOStream::WriteRepeat(const void* data, uint32_t n, uint32_t count) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i)
        sum += Write(data, n);
    return sum;
}

// Copies through a 1024-byte stack block and stops when the input yields nothing, so the result
// can be below n at the end of input.
uint32_t NWOStream::WriteFrom(NWIStream& in, uint32_t n) {
    uint8_t block[1024];
    uint32_t written = 0;
    while (n > 0) {
        uint32_t piece = std::min<uint32_t>(n, sizeof block);
        uint32_t got = in.Read(block, piece);
        if (got == 0)
            break;
        // The result counts what Write accepted, while n shrinks by what was read.
        written += Write(block, got);
        n -= got;
    }
    return written;
}

#define NW_FIXED_WRITE(Name, Type, Bytes, Store) \
    uint32_t NWOStream::Name(Type v) {           \
        uint8_t b[8];                            \
        Store(b, v, Bytes);                      \
        return Write(b, Bytes);                  \
    }

// Store drops bits above the width, so WriteUInt24 of 0x01234567 writes 0x23 0x45 0x67 and
// WriteUInt24LE writes 0x67 0x45 0x23.
NW_FIXED_WRITE(WriteUInt8, uint8_t, 1, StoreBE)
NW_FIXED_WRITE(WriteUInt16, uint16_t, 2, StoreBE)
NW_FIXED_WRITE(WriteUInt16LE, uint16_t, 2, StoreLE)
NW_FIXED_WRITE(WriteUInt24, uint32_t, 3, StoreBE)
NW_FIXED_WRITE(WriteUInt24LE, uint32_t, 3, StoreLE)
NW_FIXED_WRITE(WriteUInt32, uint32_t, 4, StoreBE)
NW_FIXED_WRITE(WriteUInt32LE, uint32_t, 4, StoreLE)
NW_FIXED_WRITE(WriteUInt64, uint64_t, 8, StoreBE)
NW_FIXED_WRITE(WriteUInt64LE, uint64_t, 8, StoreLE)

#undef NW_FIXED_WRITE

uint32_t NWOStream::WriteFloat(float v) {
    // Writes the float's raw bits as a big-endian 32-bit integer, matching ReadFloat.
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return WriteUInt32(bits);
}

uint32_t NWOStream::WriteDouble(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return WriteUInt64(bits);
}

// The buffer is sized for the longest form, and only the encoded length is passed to Write.
uint32_t NWOStream::WriteVarUInt64(uint64_t v) {
    uint8_t b[kMaxVar64Bytes];
    return Write(b, EncodeVar(b, v));
}

uint32_t NWOStream::WriteVarUInt32(uint32_t v) {
    uint8_t b[kMaxVar32Bytes];
    return Write(b, EncodeVar(b, v));
}

// Writes only the characters, with no length prefix and no terminator.
uint32_t NWOStream::WritePString(const NWPString& s) {
    return Write(s.c_str(), s.length());
}

uint32_t NWOStream::WriteString(const NWString& s) {
    return Write(s.c_str(), s.length());
}

// A null text writes nothing and returns 0.
uint32_t NWOStream::WriteCString(const char* text) {
    return text ? Write(text, uint32_t(std::strlen(text))) : 0;
}

// Writes length + 1 bytes from c_str, so the byte just past the text, which must be the
// terminator, goes out too.
uint32_t NWOStream::WritePStringZ(const NWPString& s) {
    return Write(s.c_str(), s.length() + 1);
}

uint32_t NWOStream::WriteStringZ(const NWString& s) {
    return Write(s.c_str(), s.length() + 1);
}

// strlen + 1 includes the terminating zero.
uint32_t NWOStream::WriteCStringZ(const char* text) {
    return text ? Write(text, uint32_t(std::strlen(text)) + 1) : 0;
}

// Writes from a static 256-byte zero block in pieces, so 600 zeros go out as 256, 256 and 88. It
// stops at the first short write, so the return can be below count.
uint32_t NWOStream::WriteZeros(uint32_t count) {
    static const uint8_t zeros[256] = {0};
    uint32_t written = 0;
    while (written < count) {
        uint32_t piece = std::min<uint32_t>(count - written, sizeof zeros);
        uint32_t put = Write(zeros, piece);
        written += put;
        if (put < piece)
            break;
    }
    return written;
}

// ---- NWBIStream ----

bool NWBIStream::IsEof() {
    // A stream with no buffer counts as being at its end.
    return m_buffer == nullptr || m_buffer->GetReadable() == 0;
}

bool NWBIStream::IsOpen() {
    return m_buffer != nullptr;
}

// With no buffer attached, every forwarding call returns 0 instead of failing.
uint32_t NWBIStream::Read(void* dest, uint32_t n) {
    return m_buffer ? m_buffer->Read(dest, n) : 0;
}

uint32_t NWBIStream::Peek(void* dest, uint32_t n) {
    return m_buffer ? m_buffer->Peek(dest, n) : 0;
}

int64_t NWBIStream::Skip(uint32_t n) {
    return m_buffer ? m_buffer->Skip(n) : 0;
}

int64_t NWBIStream::Back(uint32_t n) {
    return m_buffer ? m_buffer->Back(n) : 0;
}

uint64_t NWBIStream::Tell() {
    return m_buffer ? m_buffer->GetReadPos() : 0;
}

uint64_t NWBIStream::Available() {
    return m_buffer ? m_buffer->GetReadable() : 0;
}

uint64_t NWBIStream::Size() {
    return m_buffer ? m_buffer->GetSize() : 0;
}

void NWBIStream::Rewind() {
    if (m_buffer)
        m_buffer->Rewind();
}

// Throws rather than returning null when no buffer is attached.
const uint8_t* NWBIStream::Data() {
    if (!m_buffer)
        throw NW_STREAM_INVALID_POINTER;
    return m_buffer->Contiguous();
}

const uint8_t* NWBIStream::Current() {
    if (!m_buffer)
        throw NW_STREAM_INVALID_POINTER;
    return m_buffer->GetReadPtr();
}

// ---- NWBOStream ----

NWBOStream::~NWBOStream() {
    // Deletes the buffer only when the stream owns it.
    if (m_owns)
        delete m_buffer;
}

// The old buffer is deleted only if it is owned and differs from the new one, so reattaching the
// same buffer never frees it; ownership then follows the new flag.
void NWBOStream::Attach(NWBuffer* buffer, bool owns) {
    if (m_owns && m_buffer != buffer)
        delete m_buffer;
    m_buffer = buffer;
    m_owns = owns;
}

bool NWBOStream::IsOpen() {
    return m_buffer != nullptr;
}

uint32_t NWBOStream::Write(const void* data, uint32_t n) {
    return m_buffer ? m_buffer->Write(data, n) : 0;
}

uint32_t NWBOStream::Extend(uint32_t n) {
    return m_buffer ? m_buffer->Extend(n) : 0;
}

// The write position is the buffer's size (see Tell), so moving back shortens the buffer.
uint32_t NWBOStream::Back(uint32_t n) {
    return m_buffer ? m_buffer->Truncate(n) : 0;
}

// Reports the buffer's size, which is what has been written so far.
uint64_t NWBOStream::Tell() {
    return m_buffer ? m_buffer->GetSize() : 0;
}

uint64_t NWBOStream::Capacity() {
    return m_buffer ? m_buffer->GetCapacity() : 0;
}

void NWBOStream::Rewind() {
    if (m_buffer)
        m_buffer->Reset(-1);
}

uint8_t* NWBOStream::Data() {
    if (!m_buffer)
        throw NW_STREAM_INVALID_POINTER;
    return m_buffer->Contiguous();
}

uint8_t* NWBOStream::Current() {
    if (!m_buffer)
        throw NW_STREAM_INVALID_POINTER;
    return m_buffer->GetReadPtr();
}

// ---- NWFBIStream ----

NWFBIStream::~NWFBIStream() {
    // Freed with array delete, so an owned block must come from new[].
    if (m_owns)
        delete[] m_data;
}

bool NWFBIStream::IsEof() {
    // At end when the position reaches the length; a stream with no block counts as at end.
    return m_data == nullptr || m_pos == m_length;
}

bool NWFBIStream::IsOpen() {
    return m_data != nullptr;
}

// Zeroes all n bytes of dest before copying what remains, so asking for 10 bytes with 4 left gives
// 4 data bytes and 6 zeros, and returns 4.
uint32_t NWFBIStream::Peek(void* dest, uint32_t n) {
    if (m_data == nullptr || dest == nullptr || n == 0)
        return 0;
    std::memset(dest, 0, n);
    uint32_t count = std::min(n, m_length - m_pos);
    std::memcpy(dest, m_data + m_pos, count);
    return count;
}

uint32_t NWFBIStream::Read(void* dest, uint32_t n) {
    // The position advances by the bytes Peek copied, so it never passes m_length.
    uint32_t count = Peek(dest, n);
    m_pos += count;
    return count;
}

int64_t NWFBIStream::Skip(uint32_t n) {
    if (m_data == nullptr)
        return 0;
    // Clamped to the bytes left, so Skip never moves the position past the end.
    uint32_t d = std::min(n, m_length - m_pos);
    m_pos += d;
    return d;
}

int64_t NWFBIStream::Back(uint32_t n) {
    if (m_data == nullptr)
        return 0;
    // Clamped to the current position, so Back never goes before the start; the distance is
    // returned as a positive count.
    uint32_t d = std::min(n, m_pos);
    m_pos -= d;
    return d;
}

uint64_t NWFBIStream::Tell() {
    return m_pos;
}

uint64_t NWFBIStream::Available() {
    return m_data ? m_length - m_pos : 0;
}

uint64_t NWFBIStream::Size() {
    return m_length;
}

void NWFBIStream::Rewind() {
    m_pos = 0;
}

const uint8_t* NWFBIStream::Data() {
    return m_data;
}

const uint8_t* NWFBIStream::Current() {
    // Returns null when there is no block, rather than an offset from null.
    return m_data ? m_data + m_pos : nullptr;
}

// ---- NWFIStream ----

NWFIStream::~NWFIStream() {
    // Closes the file on destruction.
    m_file.Close();
}

// Closes any file already open before opening the new one for binary reading; success is Open
// returning 0.
bool NWFIStream::Open(const char* path) {
    m_file.Close();
    return m_file.Open(path, "rb") == 0;
}

void NWFIStream::Close() {
    m_file.Close();
}

// Returns -1 when no file is open.
int64_t NWFIStream::Seek(int64_t offset, int origin) {
    return m_file.IsOpen() ? m_file.Seek(offset, origin) : -1;
}

bool NWFIStream::IsEof() {
    return m_file.IsEof();
}

bool NWFIStream::IsOpen() {
    return m_file.IsOpen();
}

uint32_t NWFIStream::Read(void* dest, uint32_t n) {
    if (!m_file.IsOpen() || dest == nullptr || n == 0)
        return 0;
    int64_t got = m_file.Read(dest, n);
    // A zero or negative result from the file read is reported as 0 bytes.
    return got > 0 ? uint32_t(got) : 0;
}

// Reads, then seeks back to the saved position. The count comes from the change in position, not
// from Read's return.
uint32_t NWFIStream::Peek(void* dest, uint32_t n) {
    if (!m_file.IsOpen() || dest == nullptr || n == 0)
        return 0;
    int64_t before = m_file.Tell();
    m_file.Read(dest, n);
    int64_t after = m_file.Tell();
    m_file.Seek(before, NW_SEEK_SET);
    return after > before ? uint32_t(after - before) : 0;
}

int64_t NWFIStream::Skip(uint32_t n) {
    if (!m_file.IsOpen())
        return 0;
    int64_t before = m_file.Tell();
    // Clamped to Available, so Skip never seeks past the file's end.
    int64_t d = int64_t(std::min<uint64_t>(n, Available()));
    int64_t after = m_file.Seek(d, NW_SEEK_CUR);
    // Returns the distance actually moved, or 0 when the seek fails.
    return after >= 0 ? after - before : 0;
}

int64_t NWFIStream::Back(uint32_t n) {
    if (!m_file.IsOpen())
        return 0;
    int64_t pos = m_file.Tell();
    // Clamped to the current position so the seek never goes before the start; the distance is
    // returned as a negative number.
    int64_t d = std::min<int64_t>(n, pos);
    if (m_file.Seek(-d, NW_SEEK_CUR) < 0)
        return 0;
    return -d;
}

uint64_t NWFIStream::Tell() {
    // A negative position from the file is reported as 0.
    return m_file.IsOpen() ? uint64_t(std::max<int64_t>(m_file.Tell(), 0)) : 0;
}

uint64_t NWFIStream::Available() {
    if (!m_file.IsOpen())
        return 0;
    // Size minus position; an error or a position past the end gives 0.
    int64_t left = m_file.GetSize() - m_file.Tell();
    return left > 0 ? uint64_t(left) : 0;
}

uint64_t NWFIStream::Size() {
    return m_file.IsOpen() ? uint64_t(m_file.GetSize()) : 0;
}

void NWFIStream::Rewind() {
    if (m_file.IsOpen())
        m_file.Seek(0, NW_SEEK_SET);
}

// A disk file has no memory to point at, so this always throws, as Current does.
const uint8_t* NWFIStream::Data() {
    throw NW_STREAM_INVALID_POINTER;
}

const uint8_t* NWFIStream::Current() {
    throw NW_STREAM_INVALID_POINTER;
}

// ---- NWFOStream ----

NWFOStream::~NWFOStream() {
    m_file.Close();
}

bool NWFOStream::Open(const char* path, const char* mode) {
    m_file.Close();
    // The mode is passed straight to the file; success is Open returning 0.
    return m_file.Open(path, mode) == 0;
}

void NWFOStream::Close() {
    m_file.Close();
}

int64_t NWFOStream::Seek(int64_t offset, int origin) {
    return m_file.IsOpen() ? m_file.Seek(offset, origin) : -1;
}

bool NWFOStream::IsOpen() {
    return m_file.IsOpen();
}

uint32_t NWFOStream::Write(const void* data, uint32_t n) {
    if (!m_file.IsOpen() || data == nullptr || n == 0)
        return 0;
    int64_t put = m_file.Write(data, n);
    return put > 0 ? uint32_t(put) : 0;
}

uint32_t NWFOStream::Extend(uint32_t n) {
    if (!m_file.IsOpen())
        return 0;
    // Extends by seeking n bytes forward from the current position instead of writing data;
    // returns n on success and 0 on failure.
    return m_file.Seek(n, NW_SEEK_CUR) >= 0 ? n : 0;
}

uint32_t NWFOStream::Back(uint32_t n) {
    if (!m_file.IsOpen())
        return 0;
    // Clamped to the current position so the seek never goes before the start.
    int64_t d = std::min<int64_t>(n, m_file.Tell());
    return m_file.Seek(-d, NW_SEEK_CUR) >= 0 ? uint32_t(d) : 0;
}

uint64_t NWFOStream::Tell() {
    return m_file.IsOpen() ? uint64_t(std::max<int64_t>(m_file.Tell(), 0)) : 0;
}

uint64_t NWFOStream::Capacity() {
    // A file stream has no buffer capacity to report, so this always throws.
    throw NW_STREAM_INVALID_POINTER;
}

void NWFOStream::Rewind() {
    if (m_file.IsOpen())
        m_file.Seek(0, NW_SEEK_SET);
}

uint8_t* NWFOStream::Data() {
    throw NW_STREAM_INVALID_POINTER;
}

uint8_t* NWFOStream::Current() {
    throw NW_STREAM_INVALID_POINTER;
}

}  // namespace NW
