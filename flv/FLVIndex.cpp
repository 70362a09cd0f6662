#include "flv/FLVIndex.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "NW/NWAsyncFile.h"
#include "NW/NWBlockingPool.h"
#include "NW/NWLogger.h"
#include "platform/File.h"
#include "platform/FileTime.h"
#include "rtmpmsg/AMF.h"
#include "rtmpmsg/AMFCodec.h"
#include "rtmpmsg/Packet.h"

namespace FLVUtils {

using NW::NWSharedPtr;

namespace {

// The FLV is read in pieces of this size while building.
constexpr size_t kReadUnit = 1 << 20;
// Bytes of a tag's data enough to tell a frame from a sequence header.
constexpr uint32_t kPeekBytes = 16;
// A build with a progress callback reports this many times over the file, and at its end.
constexpr uint64_t kProgressSteps = 256;
// No real index comes near this; a larger file is not read into memory.
constexpr int64_t kMaxIdxFile = int64_t(1) << 30;

inline uint32_t BE24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
inline uint32_t BE32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | BE24(p + 1); }
inline uint64_t BE64(const uint8_t* p) { return (uint64_t(BE32(p)) << 32) | BE32(p + 4); }

void PutBE(std::string* out, size_t at, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        (*out)[at++] = char(uint8_t(v >> (8 * i)));
}

// Where the builder's bytes come from: a file or memory, read front to back.
class Source {
public:
    virtual ~Source() = default;
    // Bytes read; 0 at the end, -1 on an error.
    virtual int64_t Read(uint8_t* out, size_t n) = 0;
    // Moves to an absolute offset; false on an error.
    virtual bool Seek(uint64_t offset) = 0;
};

class MemorySource : public Source {
public:
    MemorySource(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    int64_t Read(uint8_t* out, size_t n) override {
        n = std::min(n, m_size - m_pos);
        std::memcpy(out, m_data + m_pos, n);
        m_pos += n;
        return int64_t(n);
    }
    bool Seek(uint64_t offset) override {
        m_pos = size_t(std::min<uint64_t>(offset, m_size));
        return true;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Read a piece at a time (the builder's window); a build nobody wants any more stops at the next piece.
// Reads at its own offset, so the descriptor's position, which a duplicate shares, is never moved.
class FileSource : public Source {
public:
    FileSource(plat::FileHandle file, const std::atomic<bool>* cancel) : m_file(file), m_cancel(cancel) {}
    int64_t Read(uint8_t* out, size_t n) override {
        if (m_cancel && m_cancel->load(std::memory_order_relaxed)) {
            m_canceled = true;
            return -1;
        }
        const int64_t got = plat::FileReadAt(m_file, out, n, m_offset);
        if (got > 0)
            m_offset += uint64_t(got);
        return got;
    }
    bool Seek(uint64_t offset) override {
        m_offset = offset;
        return true;
    }
    bool Canceled() const { return m_canceled; }

private:
    plat::FileHandle m_file;
    const std::atomic<bool>* m_cancel;
    uint64_t m_offset = 0;
    bool m_canceled = false;
};

// A window over the source that always holds whole tags.
class Reader {
public:
    // size: how many bytes the source holds, so a small file gets a small buffer.
    Reader(Source& source, uint64_t size)
        : m_source(source), m_buf(size_t(std::min<uint64_t>(kReadUnit, size + kFlvTagPrefix))) {}

    // Makes at least need bytes available at Data() when the source has them; answers how many are.
    size_t Fill(size_t need) {
        if (m_end - m_pos >= need)
            return m_end - m_pos;
        if (m_pos > 0) {
            std::memmove(m_buf.data(), m_buf.data() + m_pos, m_end - m_pos);
            m_offset += m_pos;
            m_end -= m_pos;
            m_pos = 0;
        }
        if (m_buf.size() < need)
            m_buf.resize(need);
        while (m_end < need && !m_eof) {
            int64_t n = m_source.Read(m_buf.data() + m_end, m_buf.size() - m_end);
            if (n <= 0) {
                m_eof = true;
                m_error = n < 0;
            } else {
                m_end += size_t(n);
            }
        }
        return m_end - m_pos;
    }
    // Moves to an absolute offset at or after the current one; what is not held is passed over by a
    // seek, not read.
    void SkipTo(uint64_t target) {
        if (target <= m_offset + m_end) {
            m_pos = size_t(target - m_offset);
            return;
        }
        m_pos = m_end = 0;
        m_offset = target;
        if (!m_source.Seek(target)) {
            m_eof = true;
            m_error = true;
        }
    }
    const uint8_t* Data() const { return m_buf.data() + m_pos; }
    uint64_t Offset() const { return m_offset + m_pos; }
    bool Failed() const { return m_error; }

private:
    Source& m_source;
    std::vector<uint8_t> m_buf;
    size_t m_pos = 0;
    size_t m_end = 0;
    uint64_t m_offset = 0;
    bool m_eof = false;
    bool m_error = false;
};

// The header and the first tag after it, as the server's look-up checks them; leaves in at the body.
uint32_t ReadFlvHeader(Reader& in, uint64_t flvSize) {
    const char* why = nullptr;
    uint64_t body = 0;
    // Fill first: it may move what Data points to.
    size_t held = in.Fill(9);
    uint32_t r = CheckFlvHeader(in.Data(), held, flvSize, &body, &why);
    if (r == 0) {
        in.SkipTo(body);
        held = in.Fill(kFlvTagPrefix);
        r = CheckFirstTag(in.Data(), held, body, flvSize, &why);
    }
    if (r != 0)
        NW::NWLogError("FLVUtils", __LINE__, "FLVUtils::FLVIndex::_ReadFlvHeader", "Invalid flv file: it %s", why);
    return r;
}

// A keyframe record no builder of today writes: in a file whose video is AVC, one too short to hold a
// picture (the end-of-sequence tag that earlier builders took for a keyframe). The builder keeps to it
// even for a tag of another codec in such a file, so every image it makes loads.
bool PicturelessKeyframe(const FLVStreamInfo& info, const FLVTag& tag) {
    return tag.keyframe && info.videoCodec == FLV_CODEC_AVC && tag.dataSize <= kAvcTagHeader;
}

void AppendRecord(std::string* image, const FLVTag& tag) {
    uint8_t record[FLVTag::kRecordSize];
    tag.WriteRaw(record);
    image->append(reinterpret_cast<const char*>(record), sizeof record);
}

uint32_t BuildImageFrom(Source& source, uint64_t flvSize, std::string* image,
                        const FLVIndex::BuildProgress* progress = nullptr) {
    Reader in(source, flvSize);
    const uint64_t progressStep = flvSize / kProgressSteps + 1;
    uint64_t nextReport = progress ? 0 : UINT64_MAX;
    uint32_t r = ReadFlvHeader(in, flvSize);
    if (r != 0)
        return r;
    FLVStreamInfo info;
    FLVSeqHeader headers[2];  // audio, video
    bool have[2] = {false, false};
    uint32_t previous[2] = {0, 0};
    uint32_t tagCount = 0;
    image->assign(FLVIndex::kHeaderSize, '\0');
    // Address space for about one record per 1.6 KB of video; pages are only touched as records come,
    // and a file of smaller tags grows the image as usual.
    image->reserve(size_t(std::min<uint64_t>(flvSize / 40, kMaxIdxFile)) + FLVIndex::kHeaderSize);
    while (in.Fill(kFlvTagPrefix + 1) >= kFlvTagPrefix + 1) {
        uint64_t start = in.Offset();
        if (start >= nextReport) {
            (*progress)(start, flvSize);
            nextReport = start + progressStep;
        }
        uint8_t type = in.Data()[4];
        uint32_t dataSize = BE24(in.Data() + 5);
        uint64_t end = start + kFlvTagPrefix + dataSize;
        if (end > flvSize)
            break;  // the last tag is cut short: the index ends before it
        // Only the first audio and video tags are looked into as a whole; of the rest the first bytes
        // tell all (a sequence header is read whole once found), and their data is passed over.
        uint32_t need = std::min<uint32_t>(dataSize, kPeekBytes);
        if ((type == FLV_TAG_AUDIO && !info.audioInfoSeen) || (type == FLV_TAG_VIDEO && !info.videoInfoSeen))
            need = dataSize;
        if (in.Fill(kFlvTagPrefix + need) < kFlvTagPrefix + need)
            break;
        FLVTag tag;
        bool sequenceHeader = false;
        ParseTagHeader(in.Data(), kFlvTagPrefix + need, start, &tag, &info, &sequenceHeader);
        if (sequenceHeader) {
            // The first header of each kind is the one players get; later ones are in-band repeats.
            int k = tag.type == FLV_TAG_AUDIO ? 0 : 1;
            if (!have[k]) {
                if (in.Fill(kFlvTagPrefix + dataSize) < kFlvTagPrefix + dataSize)
                    break;
                const uint8_t* data = in.Data() + kFlvTagPrefix;
                static_cast<FLVTag&>(headers[k]) = tag;
                headers[k].payload.assign(data, data + dataSize);
                have[k] = true;
            }
            in.SkipTo(end);
            continue;
        }
        info.maxTimestamp = std::max(info.maxTimestamp, tag.timestamp);
        if (tag.type == FLV_TAG_VIDEO) {
            if (PicturelessKeyframe(info, tag))
                tag.keyframe = 0;
            info.maxVideoTimestamp = std::max(info.maxVideoTimestamp, tag.timestamp);
            ++info.videoTagCount;
            if (tag.keyframe)
                ++info.keyframeCount;
            tag.delta = tag.timestamp - previous[1];
            previous[1] = tag.timestamp;
        } else if (tag.type == FLV_TAG_AUDIO) {
            tag.delta = tag.timestamp - previous[0];
            previous[0] = tag.timestamp;
        } else {
            in.SkipTo(end);
            continue;
        }
        tag.sequence = tagCount++;
        AppendRecord(image, tag);
        in.SkipTo(end);
    }
    if (in.Failed())
        return NW::NW_R_INVALIDFILE;
    if (progress)
        (*progress)(flvSize, flvSize);
    info.tagCount = tagCount;
    info.hasAudioHeader = have[0];
    info.hasVideoHeader = have[1];
    if (info.maxVideoTimestamp != 0)
        info.frameRate = uint16_t(std::min<uint64_t>(uint64_t(info.videoTagCount) * 1000 / info.maxVideoTimestamp, 65535));
    for (int k = 0; k < 2; ++k) {
        if (have[k]) {
            AppendRecord(image, headers[k]);
            image->append(reinterpret_cast<const char*>(headers[k].payload.data()), headers[k].payload.size());
        }
    }
    if (image->size() > UINT32_MAX)
        return NW::NW_R_RANGE;
    std::memcpy(image->data(), "IDX", 3);
    (*image)[3] = char(FLVIndex::kVersion);
    (*image)[4] = char(FLVIndex::kVersionMinor);
    PutBE(image, 5, flvSize, 8);
    PutBE(image, 13, image->size(), 4);
    info.Write(reinterpret_cast<uint8_t*>(image->data()) + 17);
    return 0;
}

// The image is written in pieces of this size, a build being called off between two.
constexpr size_t kWriteUnit = size_t(8) << 20;

// The temporary files being written in this process. The pool's threads are never joined, so a process
// that exits (a server stopped by a signal) would cut a write short and leave its temporary in the media
// folder for ever: the exit removes them. A writer renames or removes its own first, and takes it off
// the list after. No file is touched under the lock: a folder on a mount that has stopped answering
// would hold up the writes of every other folder, and the exit, behind it.
struct Temporaries {
    std::mutex lock;
    // Each path, and whether its open has returned: one that has not may be on a mount that no longer
    // answers, and the exit does not wait on it (its writer removes it, or the next build of that index).
    std::unordered_map<std::string, bool> paths;
    bool exiting = false;
};

Temporaries& GetTemporaries() {
    static Temporaries* temporaries = new Temporaries;  // still there for the exit
    return *temporaries;
}

void RemoveTemporariesAtExit() {
    Temporaries& t = GetTemporaries();
    std::unordered_map<std::string, bool> paths;
    {
        std::lock_guard<std::mutex> guard(t.lock);
        t.exiting = true;
        paths.swap(t.paths);
    }
    // A write still going on goes on into a file without a name, and its rename fails.
    for (const auto& [path, opened] : paths)
        if (opened)
            plat::PathRemove(path.c_str());
}

// Writes the index under a temporary name in its folder and renames it into place, so a reader, a
// second builder or a crash never leaves a torn file under the real name. No flush to disk first: an
// index lost or cut short by a crash fails validation and is built again. The file gets the video's
// modification time (when given), which is how a later open tells whether the video is still the one
// it was built from. 0; 20 when called off (cancel, or the process exiting); 34 when it cannot be
// written.
uint32_t WriteIdxFile(const std::string& idxPath, const std::string& image, const int64_t* flvTime,
                      const std::atomic<bool>* cancel) {
    static const bool atExit = std::atexit(&RemoveTemporariesAtExit) == 0;
    if (!atExit)
        NW::NWLogWarning("FLVUtils", __LINE__, "FLVUtils::FLVIndex::Build", "temporaries are not removed at exit");
    // What a process killed while writing left beside this index.
    plat::RemoveStaleTemporaries(idxPath);
    const std::string temp = plat::TemporaryName(idxPath);
    Temporaries& t = GetTemporaries();
    {
        std::lock_guard<std::mutex> guard(t.lock);
        if (t.exiting)
            return NW::NW_R_CANCELED;
        t.paths.emplace(temp, false);
    }
    plat::FileOpenOptions options;
    options.access = plat::FileAccess::Write;
    options.disposition = plat::FileDisposition::CreateNew;
    plat::FileHandle file = plat::FileOpen(temp.c_str(), options);
    bool exiting;
    {
        std::lock_guard<std::mutex> guard(t.lock);
        exiting = t.exiting;
        auto it = t.paths.find(temp);
        if (file == plat::kInvalidFile || exiting) {
            if (it != t.paths.end())
                t.paths.erase(it);
        } else {
            it->second = true;
        }
    }
    if (file == plat::kInvalidFile)
        return NW::NW_R_UNEXPECTED;
    if (exiting) {
        // The exit came while the file was being made, and did not wait for it.
        plat::FileClose(file);
        plat::PathRemove(temp.c_str());
        return NW::NW_R_CANCELED;
    }
    uint32_t r = 0;
    for (size_t at = 0; at < image.size() && r == 0; at += kWriteUnit) {
        const size_t n = std::min(kWriteUnit, image.size() - at);
        if (cancel && cancel->load(std::memory_order_relaxed))
            r = NW::NW_R_CANCELED;
        else if (plat::FileWrite(file, image.data() + at, n) != int64_t(n))
            r = NW::NW_R_UNEXPECTED;
    }
    plat::FileClose(file);
    if (r == 0 && flvTime && !plat::PathSetModifiedTime(temp.c_str(), *flvTime))
        NW::NWLogWarning("FLVUtils", __LINE__, "FLVUtils::FLVIndex::Build", "cannot set the time of %s",
                         idxPath.c_str());
    if (r == 0 && !plat::PathRename(temp.c_str(), idxPath.c_str()))
        r = NW::NW_R_UNEXPECTED;
    if (r != 0)
        plat::PathRemove(temp.c_str());
    std::lock_guard<std::mutex> guard(t.lock);
    t.paths.erase(temp);
    return r;
}

// The .idx and which file it was when read.
uint32_t ReadIdxFile(const char* idxPath, std::string* image, plat::FileIdentity* identity) {
    image->clear();
    plat::FileOpenOptions options;
    plat::FileHandle file = plat::FileOpen(idxPath, options);
    if (file == plat::kInvalidFile)
        return NW::NW_R_INVALIDFILE;
    uint32_t r = NW::NW_R_INVALIDFILE;
    if (plat::FileIdentityOf(file, identity) && identity->size >= 0 && identity->size <= kMaxIdxFile) {
        image->resize(size_t(identity->size));
        if (plat::FileReadAt(file, image->data(), image->size(), 0) == identity->size)
            r = 0;
        else
            image->clear();
    }
    plat::FileClose(file);
    return r;
}

plat::FileHandle OpenFlv(const char* flvPath, plat::FileIdentity* identity) {
    plat::FileOpenOptions options;
    plat::FileHandle file = plat::FileOpen(flvPath, options);
    if (file != plat::kInvalidFile && !plat::FileIdentityOf(file, identity)) {
        plat::FileClose(file);
        return plat::kInvalidFile;
    }
    return file;
}

// The process-wide index cache.
struct Cache {
    std::mutex lock;
    std::unordered_map<std::string, NWSharedPtr<FLVIndex>> map;
    // .idx paths whose index a player found stale: the next open builds them again.
    std::unordered_set<std::string> rebuild;
};

Cache& GetCache() {
    static Cache* cache = new Cache;  // lives until the process ends, as the file manager does
    return *cache;
}

}  // namespace

void (*FLVIndex::s_buildHook)(const char*) = nullptr;
std::atomic<void (*)(const char*, uint32_t)> FLVIndex::s_loadDoneHook{nullptr};

FLVIndex::FLVIndex() = default;

FLVIndex::~FLVIndex() {
    if (m_file)
        m_file->Close();
    if (m_flvFile != plat::kInvalidFile)
        plat::FileClose(m_flvFile);
}

void FLVIndex::Clear() {
    m_blocks.clear();
    m_tagCount = 0;
    m_keyframes.clear();
    m_info = FLVStreamInfo();
    m_audioHeader = FLVSeqHeader();
    m_videoHeader = FLVSeqHeader();
    m_fileMeta = FileMetaData();
    m_loaded = false;
}

void FLVIndex::AddTag(const FLVTag& tag) {
    if (m_tagCount % FLVTagArrayData::kTags == 0)
        m_blocks.push_back(std::make_unique<FLVTagArrayData>());
    m_blocks.back()->tags[m_tagCount % FLVTagArrayData::kTags] = tag;
    ++m_tagCount;
}

const FLVTag* FLVIndex::GetTag(uint32_t sequence) const {
    if (sequence >= m_tagCount)
        return nullptr;
    return &m_blocks[sequence / FLVTagArrayData::kTags]->tags[sequence % FLVTagArrayData::kTags];
}

uint32_t FLVIndex::BuildImage(const uint8_t* flv, size_t size, std::string* image) {
    MemorySource source(flv, size);
    return BuildImageFrom(source, size, image);
}

uint32_t FLVIndex::BuildImageFromFile(const char* flvPath, std::string* image, const BuildProgress* progress,
                                      const std::atomic<bool>* cancel) {
    plat::FileOpenOptions options;
    plat::FileHandle file = plat::FileOpen(flvPath, options);
    if (file == plat::kInvalidFile)
        return NW::NW_R_INVALIDFILE;
    const uint32_t r = _BuildImageFromHandle(file, image, progress, cancel);
    plat::FileClose(file);
    return r;
}

uint32_t FLVIndex::_BuildImageFromHandle(plat::FileHandle file, std::string* image, const BuildProgress* progress,
                                         const std::atomic<bool>* cancel) {
    int64_t size = plat::FileSize(file);
    FileSource source(file, cancel);
    uint32_t r = size < 0 ? NW::NW_R_INVALIDFILE : BuildImageFrom(source, uint64_t(size), image, progress);
    if (source.Canceled()) {
        image->clear();
        return NW::NW_R_CANCELED;
    }
    return r;
}

uint32_t FLVIndex::LoadImage(const uint8_t* p, size_t size) {
    Clear();
    if (size < kHeaderSize || std::memcmp(p, "IDX", 3) != 0 || p[3] != kVersion)
        return NW::NW_R_INVALIDFILE;
    uint64_t flvSize = BE64(p + 5);
    uint32_t idxSize = BE32(p + 13);
    FLVStreamInfo info;
    info.Read(p + 17);
    // Every count is checked against the bytes present before anything is sized by it.
    if (idxSize != size || uint64_t(kHeaderSize) + uint64_t(FLVTag::kRecordSize) * info.tagCount > size ||
        info.keyframeCount > info.tagCount || info.videoTagCount > info.tagCount)
        return NW::NW_R_INVALIDFILE;
    auto validTag = [&](const FLVTag& tag) {
        return (tag.type == FLV_TAG_AUDIO || tag.type == FLV_TAG_VIDEO) && tag.dataSize <= kMaxTagData &&
               tag.Offset() <= flvSize && tag.dataSize <= flvSize - tag.Offset();
    };
    m_blocks.reserve((info.tagCount + FLVTagArrayData::kTags - 1) / FLVTagArrayData::kTags);
    m_keyframes.reserve(info.keyframeCount);
    size_t pos = kHeaderSize;
    for (uint32_t i = 0; i < info.tagCount; ++i, pos += FLVTag::kRecordSize) {
        FLVTag tag;
        tag.ReadRaw(p + pos);
        if (!validTag(tag) || tag.sequence != i) {
            Clear();
            return NW::NW_R_INVALIDFILE;
        }
        tag.keyframe = tag.keyframe && tag.type == FLV_TAG_VIDEO ? 1 : 0;
        // Builders before this one marked the AVC end-of-sequence tag (5 bytes, no picture) a keyframe:
        // a play starting there shows nothing, so such an image is not used but built again.
        if (PicturelessKeyframe(info, tag)) {
            Clear();
            return NW::NW_R_INVALIDFILE;
        }
        if (tag.keyframe) {
            if (m_keyframes.size() == info.keyframeCount) {
                Clear();
                return NW::NW_R_INVALIDFILE;
            }
            m_keyframes.push_back(i);
        }
        AddTag(tag);
    }
    if (m_keyframes.size() != info.keyframeCount) {
        Clear();
        return NW::NW_R_INVALIDFILE;
    }
    FLVSeqHeader* headers[2] = {&m_audioHeader, &m_videoHeader};
    uint8_t present[2] = {info.hasAudioHeader, info.hasVideoHeader};
    for (int k = 0; k < 2; ++k) {
        if (!present[k])
            continue;
        FLVSeqHeader& h = *headers[k];
        if (size - pos < FLVTag::kRecordSize) {
            Clear();
            return NW::NW_R_INVALIDFILE;
        }
        h.ReadRaw(p + pos);
        pos += FLVTag::kRecordSize;
        if (!validTag(h) || h.type != (k == 0 ? FLV_TAG_AUDIO : FLV_TAG_VIDEO) || size - pos < h.dataSize) {
            Clear();
            return NW::NW_R_INVALIDFILE;
        }
        h.payload.assign(p + pos, p + pos + h.dataSize);
        pos += h.dataSize;
    }
    if (pos != size) {
        Clear();
        return NW::NW_R_INVALIDFILE;
    }
    m_info = info;
    m_info.hasAudioHeader = present[0] ? 1 : 0;
    m_info.hasVideoHeader = present[1] ? 1 : 0;
    m_version = p[3];
    m_versionMinor = p[4];
    m_flvSize = flvSize;
    m_idxSize = idxSize;
    m_loaded = true;
    return 0;
}

uint32_t FLVIndex::Load(const char* idxPath) {
    std::string image;
    plat::FileIdentity identity;
    uint32_t r = ReadIdxFile(idxPath, &image, &identity);
    if (r == 0)
        r = LoadImage(reinterpret_cast<const uint8_t*>(image.data()), image.size());
    if (r == 0)
        m_idxPath = idxPath;
    return r;
}

uint32_t FLVIndex::_BuildAndStore(plat::FileHandle flv, const plat::FileIdentity& identity, const char* flvPath,
                                  const char* idxPath, bool load) {
    if (s_buildHook)
        s_buildHook(flvPath);
    // The identity was taken before the video is read: a change while building leaves the index stale.
    std::string image;
    uint32_t r = _BuildImageFromHandle(flv, &image, m_progress ? &m_progress : nullptr, &m_cancel);
    if (r != 0)
        return r;
    if (load) {
        r = LoadImage(reinterpret_cast<const uint8_t*>(image.data()), image.size());
        if (r != 0)
            return r;
        m_flvPath = flvPath;
    }
    m_idxPath = idxPath;
    // A video replaced while it was read (even by one of its size and time): the index describes what was
    // read, and stored it would pass for the new video's, whose change time is older than the index's.
    plat::FileIdentity now;
    if (plat::PathIdentity(flvPath, &now) && now != identity) {
        NW::NWLogWarning("FLVUtils", __LINE__, "FLVUtils::FLVIndex::Build", "%s changed while indexed: %s not written",
                         flvPath, idxPath);
        return NW::NW_R_UNEXPECTED;
    }
    // A temporary name and a rename: a reader (or the desktop tool building the same file) never sees
    // a half-written index.
    r = WriteIdxFile(idxPath, image, identity.size >= 0 ? &identity.modified : nullptr, &m_cancel);
    if (r == NW::NW_R_UNEXPECTED)
        NW::NWLogWarning("FLVUtils", __LINE__, "FLVUtils::FLVIndex::Build", "cannot write %s", idxPath);
    return r;
}

uint32_t FLVIndex::Build(const char* flvPath, const char* idxPath, bool load) {
    return _OnOpenedFlv(&FLVIndex::_Build, flvPath, idxPath, load);
}

uint32_t FLVIndex::_OnOpenedFlv(OpenedStep step, const char* flvPath, const char* idxPath, bool load) {
    plat::FileIdentity identity;
    plat::FileHandle flv = OpenFlv(flvPath, &identity);
    if (flv == plat::kInvalidFile)
        return NW::NW_R_INVALIDFILE;
    const uint32_t r = (this->*step)(flv, identity, flvPath, idxPath, load);
    plat::FileClose(flv);
    if (r == 0 || r == NW::NW_R_UNEXPECTED)
        m_flvId = identity;
    return r;
}

uint32_t FLVIndex::_Build(plat::FileHandle flv, const plat::FileIdentity& identity, const char* flvPath,
                          const char* idxPath, bool load) {
    std::lock_guard<std::mutex> guard(m_buildLock);
    if (plat::PathExists(idxPath))
        return NW::NW_R_FILEEXISTS;
    return _BuildAndStore(flv, identity, flvPath, idxPath, load);
}

uint32_t FLVIndex::OpenOrRebuild(const char* flvPath, const char* idxPath, bool load) {
    return _OnOpenedFlv(&FLVIndex::_OpenOrRebuild, flvPath, idxPath, load);
}

uint32_t FLVIndex::_OpenOrRebuild(plat::FileHandle flv, const plat::FileIdentity& identity, const char* flvPath,
                                  const char* idxPath, bool load) {
    std::lock_guard<std::mutex> guard(m_buildLock);
    std::string image;
    plat::FileIdentity idx;
    if (ReadIdxFile(idxPath, &image, &idx) != 0)
        image.clear();  // unreadable, or replaced meanwhile: build anew
    const uint8_t* p = reinterpret_cast<const uint8_t*>(image.data());
    bool stale = image.size() < kHeaderSize || std::memcmp(p, "IDX", 3) != 0 || p[3] != kVersion ||
                 BE64(p + 5) != uint64_t(identity.size) || BE32(p + 13) != image.size();
    // The index carries the modification time of the video it was built from: a video replaced by one
    // of the same size, with a newer time or an older one, no longer matches. One of the same size and
    // time (cp -p, rsync -t, tar) was put in place or written after the index was: its change time is
    // later than the index's own. A change during the build leaves no index (_BuildAndStore); one
    // between that check and the rename, within the grain of the system's clock, goes unseen.
    if (!stale && (idx.modified != identity.modified || identity.changed > idx.changed))
        stale = true;
    if (!stale) {
        if (!load)
            return 0;
        if (LoadImage(p, image.size()) == 0) {
            m_flvPath = flvPath;
            m_idxPath = idxPath;
            return 0;
        }
        NW::NWLogWarning("FLVUtils", __LINE__, "FLVUtils::FLVIndex::OpenOrRebuild", "corrupt index %s", idxPath);
    }
    // The new index replaces the old by a rename: readers never see the name missing.
    uint32_t r = _BuildAndStore(flv, identity, flvPath, idxPath, load);
    // A video that can no longer be indexed keeps no index that describes what it was before.
    if (r == NW::NW_R_INVALIDFILE && plat::PathRemove(idxPath))
        NW::NWLogWarning("FLVUtils", __LINE__, "FLVUtils::FLVIndex::OpenOrRebuild", "removed stale index %s", idxPath);
    return r;
}

int64_t FLVIndex::MakeIndexFile(const char* flvPath) {
    if (!flvPath)
        return -1;
    std::string idx = std::string(flvPath) + ".idx";
    FLVIndex index;
    uint32_t r = plat::PathExists(idx.c_str()) ? index.OpenOrRebuild(flvPath, idx.c_str(), true)
                                               : index.Build(flvPath, idx.c_str(), true);
    if (r != 0)
        return -1;
    return index.m_info.maxTimestamp;
}

uint32_t FLVIndex::FindKeyframe(int64_t t, uint32_t* sequence) const {
    size_t n = m_keyframes.size();
    if (n == 0)
        return kNoKeyframe;
    auto ts = [&](size_t i) { return int64_t(GetTag(m_keyframes[i])->timestamp); };
    if (t < 0)
        t = 0;
    int64_t last = ts(n - 1);
    if (last == 0 || last < t) {
        *sequence = m_keyframes[n - 1];
        return 0;
    }
    // Interpolate, then walk to the nearest; the product needs 64 bits on long files.
    size_t i = size_t(uint64_t(n - 1) * uint64_t(t) / uint64_t(last));
    i = std::min(i, n - 1);
    auto distance = [&](size_t k) { return ts(k) > t ? ts(k) - t : t - ts(k); };
    if (ts(i) < t) {
        while (i + 1 < n && (distance(i + 1) < distance(i) || ts(i + 1) <= ts(i)))
            ++i;
    } else if (ts(i) > t) {
        while (i > 0 && (distance(i - 1) < distance(i) || ts(i - 1) >= ts(i)))
            --i;
    }
    *sequence = m_keyframes[i];
    return 0;
}

uint32_t FLVIndex::FindTag(int64_t t, uint32_t* sequence) const {
    if (m_tagCount == 0)
        return kNoKeyframe;
    uint32_t lo = 0, hi = m_tagCount - 1;
    // Tags are in file order, which is time order for any file worth playing; a binary search is
    // still bounded on one that is not.
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (int64_t(GetTag(mid)->timestamp) < t)
            lo = mid + 1;
        else
            hi = mid;
    }
    *sequence = lo;
    return 0;
}

namespace {

void WriteName(NW::NWBuffer& out, const char* name) {
    uint8_t len[2] = {0, uint8_t(std::strlen(name))};
    out.Write(len, 2);
    out.Write(name, len[1]);
}

void WriteNumber(NW::NWBuffer& out, const char* name, double value) {
    WriteName(out, name);
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    uint8_t b[9];
    b[0] = 0;  // AMF0 number
    for (int i = 0; i < 8; ++i)
        b[1 + i] = uint8_t(bits >> (56 - 8 * i));
    out.Write(b, sizeof b);
}

}  // namespace

namespace {

// The fields WriteMetaData writes itself; the file's own fields of these names are not repeated.
const char* const kOwnFields[] = {"duration",        "height",          "width",  "videocodecid",
                                  "videodatarate",   "framerate",       "audiocodecid",
                                  "audiosamplerate", "audiosamplesize", "stereo", "filesize"};

bool IsOwnField(const char* name, uint32_t length) {
    for (const char* own : kOwnFields)
        if (std::strlen(own) == length && std::memcmp(own, name, length) == 0)
            return true;
    return false;
}

}  // namespace

int FLVIndex::WriteMetaData(int64_t start, int64_t length, RTMP::PPacket* out) {
    std::lock_guard<std::mutex> guard(m_buildLock);
    int64_t total = m_info.maxTimestamp;
    int64_t duration;
    if (start > 0 && start >= total)
        duration = 0;
    else if (start > 0)
        duration = length > 0 ? std::min(total - start, length) : total - start;
    else
        duration = length > 0 ? std::min(total, length) : total;
    double seconds = double(duration) / 1000.0;
    // A play of the whole file lasts what the file says it does: its last frame has a length too.
    const FLVTag* first = GetTag(0);
    const bool whole = length <= 0 && (start <= 0 || (first && start <= int64_t(first->timestamp)));
    if (whole && m_fileMeta.duration > 0)
        seconds = m_fileMeta.duration;
    // The FLV audio byte of AAC claims 44.1 kHz stereo whatever the stream holds; its configuration
    // says what it is.
    double sampleRate = m_info.sampleRate;
    bool stereo = m_info.stereo != 0;
    AacConfig aac;
    if (m_info.soundFormat == FLV_SOUND_AAC && m_info.hasAudioHeader && m_audioHeader.payload.size() > 2 &&
        ParseAacConfig(m_audioHeader.payload.data() + 2, m_audioHeader.payload.size() - 2, &aac)) {
        sampleRate = aac.sampleRate;
        if (aac.channels != 0)
            stereo = aac.channels >= 2;
    }
    // What the index could not tell (0) the file's own metadata may.
    auto orFile = [](double ours, double file) { return ours == 0 && file > 0 ? file : ours; };
    NW::NWBuffer& b = out->payload;
    uint32_t before = b.GetSize();
    static const uint8_t kHead[] = {2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a', 3};
    b.Write(kHead, sizeof kHead);
    WriteNumber(b, "duration", seconds);
    WriteNumber(b, "height", orFile(m_info.height, m_fileMeta.height));
    WriteNumber(b, "width", orFile(m_info.width, m_fileMeta.width));
    WriteNumber(b, "videocodecid", m_info.videoCodec);
    WriteNumber(b, "videodatarate", orFile(m_info.videoDataRate, m_fileMeta.videoDataRate));
    WriteNumber(b, "framerate", orFile(m_info.frameRate, m_fileMeta.frameRate));
    WriteNumber(b, "audiocodecid", m_info.soundFormat);
    WriteNumber(b, "audiosamplerate", sampleRate);
    WriteNumber(b, "audiosamplesize", m_info.sampleSize);
    WriteName(b, "stereo");
    uint8_t flag[2] = {1, uint8_t(stereo ? 1 : 0)};
    b.Write(flag, 2);
    WriteNumber(b, "filesize", double(m_info.fileSize ? m_info.fileSize : m_flvSize));
    if (!m_fileMeta.others.empty())
        b.Write(m_fileMeta.others.data(), uint32_t(m_fileMeta.others.size()));
    static const uint8_t kEnd[] = {0, 0, 9};
    b.Write(kEnd, sizeof kEnd);
    out->header.typeId = RTMP::MSG_DATA;
    out->header.length = b.GetSize() - before;
    return 1;
}

uint32_t FLVIndex::SetFileMetaData(const uint8_t* body, size_t size) {
    if (size > kMaxFileMetaData)
        return NW::NW_R_INVALIDFILE;
    FileMetaData meta;
    try {
        NW::NWBuffer buffer;
        buffer.Write(body, uint32_t(size));
        AMF::AMFCodecCtx ctx(AMF::AMF_ENCODING_AMF0);
        NW::NWBIStream in(&buffer);
        in.SetContext(&ctx);
        const AMF::AMFVarPtr nameValue = AMF::Decode(in);
        AMF::AMFString* name = AMF::AsString(nameValue);
        if (!name || std::strcmp(name->c_str(), "onMetaData") != 0)
            return NW::NW_R_INVALIDFILE;
        AMF::AMFVarPtr value = AMF::Decode(in);
        AMF::AMFTable* table = AMF::AsTable(value);
        if (!table)
            return NW::NW_R_INVALIDFILE;
        NW::NWBuffer others;
        AMF::AMFCodecCtx outCtx(AMF::AMF_ENCODING_AMF0);
        NW::NWBOStream out(&others);
        out.SetContext(&outCtx);
        for (AMF::AMFTableEntry* e = table->MembersBegin(); e != table->MembersEnd(); e = table->NextMember(e)) {
            const uint32_t length = e->NameLength();
            if (length == 0)
                continue;
            if (!IsOwnField(e->NameText(), length)) {
                AMF::EncodeString(out, e->NameText(), length, false);
                AMF::Encode(out, e->GetValue());
                continue;
            }
            AMF::AMFNumber* number = AMF::AsNumber(e->GetValue());
            const double v = number ? number->GetDouble() : -1;
            if (!std::isfinite(v))
                continue;
            if (e->NameEquals("duration", 8))
                meta.duration = v;
            else if (e->NameEquals("videodatarate", 13))
                meta.videoDataRate = v;
            else if (e->NameEquals("width", 5))
                meta.width = v;
            else if (e->NameEquals("height", 6))
                meta.height = v;
            else if (e->NameEquals("framerate", 9))
                meta.frameRate = v;
        }
        meta.others.resize(others.GetReadable());
        others.Read(meta.others.data(), uint32_t(meta.others.size()));
    } catch (int) {
        return NW::NW_R_INVALIDFILE;
    }
    std::lock_guard<std::mutex> guard(m_buildLock);
    m_fileMeta = std::move(meta);
    return 0;
}

uint32_t FLVIndex::ReadFileMetaData(const char* flvPath) {
    plat::FileOpenOptions options;
    plat::FileHandle file = plat::FileOpen(flvPath, options);
    if (file == plat::kInvalidFile)
        return NW::NW_R_INVALIDFILE;
    const uint32_t r = _ReadFileMetaData(file);
    plat::FileClose(file);
    return r;
}

uint32_t FLVIndex::CheckFileHeader(const char* flvPath, const char** why) {
    plat::FileOpenOptions options;
    plat::FileHandle file = plat::FileOpen(flvPath, options);
    if (file == plat::kInvalidFile) {
        if (why)
            *why = "cannot be opened";
        return NW::NW_R_INVALIDFILE;
    }
    const int64_t size = plat::FileSize(file);
    uint8_t head[9];
    const int64_t got = size > 0 ? plat::FileReadAt(file, head, sizeof head, 0) : 0;
    uint64_t body = 0;
    uint32_t r = CheckFlvHeader(head, size_t(std::max<int64_t>(got, 0)), uint64_t(std::max<int64_t>(size, 0)), &body, why);
    if (r == 0) {
        uint8_t prefix[kFlvTagPrefix];
        const int64_t n = plat::FileReadAt(file, prefix, sizeof prefix, body);
        r = CheckFirstTag(prefix, size_t(std::max<int64_t>(n, 0)), body, uint64_t(size), why);
    }
    plat::FileClose(file);
    return r;
}

uint32_t FLVIndex::_ReadFileMetaData(plat::FileHandle file) {
    uint32_t r = NW::NW_R_INVALIDFILE;
    uint8_t head[kFlvTagPrefix];
    if (plat::FileReadAt(file, head, 9, 0) == 9 && std::memcmp(head, "FLV", 3) == 0) {
        uint64_t at = BE32(head + 5);
        // The script tags come before the media: up to the first indexed tag, or the whole (small) file.
        const FLVTag* first = GetTag(0);
        const int64_t size = plat::FileSize(file);
        const uint64_t end = first && first->Offset() >= kFlvTagPrefix ? first->Offset() - kFlvTagPrefix
                                                                        : uint64_t(std::max<int64_t>(size, 0));
        std::vector<uint8_t> body;
        for (uint32_t n = 0; n < kMaxFileScriptTags && at + kFlvTagPrefix <= end; ++n) {
            if (plat::FileReadAt(file, head, kFlvTagPrefix, at) != kFlvTagPrefix)
                break;
            const uint32_t dataSize = BE24(head + 5);
            const uint64_t data = at + kFlvTagPrefix;
            at = data + dataSize;
            if (head[4] != FLV_TAG_SCRIPT || dataSize > kMaxFileMetaData || at > end)
                continue;
            body.resize(dataSize);
            if (plat::FileReadAt(file, body.data(), dataSize, data) != int64_t(dataSize))
                break;
            if (SetFileMetaData(body.data(), body.size()) == 0) {
                r = 0;
                break;
            }
        }
    }
    return r;
}

bool FLVIndex::DescribesFile(const plat::FileIdentity& flv) const {
    return m_flvId.size >= 0 && flv == m_flvId;
}

void FLVIndex::MarkStale() {
    if (m_stale.exchange(true))
        return;
    Cache& cache = GetCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    auto it = cache.map.find(m_cacheKey);
    // A newer index in the cache was made from the file as it is now.
    if (m_cacheKey.empty() || (it != cache.map.end() && it->second.get() != this))
        return;
    if (cache.rebuild.size() >= kMaxPendingRebuilds)
        cache.rebuild.erase(cache.rebuild.begin());
    cache.rebuild.insert(m_cacheKey);
}

size_t FLVIndex::GetPendingRebuilds() {
    Cache& cache = GetCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    return cache.rebuild.size();
}

uint32_t FLVIndex::OpenFile(NW::NWAsyncFileMgr* manager, const char* flvPath) {
    if (m_file) {
        m_file->Close();
        m_file = nullptr;
    }
    if (m_flvFile != plat::kInvalidFile)
        plat::FileClose(m_flvFile);
    m_flvFile = OpenFlv(flvPath, &m_flvId);
    if (m_flvFile == plat::kInvalidFile) {
        m_flvId = plat::FileIdentity();
        return NW::NW_R_INVALIDFILE;
    }
    // Plays read the file the build reads, on a descriptor of their own.
    uint32_t r = NW::NWAsyncFile::OpenHandle(manager, m_flvFile, flvPath, &m_file);
    if (r != 0) {
        m_file = nullptr;
        return r == NW::NW_R_NOMEMORY ? NW::NW_R_NOMEMORY : NW::NW_R_INVALIDFILE;
    }
    m_flvPath = flvPath;
    return 0;
}

uint32_t FLVIndex::ReadAt(NW::NWBuffer* buffer, uint32_t length, uint64_t offset, NW::NWTask* task,
                          NW::NWFileEvent* event) {
    if (!m_file)
        return NW::NW_R_INVALIDFILE;
    return m_file->Read(buffer, length, offset, task, event);
}

void FLVIndex::CancelReads(NW::NWTask* task) {
    if (m_file)
        m_file->CancelRequests(task, NW::NW_AFILE_CANCEL_READ);
}

NW::NWAsyncFileMgr* FLVIndex::GetFileManager() {
    static NW::NWAsyncFileMgr* manager = [] {
        auto* m = new NW::NWAsyncFileMgr;
        m->Start(0);
        return m;
    }();
    return manager;
}

size_t FLVIndex::GetCacheSize() {
    Cache& cache = GetCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    return cache.map.size();
}

size_t FLVIndex::GetReaderCount() {
    std::lock_guard<std::mutex> guard(m_readersLock);
    return m_readers.size();
}

uint32_t FLVIndex::Acquire(NWSharedPtr<FLVIndex>* out, const char* flvPath, const char* idxPath,
                           RTMP::IIndexReader* reader) {
    out->Release();
    if (!flvPath || !idxPath)
        return NW::NW_R_INVALIDARGS;
    Cache& cache = GetCache();
    NW::NWAsyncFileMgr* files = GetFileManager();
    // The cached index, when it was made from that file as it is and no player found it stale. Under the
    // cache lock.
    auto join = [&](const plat::FileIdentity& file) {
        auto it = cache.map.find(idxPath);
        if (it == cache.map.end() || it->second->IsStale() || !it->second->DescribesFile(file))
            return false;
        FLVIndex* cached = it->second.get();
        ++cached->m_users;
        std::lock_guard<std::mutex> readers(cached->m_readersLock);
        if (reader && std::find(cached->m_readers.begin(), cached->m_readers.end(), reader) == cached->m_readers.end())
            cached->m_readers.push_back(reader);
        *out = it->second;
        return true;
    };
    // The file at the path now: one that has taken the name (a rename, even with the same size and
    // times) or been written since does not get the index of what was there before.
    plat::FileIdentity now;
    if (plat::PathIdentity(flvPath, &now)) {
        std::lock_guard<std::mutex> guard(cache.lock);
        if (join(now))
            return 0;
    }
    // A new index, which knows its file before it goes into the cache. Opening is all that is done here;
    // the load or build reads whole files and goes to the blocking pool, whichever thread asks.
    NWSharedPtr<FLVIndex> index(new FLVIndex);
    index->m_cacheKey = idxPath;
    uint32_t r = index->OpenFile(files, flvPath);
    if (r != 0)
        return _Finish(index, flvPath, idxPath, r);
    bool rebuild = false;
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        // Another play of the same file may have put its index there meanwhile: this one is dropped.
        if (join(index->m_flvId))
            return 0;
        auto it = cache.map.find(idxPath);
        if (it != cache.map.end()) {
            // Its players keep it (their reads find the change); this play gets an index of the file now.
            rebuild = it->second->IsStale();
            cache.map.erase(it);
        }
        rebuild = cache.rebuild.erase(idxPath) > 0 || rebuild;
        index->m_users = 1;
        cache.map.emplace(idxPath, index);
        // Other plays of this file wait on its reader list meanwhile.
        std::lock_guard<std::mutex> readers(index->m_readersLock);
        if (reader)
            index->m_readers.push_back(reader);
    }
    r = NW::NWBlockingPool::Shared()->Submit([index, flv = std::string(flvPath), idx = std::string(idxPath), rebuild] {
        const uint32_t result = _Load(index, flv.c_str(), idx.c_str(), rebuild);
        _Finish(index, flv.c_str(), idx.c_str(), result);
        if (auto hook = s_loadDoneHook.load())
            hook(flv.c_str(), result);
    }, true);  // one load a file, for a look-up the pool (or its caller) has bounded already
    if (r == 0) {
        *out = std::move(index);
        return 0;
    }
    {
        // The pool is full: this play fails at once; plays that joined meanwhile are told.
        std::lock_guard<std::mutex> readers(index->m_readersLock);
        index->m_readers.erase(std::remove(index->m_readers.begin(), index->m_readers.end(), reader),
                               index->m_readers.end());
    }
    return _Finish(index, flvPath, idxPath, r);
}

uint32_t FLVIndex::AcquireNow(NWSharedPtr<FLVIndex>* out, const char* flvPath, const char* idxPath,
                              RTMP::IIndexReader* reader) {
    uint32_t r = Acquire(out, flvPath, idxPath, reader);
    if (r != 0)
        return r;
    FLVIndex* index = out->get();
    {
        std::unique_lock<std::mutex> readers(index->m_readersLock);
        index->m_finished.wait(readers, [index] { return index->IsReady() || index->GetResult() != 0; });
    }
    r = index->GetResult();
    if (r != 0)
        Release(out, reader);
    return r;
}

uint32_t FLVIndex::_Load(const NWSharedPtr<FLVIndex>& index, const char* flvPath, const char* idxPath,
                         bool rebuild) {
    // The file OpenFile opened, which plays read: not whatever has the name now.
    struct Closer {
        plat::FileHandle& file;
        ~Closer() {
            plat::FileClose(file);
            file = plat::kInvalidFile;
        }
    } closer{index->m_flvFile};
    const plat::FileHandle flv = index->m_flvFile;
    const plat::FileIdentity& identity = index->m_flvId;
    // Every play left before the pool came to it.
    if (index->m_cancel.load())
        return NW::NW_R_CANCELED;
    uint32_t r;
    if (rebuild) {
        std::lock_guard<std::mutex> guard(index->m_buildLock);
        r = index->_BuildAndStore(flv, identity, flvPath, idxPath, true);
    } else {
        r = plat::PathExists(idxPath) ? index->_OpenOrRebuild(flv, identity, flvPath, idxPath, true)
                                      : index->_Build(flv, identity, flvPath, idxPath, true);
        if (r == NW::NW_R_FILEEXISTS)  // another builder (the desktop tool) got there first
            r = index->_OpenOrRebuild(flv, identity, flvPath, idxPath, true);
    }
    if (r == NW::NW_R_UNEXPECTED && index->IsLoaded())
        r = 0;  // the index could not be stored, but the file plays from the one in memory
    // The file's own metadata goes out with every play; a file without any plays all the same.
    if (r == 0)
        index->_ReadFileMetaData(flv);
    return r;
}

uint32_t FLVIndex::_Finish(const NWSharedPtr<FLVIndex>& index, const char* flvPath, const char* idxPath,
                           uint32_t r) {
    Cache& cache = GetCache();
    std::vector<RTMP::IIndexReader*> waiting;
    std::unique_lock<std::mutex> cacheGuard(cache.lock);
    std::unique_lock<std::mutex> readersGuard(index->m_readersLock);
    if (r != 0) {
        auto it = cache.map.find(idxPath);
        if (it != cache.map.end() && it->second.get() == index.get())
            cache.map.erase(it);
        index->m_result = r;
        waiting.swap(index->m_readers);
    } else {
        waiting = index->m_readers;
        index->m_ready = true;
    }
    cacheGuard.unlock();
    index->m_finished.notify_all();
    // Told under the reader lock: a reader leaving meanwhile waits in Release until it has been told,
    // so none is told after it is gone.
    for (RTMP::IIndexReader* w : waiting)
        w->OnIndexReady();
    readersGuard.unlock();
    if (r != 0 && r != NW::NW_R_CANCELED)
        NW::NWLogError("FLVUtils", __LINE__, "FLVUtils::FLVIndex::Acquire", "cannot open the index of %s (%u)",
                       flvPath, r);
    return r;
}

void FLVIndex::ChangeReader(FLVIndex* index, RTMP::IIndexReader* from, RTMP::IIndexReader* to) {
    if (!index || from == to)
        return;
    std::lock_guard<std::mutex> readers(index->m_readersLock);
    auto it = std::find(index->m_readers.begin(), index->m_readers.end(), from);
    if (it == index->m_readers.end())
        return;
    // One entry per reader: a to already listed keeps the one it has.
    if (std::find(index->m_readers.begin(), index->m_readers.end(), to) == index->m_readers.end())
        *it = to;
    else
        index->m_readers.erase(it);
}

void FLVIndex::Share(NWSharedPtr<FLVIndex>* out, const NWSharedPtr<FLVIndex>& index, RTMP::IIndexReader* reader) {
    out->Release();
    if (!index)
        return;
    Cache& cache = GetCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    ++index->m_users;
    {
        std::lock_guard<std::mutex> readers(index->m_readersLock);
        if (reader && std::find(index->m_readers.begin(), index->m_readers.end(), reader) == index->m_readers.end())
            index->m_readers.push_back(reader);
    }
    *out = index;
}

void FLVIndex::Release(NWSharedPtr<FLVIndex>* index, RTMP::IIndexReader* reader) {
    if (!index || !*index)
        return;
    Cache& cache = GetCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    FLVIndex* p = index->get();
    {
        std::lock_guard<std::mutex> readers(p->m_readersLock);
        auto it = std::find(p->m_readers.begin(), p->m_readers.end(), reader);
        if (it != p->m_readers.end())
            p->m_readers.erase(it);
    }
    NWSharedPtr<FLVIndex> held = std::move(*index);
    const bool unfinished = !p->IsReady() && p->GetResult() == 0;
    if (p->m_users > 0)
        --p->m_users;
    auto it = cache.map.find(p->m_cacheKey);
    const bool cached = it != cache.map.end() && it->second.get() == p;
    if (unfinished && p->m_users == 0) {
        // The last play left before its index was there (a stop, a closed connection): the build is
        // not waited for but called off at its next piece, and writes nothing. The next play starts anew.
        p->m_cancel = true;
        if (cached)
            cache.map.erase(it);
        return;
    }
    // Nobody else plays the file (the pool's job may still hold it for a moment: it is not counted).
    if (cached && p->m_users == 0)
        cache.map.erase(it);
    // The index may be destroyed here, under the cache lock: it closes its file and nothing else.
}

}  // namespace FLVUtils
