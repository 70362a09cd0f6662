/*
 * Declares two abstract stream bases and five implementations. NWIStream and NWOStream leave a
 * small set of pure virtual byte operations to subclasses and build on them typed reads, peeks and
 * writes, which every subclass inherits and may override. Each base also carries a context pointer
 * and a context word that the stream itself never reads. The buffer streams sit on an NWBuffer,
 * the block stream sits on a caller's byte block and keeps its own position, and the file streams
 * sit on an NWDiskFile; the buffer output and block input may own their storage, while the buffer
 * input never does.
 */
#pragma once
// Typed byte streams: protocol code is written once against NWIStream / NWOStream and runs over a buffer,
// a fixed byte block or a disk file. Multi-byte integers are big-endian unless the name ends in LE.
// Data/Current on a stream that cannot give a pointer throw the integer 62 ("invalid pointer").
#include <cstdint>

#include "NW/NWBuffer.h"
#include "NW/NWFile.h"

namespace NW {

class NWPString;
class NWString;

// Thrown as a bare integer when a stream has no memory to point at.
constexpr int NW_STREAM_INVALID_POINTER = 62;

// Read and Peek return the bytes copied. Skip and Back return how far the position moved, as a
// signed value.
class NWIStream {
public:
    NWIStream() = default;
    virtual ~NWIStream();

    virtual bool IsEof() = 0;
    virtual bool IsOpen() = 0;
    // Read moves the position by the bytes it returns; Peek copies the same bytes without moving
    // it.
    virtual uint32_t Read(void* dest, uint32_t n) = 0;
    virtual uint32_t Peek(void* dest, uint32_t n) = 0;
    // The block and file inputs clamp both moves to the stream's ends.
    virtual int64_t Skip(uint32_t n) = 0;
    virtual int64_t Back(uint32_t n) = 0;
    virtual uint64_t Tell() = 0;
    // The bytes from the position to the end; string reads size their allocation from it.
    virtual uint64_t Available() = 0;
    virtual uint64_t Size() = 0;
    virtual void Rewind() = 0;
    // Data points at the start of the stream's memory and Current at the position; streams without
    // memory throw.
    virtual const uint8_t* Data() = 0;
    virtual const uint8_t* Current() = 0;

    // Fixed-width reads return the bytes obtained; missing bytes read as zero.
    virtual uint32_t ReadUInt8(uint8_t& v);
    virtual uint32_t ReadUInt16(uint16_t& v);
    virtual uint32_t ReadUInt16LE(uint16_t& v);
    virtual uint32_t ReadUInt24(uint32_t& v);
    virtual uint32_t ReadUInt32(uint32_t& v);
    virtual uint32_t ReadUInt32LE(uint32_t& v);
    virtual uint32_t ReadUInt64(uint64_t& v);
    virtual uint32_t ReadFloat(float& v);
    virtual uint32_t ReadDouble(double& v);
    // Variable-length reads return the bytes consumed, 0 when the input ended before the last byte or
    // the value ran past 10 (64-bit) or 5 (32-bit) bytes; v is then untouched.
    virtual uint32_t ReadVarUInt64(uint64_t& v);
    virtual uint32_t ReadVarUInt32(uint32_t& v);
    // n is clamped to Available, and s receives that many bytes, with zeros where the stream ran
    // short.
    virtual uint32_t ReadPString(NWPString& s, uint32_t n);
    virtual uint32_t ReadString(NWString& s, uint32_t n);

    // Each Peek decodes exactly like its Read counterpart but keeps the position.
    virtual uint32_t PeekUInt8(uint8_t& v);
    virtual uint32_t PeekUInt16(uint16_t& v);
    virtual uint32_t PeekUInt16LE(uint16_t& v);
    virtual uint32_t PeekUInt24(uint32_t& v);
    virtual uint32_t PeekUInt32(uint32_t& v);
    virtual uint32_t PeekUInt32LE(uint32_t& v);
    virtual uint32_t PeekUInt64(uint64_t& v);
    virtual uint32_t PeekFloat(float& v);
    virtual uint32_t PeekDouble(double& v);
    virtual uint32_t PeekVarUInt64(uint64_t& v);
    virtual uint32_t PeekVarUInt32(uint32_t& v);
    virtual uint32_t PeekPString(NWPString& s, uint32_t n);
    virtual uint32_t PeekString(NWString& s, uint32_t n);

