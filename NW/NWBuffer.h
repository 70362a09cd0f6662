#pragma once
// NWBuffer: a growable byte container made of fixed 8 KB pooled blocks, with one write position (the size)
// and one read position. Protocol code reads and writes it through the typed streams of NWStream.h.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "NW/NWFixedAlloc.h"
#include "NW/NWNodeList.h"

namespace NW {

// Magic words of the tagged runtime objects: four ASCII letters read as a big-endian number.
enum : uint32_t {
    NW_MAGIC_BUFFER = 0x42554646,     // BUFF
    NW_MAGIC_TASK = 0x5441534B,       // TASK
    NW_MAGIC_TASKMGR = 0x54534B4D,    // TSKM
    NW_MAGIC_TASKEVENT = 0x74736576,  // tsev
    NW_MAGIC_TIMER = 0x54494D52,      // TIMR
    NW_MAGIC_TIMERMGR = 0x54494D4D,   // TIMM
    NW_MAGIC_HEAP = 0x48454150,       // HEAP
    NW_MAGIC_SOCKET = 0x494F696F,     // IOio
    NW_MAGIC_IOMGR = 0x494F6D67,      // IOmg (socket manager and async-file manager)
    NW_MAGIC_ASYNCFILE = 0x4146696F,  // AFio
    NW_MAGIC_RWLOCK = 0x52574C6B,     // RWLk
};

// Base of every tagged object: the destructor clears the word, so a freed object no longer passes.
class NWMagic {
public:
    explicit NWMagic(uint32_t magic) : m_magic(magic) {}
    // A volatile store: the compiler would otherwise drop a write to an object whose life is ending.
    virtual ~NWMagic() { *static_cast<volatile uint32_t*>(&m_magic) = 0; }
    NWMagic(const NWMagic& other) = default;
    NWMagic& operator=(const NWMagic&) { return *this; }  // the word belongs to the class, not the value

    uint32_t GetMagic() const { return m_magic; }
    bool IsMagic(uint32_t magic) const { return m_magic == magic; }

protected:
    uint32_t m_magic;
};

class NWIStream;
class NWOStream;

// One block of a buffer. Its buffer holds one reference; a slice sent in place of a copy (NWSlice) holds
// another, so the bytes outlive the buffer until the send that names them is done.
class NWBufferData : public NWNodeList::Node {
    NW_FIXED_ALLOC(NWBufferData, "NWBufferData", 1000)

public:
    static constexpr uint32_t kSize = 8192;

    NWBufferData();
    ~NWBufferData() override;
    NWBufferData(const NWBufferData&) = delete;
    NWBufferData& operator=(const NWBufferData&) = delete;

    static void AddRef(NWBufferData* block) { block->m_refs.fetch_add(1, std::memory_order_relaxed); }
    // The last reference deletes the block.
    static void Release(NWBufferData* block) {
        if (block->m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete block;
    }
    bool IsShared() const { return m_refs.load(std::memory_order_acquire) > 1; }

    uint32_t m_capacity = kSize;
    std::atomic<int32_t> m_refs{1};
    uint8_t m_data[kSize];
};

// Bytes of a block sent where they lie instead of being copied. The slice holds a block reference.
struct NWSlice {
    uint32_t at;          // goes out before this byte of the buffer the slices accompany
    uint32_t length;
    const uint8_t* data;
    NWBufferData* block;  // one reference; null once handed on
};

// The slices that go out with one buffer's bytes, in order: a send is the buffer's bytes with each slice
// inserted before the byte it names. Slices of the same position keep the order they were added in. The
// first few are held in place, so a player's batch of packets allocates nothing for them.
class NWSliceList {
public:
    static constexpr size_t kInline = 6;

    NWSliceList() = default;
    NWSliceList(const NWSliceList&) = delete;
    NWSliceList& operator=(const NWSliceList&) = delete;
    ~NWSliceList() { Clear(); }

    // Takes over one reference to block.
    void Add(uint32_t at, NWBufferData* block, const uint8_t* data, uint32_t length);
    // Releases every slice; the capacity stays for the next batch.
    void Clear();
    // Appends every slice to target, its position moved by shift, with its reference; this list is
    // left empty.
    void MoveTo(NWSliceList& target, uint32_t shift);

    bool IsEmpty() const { return m_count == 0; }
    size_t GetCount() const { return m_count; }
    uint64_t GetBytes() const { return m_bytes; }
    const NWSlice& operator[](size_t i) const { return i < kInline ? m_inline[i] : m_more[i - kInline]; }
    NWSlice& operator[](size_t i) { return i < kInline ? m_inline[i] : m_more[i - kInline]; }

private:
    NWSlice m_inline[kInline];
    std::vector<NWSlice> m_more;
    size_t m_count = 0;
    uint64_t m_bytes = 0;
};

class NWBuffer : public NWMagic {
    NW_FIXED_ALLOC(NWBuffer, "NWBuffer", 1000)

public:
    static constexpr uint32_t kBlockSize = NWBufferData::kSize;
    static constexpr uint32_t kBlockShift = 13;
    static constexpr uint32_t kBlockMask = 0x1FFF;

