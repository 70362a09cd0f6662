/*
 * Holds bytes in a linked list of fixed 8192-byte, reference-counted blocks. A byte at position p
 * lies in block p >> 13 at offset p & 0x1FFF: position 20000 is block 2, offset 3616. The write
 * position is m_size, and m_writeBlock caches its block. The read position is m_readPos, and
 * m_readBlock caches its block; null means "not known", and LocateRead recomputes it. ShareTo
 * lends block references to an NWSliceList so bytes go out in place. GatherRuns interleaves those
 * slices with the buffer's own bytes for a send, and Flatten copies them back in.
 */
#include "NW/NWBuffer.h"

#include <algorithm>
#include <cstring>

#include "NW/NWStream.h"

namespace NW {

NW_FIXED_ALLOC_REGISTER(NWBufferData);
NW_FIXED_ALLOC_REGISTER(NWBuffer);

namespace {
// A freshly taken or freed block is filled with this, so stale reads stand out in a dump.
constexpr uint8_t kFill = 0xBE;
// Largest size a buffer takes: its capacity, one block past the data, must still fit 32 bits.
constexpr uint32_t kMaxSize = 0xFFFF0000u;
}  // namespace

NWBufferData::NWBufferData() {
    std::memset(m_data, kFill, sizeof m_data);
}

// A freed block is not filled again: it goes back to its pool and is filled when taken from there, and a
// busy server frees one or more per send.
NWBufferData::~NWBufferData() = default;

// The first kInline (6) slices go in the array and later ones in m_more; m_count covers both, so
// operator[] sends index 6 to m_more[0]. The block reference passes in as is, with no AddRef here.
void NWSliceList::Add(uint32_t at, NWBufferData* block, const uint8_t* data, uint32_t length) {
    const NWSlice slice{at, length, data, block};
    if (m_count < kInline)
        m_inline[m_count] = slice;
    else
        m_more.push_back(slice);
    ++m_count;
    m_bytes += length;
}

// Inline entries are not wiped; a zero count makes them unreachable. Slices with a null block hold
// no reference to release.
void NWSliceList::Clear() {
    for (size_t i = 0; i < m_count; ++i)
        if (NWBufferData* block = (*this)[i].block)
            NWBufferData::Release(block);
    m_more.clear();
    m_count = 0;
    m_bytes = 0;
}

// References pass to target through Add with no AddRef or Release, so the count is zeroed without
// releasing. With shift 100, a slice at 40 lands at 140 in target.
void NWSliceList::MoveTo(NWSliceList& target, uint32_t shift) {
    for (size_t i = 0; i < m_count; ++i) {
        const NWSlice& slice = (*this)[i];
        target.Add(slice.at + shift, slice.block, slice.data, slice.length);
    }
    m_more.clear();
    m_count = 0;
    m_bytes = 0;
}

// The end marker as write block means no block exists yet for the write position, and the first
// Write appends one.
NWBuffer::NWBuffer()
    : NWMagic(NW_MAGIC_BUFFER),
      m_writeBlock(m_blocks.End()),
      m_readBlock(nullptr),
      m_capacity(0),
      m_size(0),
      m_readPos(0) {}

// Copies every byte from offset 0 to size; the new buffer's read position is 0 whatever other's
// was.
NWBuffer::NWBuffer(const NWBuffer& other) : NWBuffer() {
    other.CopyTo(this);
}

NWBuffer& NWBuffer::operator=(const NWBuffer& other) {
    if (this != &other)
        Assign(other);
    return *this;
}

NWBuffer::~NWBuffer() {
    Clear();
}

NWBuffer::Node* NWBuffer::EndMarker() const {
    return m_blocks.End();
}

NWBuffer::Node* NWBuffer::FirstBlock() const {
    return m_blocks.Begin();
}

// Blocks are only ever added at the tail, so positions of existing bytes never move.
NWBuffer::Node* NWBuffer::AppendBlock() {
    NWBufferData* block = new NWBufferData;
    m_blocks.PushBack(block);
    m_capacity += block->m_capacity;
    return block;
}

// Linear walk; an index at or past the block count yields the end marker.
NWBuffer::Node* NWBuffer::BlockAt(uint32_t index) const {
    Node* node = FirstBlock();
    Node* end = EndMarker();
    while (index-- > 0 && node != end)
        node = node->Next();
    return node;
}

// The block that holds the read position, located on first need.
NWBuffer::Node* NWBuffer::LocateRead() const {
    if (m_readBlock == nullptr)
        m_readBlock = BlockAt(m_readPos >> kBlockShift);
    return m_readBlock;
}

NWBuffer::Node* NWBuffer::Advance(Node* from, uint32_t count) const {
    Node* end = EndMarker();
    while (count-- > 0 && from != end)
        from = from->Next();
    return from;
}

// After the clamp, m_size never exceeds kMaxSize. The fast path needs a strict "<", so a write
// that fills its block's last byte takes the loop, which moves m_writeBlock on. For m_size 8000
// and n 500, 192 bytes finish block 0, the write block advances, and 308 bytes go to offset 0 of
// the next block.
uint32_t NWBuffer::Write(const void* data, uint32_t n) {
    // Sizes and capacities are 32-bit counts; a write that would wrap them is cut at the limit.
    n = std::min(n, kMaxSize - m_size);
    if (data == nullptr || n == 0)
        return 0;
    // Small writes that stay inside the current block: the common case of the typed streams.
    uint32_t at = m_size & kBlockMask;
    if (at + n < kBlockSize && m_writeBlock != EndMarker()) {
        std::memcpy(DataOf(m_writeBlock) + at, data, n);
        m_size += n;
        return n;
    }
    if (m_writeBlock == EndMarker())
        m_writeBlock = AppendBlock();
    const uint8_t* src = static_cast<const uint8_t*>(data);
    uint32_t left = n;
    while (left > 0) {
        uint32_t offset = m_size & kBlockMask;
        uint32_t piece = std::min(left, kBlockSize - offset);
        std::memcpy(DataOf(m_writeBlock) + offset, src, piece);
        src += piece;
        left -= piece;
        m_size += piece;
        // Landing on a boundary reuses a block already linked (from PrepareWrite, Extend or Reset)
        // before appending one, so the write block always holds the write position.
        if ((m_size & kBlockMask) == 0) {
            Node* next = m_writeBlock->Next();
            m_writeBlock = next == EndMarker() ? AppendBlock() : next;
        }
    }
    return n;
}

// A copy staying strictly inside the block keeps the cached read block. Otherwise CopyOut moves
// both block and position, and the block it ends on is cached. Clamping to readable means CopyOut
// never reads past the data.
uint32_t NWBuffer::Read(void* dest, uint32_t n) {
    if (dest == nullptr || n == 0)
        return 0;
    uint32_t count = std::min(n, GetReadable());
    if (count == 0)
        return 0;
    Node* block = LocateRead();
    uint32_t at = m_readPos & kBlockMask;
    if (at + count < kBlockSize) {  // inside one block, which stays the read block
        std::memcpy(dest, DataOf(block) + at, count);
        m_readPos += count;
        return count;
    }
    uint32_t got = CopyOut(&block, &m_readPos, dest, count);
    m_readBlock = block;
    return got;
}

// Works on a copy of the position, so only the cached read block can change.
uint32_t NWBuffer::Peek(void* dest, uint32_t n) const {
    if (dest == nullptr || n == 0)
        return 0;
    uint32_t count = std::min(n, GetReadable());
    if (count == 0)
        return 0;
    Node* block = LocateRead();
    uint32_t pos = m_readPos;
    return CopyOut(&block, &pos, dest, count);
}

// Walks from the read block by the difference of block indices. With read position 8000 and offset
// 500, pos is 8500 and the walk is one block.
uint32_t NWBuffer::PeekAt(uint32_t offset, void* dest, uint32_t n) const {
    const uint32_t readable = GetReadable();
    if (dest == nullptr || n == 0 || offset >= readable)
        return 0;
    const uint32_t count = std::min(n, readable - offset);
    uint32_t pos = m_readPos + offset;
    Node* block = Advance(LocateRead(), (pos >> kBlockShift) - (m_readPos >> kBlockShift));
    return CopyOut(&block, &pos, dest, count);
}

// Stops early at the end marker, so the return can be less than count.
uint32_t NWBuffer::CopyOut(Node** block, uint32_t* pos, void* dest, uint32_t count) const {
    Node* end = EndMarker();
    uint8_t* out = static_cast<uint8_t*>(dest);
    uint32_t left = count;
    while (left > 0 && *block != end) {
        uint32_t offset = *pos & kBlockMask;
        uint32_t piece = std::min(left, kBlockSize - offset);
        std::memcpy(out, DataOf(*block) + offset, piece);
        out += piece;
        left -= piece;
        *pos += piece;
        if ((*pos & kBlockMask) == 0)
            *block = (*block)->Next();
    }
    return count - left;
}

// The pointer is into the block itself, not a copy. The run ends at the block's end: with read
// position 8000 and 1000 readable, it is 192 bytes. Ending on a boundary caches the next block (or
// the end marker) as the read block.
const uint8_t* NWBuffer::ReadChunk(uint32_t max, uint32_t* length) {
    uint32_t readable = GetReadable();
    Node* block = readable ? LocateRead() : nullptr;
    if (readable == 0 || block == EndMarker()) {
        if (length)
            *length = 0;
        return nullptr;
    }
    uint32_t offset = m_readPos & kBlockMask;
    uint32_t piece = std::min(readable, kBlockSize - offset);
    if (max != 0)
        piece = std::min(piece, max);
    const uint8_t* p = DataOf(block) + offset;
    m_readPos += piece;
    if ((m_readPos & kBlockMask) == 0)
        block = block->Next();
    m_readBlock = block;
    if (length)
        *length = piece;
    return p;
}

// A known read block is advanced by the blocks crossed; an unknown one is located afresh at the
// new position.
uint32_t NWBuffer::Skip(uint32_t n) {
    uint32_t distance = std::min(n, GetReadable());
    if (distance == 0)
        return 0;
    uint32_t before = m_readPos;
    m_readPos += distance;
    if (m_readBlock != nullptr)
        m_readBlock = Advance(m_readBlock, (m_readPos >> kBlockShift) - (before >> kBlockShift));
    else
        LocateRead();
    return distance;
}

// Each block touched gets one AddRef, handed to the list by Add. All slices of one call share
// position at, so they stay consecutive in call order. A range crossing a boundary becomes two
// slices, e.g. 300 bytes from offset 8000 of a block give 192 and 108.
uint32_t NWBuffer::ShareTo(NWSliceList& slices, uint32_t at, uint32_t offset, uint32_t length) const {
    const uint32_t readable = GetReadable();
    if (offset >= readable || length == 0)
        return 0;
    length = std::min(length, readable - offset);
    uint32_t pos = m_readPos + offset;
    Node* block = Advance(LocateRead(), (pos >> kBlockShift) - (m_readPos >> kBlockShift));
    uint32_t left = length;
    while (left > 0 && block != EndMarker()) {
        const uint32_t inBlock = pos & kBlockMask;
        const uint32_t piece = std::min(left, kBlockSize - inBlock);
        auto* data = static_cast<NWBufferData*>(block);
        NWBufferData::AddRef(data);
        slices.Add(at, data, data->m_data + inBlock, piece);
        left -= piece;
        pos += piece;
        block = block->Next();
    }
    return length - left;
}

// logical counts buffer and slice bytes together in send order; runs before from are skipped, and
// a run starting before from is cut. With from 100 and a first piece of 300 bytes, the run is its
// last 200. Pointer-adjacent runs merge. Output stops at max runs, so callers repeat with from
// advanced by the bytes taken.
int NWBuffer::GatherRuns(const NWSliceList* slices, uint64_t from, const uint8_t** data, uint32_t* length,
                         int max) const {
    int n = 0;
    uint64_t logical = 0;  // sent position of the next byte looked at
    auto add = [&](const uint8_t* p, uint32_t len) {
        if (len == 0)
            return;
        if (logical + len <= from) {
            logical += len;
            return;
        }
        const uint32_t skip = from > logical ? uint32_t(from - logical) : 0;
        logical += len;
        p += skip;
        len -= skip;
        if (n > 0 && data[n - 1] + length[n - 1] == p) {
            length[n - 1] += len;  // contiguous with the run before
            return;
        }
        data[n] = p;
        length[n] = len;
        ++n;
    };
    Node* block = FirstBlock();
    uint32_t pos = 0;  // buffer bytes looked at
    // The buffer's bytes from pos up to end.
    auto bufferUpTo = [&](uint32_t end) {
        while (pos < end && block != EndMarker() && n < max) {
            const uint32_t inBlock = pos & kBlockMask;
            const uint32_t piece = std::min(end - pos, kBlockSize - inBlock);
            add(DataOf(block) + inBlock, piece);
            pos += piece;
            if ((pos & kBlockMask) == 0)
                block = block->Next();
        }
    };
    const size_t count = slices ? slices->GetCount() : 0;
    for (size_t i = 0; i < count && n < max; ++i) {
        const NWSlice& slice = (*slices)[i];
        // A slice positioned past the size goes out after all buffer bytes, in list order.
        bufferUpTo(std::min(slice.at, m_size));
        if (n >= max)
            break;
        add(slice.data, slice.length);
    }
    bufferUpTo(m_size);
    return n;
}

// Rebuilds the whole content (offset 0 to size, slices inserted) in a fresh buffer, 16 runs per
// GatherRuns call, until it returns 0. Slices are released only after their bytes are copied.
// MoveBlocks then empties this buffer and hands it the new blocks, so the read position ends at 0.
void NWBuffer::Flatten(NWSliceList& slices) {
    if (slices.IsEmpty())
        return;
    NWBuffer out;
    const uint8_t* data[16];
    uint32_t length[16];
    uint64_t from = 0;
    while (int count = GatherRuns(&slices, from, data, length, 16)) {
        for (int i = 0; i < count; ++i) {
            out.Write(data[i], length[i]);
            from += length[i];
        }
    }
    slices.Clear();
    out.MoveBlocks(this, -1);
}

// Cannot go below 0; the cached block is dropped since the move may cross blocks.
uint32_t NWBuffer::Back(uint32_t n) {
    uint32_t distance = std::min(n, m_readPos);
    m_readPos -= distance;
    m_readBlock = nullptr;  // relocated on next use
    return distance;
}

// Appends until capacity exceeds the new size. From empty, n 8192 appends two blocks and the write
// block becomes block 1. The size is never reduced, so the clamp keeps it at most kMaxSize.
uint32_t NWBuffer::Extend(uint32_t n) {
    if (n == 0)
        return 0;
    n = std::min(n, kMaxSize - m_size);
    uint32_t before = m_size;
    bool hadWriteBlock = m_writeBlock != EndMarker();
    // ">=" so that the block holding the new write position exists even when the data ends on a boundary.
    while (uint64_t(m_size) + n >= m_capacity)
        AppendBlock();
    m_size += n;
    if (hadWriteBlock)
        m_writeBlock = Advance(m_writeBlock, (m_size >> kBlockShift) - (before >> kBlockShift));
    else
        m_writeBlock = BlockAt(m_size >> kBlockShift);
    return n;
}

// Blocks stay, so capacity is unchanged; a read position past the new size is pulled back to it.
uint32_t NWBuffer::Truncate(uint32_t n) {
    uint32_t distance = std::min(n, m_size);
    m_size -= distance;
    m_writeBlock = BlockAt(m_size >> kBlockShift);
    if (m_readPos > m_size)
        m_readPos = m_size;
    m_readBlock = nullptr;
    return distance;
}

// The size does not move; the caller commits what it wrote with Extend or CommitWrite. A null
// length is accepted.
uint8_t* NWBuffer::GetWritePtr(uint32_t* length) {
    if (m_writeBlock == EndMarker())
        m_writeBlock = AppendBlock();
    uint32_t offset = m_size & kBlockMask;
    if (length)
        *length = std::min(*length, kBlockSize - offset);
    return DataOf(m_writeBlock) + offset;
}

// The first run starts at the write offset, and later runs are whole blocks. With size 8000 and
// want 1000, the runs are 192 and 8192 bytes. A want of 0 gives no runs.
int NWBuffer::PrepareWrite(uint32_t want, uint8_t** data, uint32_t* length, int max) {
    if (m_size >= kMaxSize)
        return 0;
    if (m_writeBlock == EndMarker())
        m_writeBlock = AppendBlock();
    Node* block = m_writeBlock;
    uint32_t offset = m_size & kBlockMask;
    uint32_t room = 0;
    int n = 0;
    while (n < max && room < want) {
        if (block == EndMarker())
            block = AppendBlock();
        data[n] = DataOf(block) + offset;
        length[n] = kBlockSize - offset;
        room += length[n];
        ++n;
        offset = 0;
        block = block->Next();
    }
    return n;
}

// keep is the number of blocks the data touches, rounded up: size 8192 keeps 1. The write block
// then becomes the end marker, and the next write appends.
void NWBuffer::DropSpare() {
    const uint32_t keep = (m_size >> kBlockShift) + ((m_size & kBlockMask) != 0 ? 1 : 0);
    if (m_blocks.GetCount() <= keep)
        return;
    while (m_blocks.GetCount() > keep)
        NWBufferData::Release(m_blocks.PopBack());
    m_capacity = m_blocks.GetCount() * kBlockSize;
    m_writeBlock = BlockAt(m_size >> kBlockShift);
    m_readBlock = nullptr;
}

// With no block at the read position, the write pointer is returned, and GetWritePtr may append.
// The cache is cleared so the next LocateRead finds that new block instead of the cached end
// marker.
uint8_t* NWBuffer::GetReadPtr() {
    Node* block = LocateRead();
    if (block == EndMarker()) {
        uint32_t room = kBlockSize;
        uint8_t* p = GetWritePtr(&room);
        m_readBlock = nullptr;
        return p;
    }
    return DataOf(block) + (m_readPos & kBlockMask);
}

// Only the first block's bytes, at most 8192, are contiguous behind this pointer.
uint8_t* NWBuffer::Contiguous() {
    if (m_blocks.IsEmpty()) {
        AppendBlock();
        m_writeBlock = FirstBlock();
        m_readBlock = nullptr;
    }
    return DataOf(FirstBlock());
}

void NWBuffer::Rewind() {
    m_readPos = 0;
    m_readBlock = nullptr;
}

// A released block that a slice still references lives on until that slice lets go.
void NWBuffer::Clear() {
    while (NWBufferData* block = m_blocks.PopFront())
        NWBufferData::Release(block);
    m_writeBlock = EndMarker();
    m_readBlock = nullptr;
    m_capacity = 0;
    m_size = 0;
    m_readPos = 0;
}

// PopFront drops blocks from the head, so the last n blocks remain.
void NWBuffer::Reset(int n) {
    if (n >= 0) {
        while (m_blocks.GetCount() > uint32_t(n))
            NWBufferData::Release(m_blocks.PopFront());
    }
    // A block a slice still names is let go rather than written again: its bytes may be on their way out.
    for (Node* node = FirstBlock(); node != EndMarker();) {
        auto* block = static_cast<NWBufferData*>(node);
        node = node->Next();
        if (block->IsShared()) {
            block->Unlink();
            NWBufferData::Release(block);
        }
    }
    // The capacity is what the remaining blocks hold, not what the freed ones held.
    m_capacity = m_blocks.GetCount() * kBlockSize;
    // The write block is the end marker if no block remains.
    m_writeBlock = FirstBlock();
    m_readBlock = nullptr;
    m_size = 0;
    m_readPos = 0;
}

// Whole blocks are relinked and no bytes are copied. This buffer's read position becomes 0 in
// every case past the first check.
uint32_t NWBuffer::MoveBlocks(NWBuffer* target, int count) {
    if (target == nullptr || target == this)
        return 0;
    target->Reset(0);
    m_readBlock = nullptr;
    m_readPos = 0;
    if (m_size == 0 || count == 0)
        return 0;
    uint32_t dataBlocks = (m_size >> kBlockShift) + ((m_size & kBlockMask) != 0 ? 1 : 0);
    uint32_t moving = count < 0 ? dataBlocks : std::min(uint32_t(count), dataBlocks);
    for (uint32_t i = 0; i < moving; ++i) {
        NWBufferData* block = m_blocks.PopFront();
        target->m_blocks.PushBack(block);
        target->m_capacity += block->m_capacity;
        m_capacity -= block->m_capacity;
    }
    // With size 20000 (3 data blocks) and count 2, 16384 bytes move. The third block becomes this
    // buffer's first with its 3616 bytes still at offset 0, so the cached write block stays valid.
    uint32_t movedBytes = moving << kBlockShift;
    if (moving < dataBlocks) {
        // Only full blocks moved: the target's data ends on a block boundary, so its next write needs a
        // fresh block (the end marker), never the last moved one.
        target->m_size = movedBytes;
        target->m_writeBlock = target->EndMarker();
        m_size -= movedBytes;
    } else {
        target->m_size = m_size;
        // The write block is the end marker when data ends exactly on a boundary, as the last
        // moved block is full.
        target->m_writeBlock =
            (target->m_size & kBlockMask) != 0 ? static_cast<Node*>(target->m_blocks.Back()) : target->EndMarker();
        m_size = 0;
        // Spare blocks beyond the data stay here; the write block is the first of them or the end
        // marker.
        m_writeBlock = FirstBlock();
    }
    return moving;
}

// The readable bytes are copied block-run by block-run into a fresh buffer, which then replaces
// this buffer's blocks. The size becomes the former readable count, and the read position becomes
// 0.
void NWBuffer::Compact() {
    if (m_readPos == 0)
        return;  // nothing consumed: the bytes already start at offset 0
    NWBuffer rest;
    uint32_t length = 0;
    while (const uint8_t* p = ReadChunk(kBlockSize, &length))
        rest.Write(p, length);
    rest.MoveBlocks(this, -1);
}

// Appends to whatever target already holds, one block at a time, the last piece partial.
uint32_t NWBuffer::CopyTo(NWBuffer* target) const {
    if (target == nullptr || target == this)
        return 0;
    uint32_t left = m_size;
    for (Node* block = FirstBlock(); left > 0 && block != EndMarker(); block = block->Next()) {
        uint32_t piece = std::min(left, kBlockSize);
        target->Write(DataOf(block), piece);
        left -= piece;
    }
    return m_size - left;
}

// The existing blocks are reused from the first one on, so capacity stays and only the bytes are
// overwritten.
void NWBuffer::Assign(const NWBuffer& source) {
    if (&source == this)
        return;
    m_writeBlock = FirstBlock();
    m_readBlock = nullptr;
    m_size = 0;
    m_readPos = 0;
    source.CopyTo(this);
}

// ReadChunk consumes as it goes; the position is put back afterwards, so nothing stays consumed.
uint32_t NWBuffer::WriteTo(NWOStream& out) {
    uint32_t formerPos = m_readPos;
    Node* formerBlock = m_readBlock;
    uint32_t formerSize = m_size;
    uint32_t length = 0;
    while (const uint8_t* p = ReadChunk(UINT32_MAX, &length))
        out.Write(p, length);
    m_readPos = std::min(formerPos, m_size);
    // A stream writing back into this very buffer may have moved things; then locate afresh.
    m_readBlock = m_size == formerSize ? formerBlock : nullptr;
    return m_size - formerPos;
}

// Each read lands straight in the block at the write position, at most the room left in it, and
// Extend then commits the bytes read.
uint32_t NWBuffer::ReadFrom(NWIStream& in, uint32_t n) {
    uint32_t sum = 0;
    while (n > 0 && in.Available() != 0) {
        uint32_t room = kBlockSize;
        uint8_t* p = GetWritePtr(&room);
        uint32_t piece = std::min(n, room);
        uint32_t got = in.Read(p, piece);
        if (got == 0)
            break;  // the input claimed bytes it could not give
        Extend(got);
        sum += got;
        n -= got;
    }
    return sum;
}

}  // namespace NW