    // Users such as codecs hang their state here.
    void* GetContext() const { return m_context; }
    void SetContext(void* context) { m_context = context; }
    uint32_t GetContextWord() const { return m_contextWord; }
    void SetContextWord(uint32_t word) { m_contextWord = word; }

private:
    // Shared by the varint reads and peeks; kPeek decides whether the bytes used are skipped.
    template <bool kPeek>
    uint32_t ReadVar(uint64_t& v, uint32_t maxBytes);

    // Starts at zero and null, so a stream reports no context until one is set.
    uint32_t m_contextWord = 0;
    void* m_context = nullptr;
};

// Write returns the bytes accepted. The file stream's Extend and Back seek forward or back from
// the current position.
class NWOStream {
public:
    NWOStream() = default;
    virtual ~NWOStream();

    virtual bool IsOpen() = 0;
    virtual uint32_t Write(const void* data, uint32_t n) = 0;
    virtual uint32_t Extend(uint32_t n) = 0;
    virtual uint32_t Back(uint32_t n) = 0;
    // On the buffer stream this is the buffer's size; on the file stream it is the file position.
    virtual uint64_t Tell() = 0;
    virtual uint64_t Capacity() = 0;
    virtual void Rewind() = 0;
    virtual uint8_t* Data() = 0;
    virtual uint8_t* Current() = 0;

    // Each helper returns the sum of the bytes Write reported.
    virtual uint32_t WriteRepeat(const void* data, uint32_t n, uint32_t count);
    virtual uint32_t WriteFrom(NWIStream& in, uint32_t n);
    virtual uint32_t WriteUInt8(uint8_t v);
    virtual uint32_t WriteUInt16(uint16_t v);
    virtual uint32_t WriteUInt16LE(uint16_t v);
    virtual uint32_t WriteUInt24(uint32_t v);
    virtual uint32_t WriteUInt24LE(uint32_t v);
    virtual uint32_t WriteUInt32(uint32_t v);
    virtual uint32_t WriteUInt32LE(uint32_t v);
    virtual uint32_t WriteUInt64(uint64_t v);
    virtual uint32_t WriteUInt64LE(uint64_t v);
    virtual uint32_t WriteFloat(float v);
    virtual uint32_t WriteDouble(double v);
    // Emits 1 to 10 bytes (1 to 5 for 32 bits), the forms ReadVar accepts.
    virtual uint32_t WriteVarUInt64(uint64_t v);
    virtual uint32_t WriteVarUInt32(uint32_t v);
    // No length prefix is written; the Z forms add the terminator, and a null C string writes
    // nothing.
    virtual uint32_t WritePString(const NWPString& s);
    virtual uint32_t WriteString(const NWString& s);
    virtual uint32_t WriteCString(const char* text);
    virtual uint32_t WritePStringZ(const NWPString& s);
    virtual uint32_t WriteStringZ(const NWString& s);
    virtual uint32_t WriteCStringZ(const char* text);
    virtual uint32_t WriteZeros(uint32_t count);

    void* GetContext() const { return m_context; }
    void SetContext(void* context) { m_context = context; }
    uint32_t GetContextWord() const { return m_contextWord; }
    void SetContextWord(uint32_t word) { m_contextWord = word; }

private:
    uint32_t m_contextWord = 0;
    void* m_context = nullptr;
};

// Input over a buffer that the stream never deletes.
class NWBIStream : public NWIStream {
public:
    // The default null buffer gives a detached stream that reads nothing and throws from Data and
    // Current.
    explicit NWBIStream(NWBuffer* buffer = nullptr) : m_buffer(buffer) {}

    // Replaces the buffer without touching the old one.
    void Attach(NWBuffer* buffer) { m_buffer = buffer; }
    NWBuffer* GetBuffer() const { return m_buffer; }

    bool IsEof() override;
    bool IsOpen() override;
    uint32_t Read(void* dest, uint32_t n) override;
    uint32_t Peek(void* dest, uint32_t n) override;
    int64_t Skip(uint32_t n) override;
    int64_t Back(uint32_t n) override;
    uint64_t Tell() override;
    uint64_t Available() override;
    uint64_t Size() override;
    void Rewind() override;
    const uint8_t* Data() override;
    const uint8_t* Current() override;

private:
    // Null means detached; every call then returns 0 or throws.
    NWBuffer* m_buffer;
};

// Output over a buffer, deleted with the stream when owned.
class NWBOStream : public NWOStream {
public:
    // owns decides whether the destructor and Attach delete the buffer.
    explicit NWBOStream(NWBuffer* buffer = nullptr, bool owns = false) : m_buffer(buffer), m_owns(owns) {}
    ~NWBOStream() override;
    // Copying is deleted so an owned buffer cannot be deleted by two streams.
    NWBOStream(const NWBOStream&) = delete;
    NWBOStream& operator=(const NWBOStream&) = delete;