    NWBuffer();
    NWBuffer(const NWBuffer& other);
    NWBuffer& operator=(const NWBuffer& other);  // Assign
    ~NWBuffer() override;

    // Appends n bytes; returns n (0 for null data or n 0).
    uint32_t Write(const void* data, uint32_t n);
    // Copies min(n, readable) bytes from the read position and consumes them.
    uint32_t Read(void* dest, uint32_t n);
    // As Read, but the read position stays.
    uint32_t Peek(void* dest, uint32_t n) const;
    // As Peek, from offset bytes past the read position.
    uint32_t PeekAt(uint32_t offset, void* dest, uint32_t n) const;
    // The next readable run inside one block (at most max bytes; 0 = no limit), consumed; null and 0 at
    // the end.
    const uint8_t* ReadChunk(uint32_t max, uint32_t* length);
    uint32_t Skip(uint32_t n);
    // Grows the size by n without copying (the bytes keep whatever they held).
    uint32_t Extend(uint32_t n);
    // Write position in place; *length is lowered to the room left in its block.
    uint8_t* GetWritePtr(uint32_t* length);
    uint32_t CommitWrite(uint32_t n) { return Extend(n); }
    // Room for at least want more bytes from the write position on, as up to max runs (blocks are
    // appended as needed); fill them in order and commit with Extend. Returns the number of runs.
    int PrepareWrite(uint32_t want, uint8_t** data, uint32_t* length, int max);
    // Frees the blocks past the last one that holds data: room prepared and not used.
    void DropSpare();
    uint8_t* GetReadPtr();
    // First byte of the first block (a block is appended when there is none).
    uint8_t* Contiguous();

    uint32_t GetReadable() const { return m_size - m_readPos; }
    uint32_t GetSize() const { return m_size; }
    uint32_t GetReadPos() const { return m_readPos; }
    uint32_t GetCapacity() const { return m_capacity; }
    static uint32_t GetBlockSize() { return kBlockSize; }
    uint32_t GetBlockCount() const { return m_blocks.GetCount(); }

    void Rewind();
    void Clear();
    // Keeps at most n blocks (all of them when n is negative) and empties the buffer.
    void Reset(int n);
    // Moves the first count data blocks (all when count is -1) to target, which is emptied first.
    uint32_t MoveBlocks(NWBuffer* target, int count = -1);
    // Drops the consumed bytes: the readable ones move to offset 0.
    void Compact();
    // Appends every byte held (offset 0 to size, regardless of the read position) to target.
    uint32_t CopyTo(NWBuffer* target) const;
    void Assign(const NWBuffer& source);
    // Hands every readable run to out without consuming it; returns the bytes handed.
    uint32_t WriteTo(NWOStream& out);
    // Appends up to n bytes read from in; returns the bytes read.
    uint32_t ReadFrom(NWIStream& in, uint32_t n);

    // Adds length readable bytes, from offset past the read position on, to slices as references to the
    // blocks that hold them, each going out before byte at of the list's buffer; returns the bytes
    // added. Reads only as Peek does, so readers of a shared packet may call it at once. The bytes must
    // not be written again while a slice names them (Reset and Clear let such blocks go instead).
    uint32_t ShareTo(NWSliceList& slices, uint32_t at, uint32_t offset, uint32_t length) const;
    // Runs of up to max pieces that send the buffer's bytes (offset 0 to size) with the slices inserted,
    // from the sent position `from` on; returns the count.
    int GatherRuns(const NWSliceList* slices, uint64_t from, const uint8_t** data, uint32_t* length,
                   int max) const;
    // Copies the slices' bytes into the buffer where they belong and releases them.
    void Flatten(NWSliceList& slices);

    // Moves the read position back by n (clamped); used by the buffer input stream.
    uint32_t Back(uint32_t n);
    // Lowers the size by n (clamped); used by the buffer output stream.
    uint32_t Truncate(uint32_t n);

private:
    using Node = NWNodeList::Node;

    Node* AppendBlock();
    Node* BlockAt(uint32_t index) const;  // the end marker when there is none
    Node* EndMarker() const;
    Node* FirstBlock() const;
    Node* LocateRead() const;
    // Copies count bytes from *pos in *block on, moving both past what was copied.
    uint32_t CopyOut(Node** block, uint32_t* pos, void* dest, uint32_t count) const;
    Node* Advance(Node* from, uint32_t count) const;
    static uint8_t* DataOf(Node* block) { return static_cast<NWBufferData*>(block)->m_data; }

    TNodeList<NWBufferData> m_blocks;
    Node* m_writeBlock;  // block holding the write position; the end marker while there is none
    mutable Node* m_readBlock;  // block holding the read position; null until located
    uint32_t m_capacity;
    uint32_t m_size;
    uint32_t m_readPos;
};

}  // namespace NW