    // Deletes the previous buffer only if it is owned and differs from the new one.
    void Attach(NWBuffer* buffer, bool owns = false);
    NWBuffer* GetBuffer() const { return m_buffer; }

    bool IsOpen() override;
    uint32_t Write(const void* data, uint32_t n) override;
    uint32_t Extend(uint32_t n) override;
    uint32_t Back(uint32_t n) override;
    uint64_t Tell() override;
    uint64_t Capacity() override;
    void Rewind() override;
    uint8_t* Data() override;
    uint8_t* Current() override;

private:
    NWBuffer* m_buffer;
    bool m_owns;
};

// Input over a fixed byte block, freed (array delete) with the stream when owned.
class NWFBIStream : public NWIStream {
public:
    // A null block forces the length to 0, so Available and Skip see an empty stream.
    NWFBIStream(const uint8_t* data = nullptr, uint32_t length = 0, bool owns = false)
        : m_data(data), m_length(data ? length : 0), m_owns(owns) {}
    ~NWFBIStream() override;
    // Copying is deleted so an owned block is freed only once.
    NWFBIStream(const NWFBIStream&) = delete;
    NWFBIStream& operator=(const NWFBIStream&) = delete;

    bool IsEof() override;
    bool IsOpen() override;
    uint32_t Read(void* dest, uint32_t n) override;
    uint32_t Peek(void* dest, uint32_t n) override;
    int64_t Skip(uint32_t n) override;
    int64_t Back(uint32_t n) override;
    uint64_t Tell() override;
    uint64_t Available() override;
    uint64_t Size() override;
    void Rewind() override;
    const uint8_t* Data() override;
    const uint8_t* Current() override;

private:
    const uint8_t* m_data;
    uint32_t m_length;
    // Kept between 0 and m_length by the clamped Read, Skip and Back, and reset to 0 by Rewind.
    uint32_t m_pos = 0;
    // When set, the destructor frees m_data with delete[].
    bool m_owns;
};

// Input over a disk file.
class NWFIStream : public NWIStream {
public:
    NWFIStream() = default;
    ~NWFIStream() override;

    // Opens the file for binary reading after closing any file already open; returns true on
    // success.
    bool Open(const char* path);
    void Close();
    // origin takes the NW_SEEK_* values; returns -1 when no file is open.
    int64_t Seek(int64_t offset, int origin);
    // The stream keeps no position of its own, so seeks made directly on the file are seen by
    // every later call.
    NWDiskFile& File() { return m_file; }

    bool IsEof() override;
    bool IsOpen() override;
    uint32_t Read(void* dest, uint32_t n) override;
    uint32_t Peek(void* dest, uint32_t n) override;
    int64_t Skip(uint32_t n) override;
    int64_t Back(uint32_t n) override;
    uint64_t Tell() override;
    uint64_t Available() override;
    uint64_t Size() override;  // the file's length
    void Rewind() override;
    const uint8_t* Data() override;
    const uint8_t* Current() override;

private:
    NWDiskFile m_file;
};

// Output to a disk file.
class NWFOStream : public NWOStream {
public:
    NWFOStream() = default;
    ~NWFOStream() override;

    // The mode string is passed straight to the file.
    bool Open(const char* path, const char* mode);
    void Close();
    int64_t Seek(int64_t offset, int origin);
    NWDiskFile& File() { return m_file; }

    bool IsOpen() override;
    uint32_t Write(const void* data, uint32_t n) override;
    uint32_t Extend(uint32_t n) override;
    uint32_t Back(uint32_t n) override;
    uint64_t Tell() override;
    // Capacity throws, as Data and Current do, since a file has no buffer behind it.
    uint64_t Capacity() override;
    void Rewind() override;
    uint8_t* Data() override;
    uint8_t* Current() override;

private:
    NWDiskFile m_file;
};

}  // namespace NW
