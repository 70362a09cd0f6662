#pragma once
// Seek indexes of FLV files: one record per audio and video tag, the keyframes among them, the stored
// sequence headers and the stream summary, kept beside the video as "<video>.idx" and shared by every
// stream that plays the same file through a process-wide cache.
//
// The `.idx` image (integers big-endian unless said):
//   0 "IDX" | 3 version 3 | 4 minor 5 | 5 u64 FLV size at build | 13 u32 size of the .idx | 17 FLVStreamInfo
//   (53 bytes) | 70 tagCount 40-byte little-endian tag records | audio header record + data when
//   hasAudioHeader | video header record + data when hasVideoHeader.
// A loaded image is validated as a whole before anything is allocated for it; an image that fails is
// rebuilt from the video, never trusted. A written .idx gets the modification time of its video: an
// index whose time differs from the video's, either way, is stale; so is one written before the video's
// last change time (ctime: a rename into place, a rewrite, a change of mode or times), which is how a
// video replaced by another of the same size and modification time (cp -p, rsync -t, tar) is told, as
// the format has no room for the device and inode. An index written after its video stays valid.
//
// Building for the desktop tool (no server, no RTMP layer): call
//     int64_t ms = FLVUtils::FLVIndex::MakeIndexFile("/path/movie.flv");
// It builds "/path/movie.flv.idx" (or keeps a valid, up-to-date one) synchronously on the calling
// thread and answers the file's length in ms, or -1 on any failure. The file is written under a
// temporary name in the same folder and renamed into place, so a concurrent server or a crash never
// leaves a torn index. A process that exits (a server stopped by a signal, the tool closed) removes the
// temporaries it is still writing, and a build removes those of its .idx left by a process that is gone.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NW/NWFixedAlloc.h"
#include "NW/NWResult.h"
#include "NW/NWSharedPtr.h"
#include "flv/FLVUtils.h"
#include "platform/File.h"
#include "platform/FileTime.h"

namespace NW {
class NWAsyncFile;
class NWAsyncFileMgr;
class NWBuffer;
class NWFileEvent;
class NWTask;
}  // namespace NW

namespace RTMP {
class PPacket;

// What the index cache tells a reader waiting for an index being loaded or built (a stream, or the
// manager's length request). Called on a thread of the blocking pool with the index's reader lock held:
// post, nothing more.
class IIndexReader {
public:
    virtual void OnIndexReady() {}

protected:
    ~IIndexReader() = default;
};
}  // namespace RTMP

namespace FLVUtils {

class FLVIndex {
    NW_FIXED_ALLOC(FLVIndex, "FLVIndex", 20)

public:
    static constexpr uint32_t kHeaderSize = 17 + FLVStreamInfo::kRecordSize;
    static constexpr uint8_t kVersion = 3;
    static constexpr uint8_t kVersionMinor = 5;
    // The one answer for "the index has no keyframe near that time", here and in the player.
    static constexpr uint32_t kNoKeyframe = NW::NW_R_FAILURE;
    // FLV tag data is at most 24 bits long.
    static constexpr uint32_t kMaxTagData = 0xFFFFFF;
    // The file's own onMetaData is looked for among the tags before the first indexed one, up to this
    // many of them, and one larger than this is left out of the metadata sent.
    static constexpr uint32_t kMaxFileScriptTags = 8;
    static constexpr uint32_t kMaxFileMetaData = 256 * 1024;
    // Rebuilds asked for files nobody plays at the moment (see MarkStale), kept at most.
    static constexpr size_t kMaxPendingRebuilds = 1024;

    FLVIndex();
    ~FLVIndex();
    FLVIndex(const FLVIndex&) = delete;
    FLVIndex& operator=(const FLVIndex&) = delete;

    // The desktop tool's entry (see above): the file's length in ms, or -1.
    static int64_t MakeIndexFile(const char* flvPath);

    // Builds idxPath from flvPath. 39 when idxPath exists (left alone), 30 when the FLV cannot be
    // opened or is not an FLV, 34 when the .idx cannot be written. With load the index is filled from
    // the built image even when writing failed (a read-only media folder still plays).
    uint32_t Build(const char* flvPath, const char* idxPath, bool load);
    // Fills the index from a .idx file; 30 when it cannot be read or is not a valid image.
    uint32_t Load(const char* idxPath);
    // Validates an existing .idx (version, both sizes, the video's modification time equal to the one
    // the index was given when written, the video not changed since the index was written, and the
    // whole image when load is set) and rebuilds it when stale or corrupt.
    uint32_t OpenOrRebuild(const char* flvPath, const char* idxPath, bool load);

    // One tag header and the stream summary it updates (see FLVUtils::ParseTagHeader).
    static uint32_t ParseTagHeader(const uint8_t* data, size_t available, uint64_t fileOffset, FLVTag* tag,
                                   FLVStreamInfo* info, bool* isSequenceHeader) {
        return FLVUtils::ParseTagHeader(data, available, fileOffset, tag, info, isSequenceHeader);
    }

    // The .idx image of an FLV held in memory (fuzzing, tests); 30 when it is not an FLV.
    static uint32_t BuildImage(const uint8_t* flv, size_t size, std::string* image);
    // How far a build has read: the bytes of the video passed so far and its size. Called on the
    // building thread about every 1/256 of the file and once at its end; a build without one pays a
    // compare per tag.
    typedef std::function<void(uint64_t done, uint64_t total)> BuildProgress;
    // Given to the builds of this object (the desktop tool's progress bar); the server sets none.
    void SetBuildProgress(BuildProgress progress) { m_progress = std::move(progress); }
    // The .idx image of an FLV file, read a piece at a time. A cancel flag that is set stops the
    // build at the next piece with 20 ("operation canceled") and an empty image.
    static uint32_t BuildImageFromFile(const char* flvPath, std::string* image,
                                       const BuildProgress* progress = nullptr,
                                       const std::atomic<bool>* cancel = nullptr);
    // Fills the index from an image, after checking every count, record and length against it.
    uint32_t LoadImage(const uint8_t* image, size_t size);

    // The sequence of the keyframe nearest to the time (negative times count as 0); kNoKeyframe when
    // there is none.
    uint32_t FindKeyframe(int64_t timeMs, uint32_t* sequence) const;
    // The first tag at or after the time (the last tag when none is); kNoKeyframe when the index is empty.
    uint32_t FindTag(int64_t timeMs, uint32_t* sequence) const;
    // The file's onMetaData message for a play from start for length ms (each -1 or less when not
    // given) appended to out's payload. Returns 1. What the file holds: the channels and rate of its
    // AAC configuration, its exact length (its own "duration" for a whole play), its size, and every
    // other field of its own onMetaData (ReadFileMetaData).
    int WriteMetaData(int64_t startMs, int64_t lengthMs, RTMP::PPacket* out);
    // Reads the FLV's own onMetaData, from the tags before the first indexed one, for WriteMetaData.
    // Blocking file reads: the cache does it on the blocking pool. 0, or 30 when the file has none that
    // can be used.
    uint32_t ReadFileMetaData(const char* flvPath);
    // 0 when the file begins as an FLV that can be played (FLVUtils::CheckFlvHeader and CheckFirstTag,
    // which the builder applies too); 30 when it is empty, of another format or broken right after its
    // header, with why in words ("is empty": "The file is empty"). Blocking: a look-up's first step, so
    // that such a file is refused at once and not as missing.
    static uint32_t CheckFileHeader(const char* flvPath, const char** why = nullptr);
    // Takes the fields of an onMetaData message body ("onMetaData" and an object or ECMA array, AMF0);
    // 30 when it is not one.
    uint32_t SetFileMetaData(const uint8_t* body, size_t size);

    // Whether the FLV as it is now is still the file the index was made from and reads: the same device
    // and inode, not changed since (size, modification and change times). False when the index knows
    // no file.
    bool DescribesFile(const plat::FileIdentity& flv) const;
    // A player read something else than the index says where a tag should be (the file was changed or
    // cut in place): no new play gets this index, and the next one builds the .idx anew, whatever its
    // size and time say.
    void MarkStale();
    bool IsStale() const { return m_stale.load(); }

    // Opens the FLV for asynchronous reads and notes which file it is (DescribesFile); the load or build
    // that follows reads that very file, whatever takes its name meanwhile. 0, 1 out of memory, 30 when
    // it cannot be opened. Blocking (an open, a stat): Acquire calls it on the blocking pool.
    uint32_t OpenFile(NW::NWAsyncFileMgr* manager, const char* flvPath);
    // One read of length bytes at offset into buffer, completed on task through event; 30 when no
    // file is open. It only queues the read for the file workers: any thread, a turn on the poller too.
    uint32_t ReadAt(NW::NWBuffer* buffer, uint32_t length, uint64_t offset, NW::NWTask* task,
                    NW::NWFileEvent* event);
    void CancelReads(NW::NWTask* task);

    // The cache, keyed by the exact .idx path. Acquire answers the shared index with reader on its
    // reader list. A cached index, ready or still being built, is handed out only while the file at the
    // FLV's path is the one it was made from (DescribesFile) and no player has found it stale; otherwise
    // the play gets a new index of the file as it is (the old one stays with its players, on the old
    // file). Looking costs a stat call and, for an index not cached, opening the FLV: calls that wait as
    // long as the file system does (a hung mount: for ever), so Acquire is called on the blocking pool
    // (a play's file look-up, NetStream; a length look-up, NetConnMgr), never on a task turn, which may
    // run on the socket poller. Tests and tools call it where they like.
    // Everything that reads a whole file (validating, loading or building the .idx, the file's own
    // metadata) is done on the blocking pool: such an index comes back not ready, and the reader is told
    // through OnIndexReady (from the pool's thread) once it is ready or has failed (IsReady false and
    // GetResult the error); so is a reader that finds it cached and not ready yet. A failure removes the
    // entry so the next play tries again. 46 ("queue full") when the pool takes no more work: the play
    // fails at once. When the last holder releases an index that is not ready yet, its build is called
    // off (it stops at its next piece and writes no .idx). OnIndexReady runs with the index's reader
    // lock held: it posts to the stream's task and never calls back in here.
    static uint32_t Acquire(NW::NWSharedPtr<FLVIndex>* out, const char* flvPath, const char* idxPath,
                            RTMP::IIndexReader* reader);
    // Acquire, and wait until the index is ready or has failed: 0 with the index, or the error with
    // out empty. It blocks for a whole load or build: for tests, benchmarks and tools, never on a task
    // turn or on the blocking pool (whose threads the wait may need).
    static uint32_t AcquireNow(NW::NWSharedPtr<FLVIndex>* out, const char* flvPath, const char* idxPath,
                               RTMP::IIndexReader* reader);
    // One more hold on an index held already, with reader on its list as Acquire puts it (the players
    // of one file that shared its look-up). No file access.
    static void Share(NW::NWSharedPtr<FLVIndex>* out, const NW::NWSharedPtr<FLVIndex>& index,
                      RTMP::IIndexReader* reader);
    // Takes reader off the index's list and drops the caller's reference (out is emptied); the last
    // user takes the index out of the cache. No file access but the close of a last user's descriptor.
    static void Release(NW::NWSharedPtr<FLVIndex>* index, RTMP::IIndexReader* reader);
    // The hold acquired for one reader passes to another (a look-up hands the index to its stream):
    // from then on OnIndexReady goes to to. An index that has ended meanwhile tells neither again: the
    // new holder checks IsReady and GetResult once this has returned.
    static void ChangeReader(FLVIndex* index, RTMP::IIndexReader* from, RTMP::IIndexReader* to);
    // The process-wide asynchronous file manager the cache reads through, started on first use.
    static NW::NWAsyncFileMgr* GetFileManager();
    // Indexes in the cache (tests).
    static size_t GetCacheSize();
    // Tests only: called when a build starts, with the index's build lock held; and when a load or
    // build on the blocking pool has ended, with its result.
    static void (*s_buildHook)(const char* flvPath);
    static std::atomic<void (*)(const char* flvPath, uint32_t result)> s_loadDoneHook;
    // Rebuilds asked by MarkStale and not yet done (tests).
    static size_t GetPendingRebuilds();

    bool IsReady() const { return m_ready.load(); }
    uint32_t GetResult() const { return m_result.load(); }
    bool IsLoaded() const { return m_loaded; }

    uint32_t GetTagCount() const { return m_tagCount; }
    // Null past the end.
    const FLVTag* GetTag(uint32_t sequence) const;
    uint32_t GetKeyframeCount() const { return uint32_t(m_keyframes.size()); }
    const FLVTag* GetKeyframe(uint32_t i) const { return i < m_keyframes.size() ? GetTag(m_keyframes[i]) : nullptr; }
    uint32_t GetBlockCount() const { return uint32_t(m_blocks.size()); }
    const FLVStreamInfo& GetInfo() const { return m_info; }
    const FLVSeqHeader* GetAudioHeader() const { return m_info.hasAudioHeader ? &m_audioHeader : nullptr; }
    const FLVSeqHeader* GetVideoHeader() const { return m_info.hasVideoHeader ? &m_videoHeader : nullptr; }
    uint64_t GetFlvSize() const { return m_flvSize; }
    uint32_t GetIdxSize() const { return m_idxSize; }
    const std::string& GetFlvPath() const { return m_flvPath; }
    const std::string& GetIdxPath() const { return m_idxPath; }
    size_t GetReaderCount();

private:
    // Build, OpenOrRebuild and the builder under them, on an FLV already open (flv, which is identity).
    uint32_t _Build(plat::FileHandle flv, const plat::FileIdentity& identity, const char* flvPath,
                    const char* idxPath, bool load);
    uint32_t _OpenOrRebuild(plat::FileHandle flv, const plat::FileIdentity& identity, const char* flvPath,
                            const char* idxPath, bool load);
    uint32_t _BuildAndStore(plat::FileHandle flv, const plat::FileIdentity& identity, const char* flvPath,
                            const char* idxPath, bool load);
    // Opens the FLV, runs step on it and closes it; the identity becomes the index's when step built or
    // read an index of it.
    typedef uint32_t (FLVIndex::*OpenedStep)(plat::FileHandle, const plat::FileIdentity&, const char*,
                                            const char*, bool);
    uint32_t _OnOpenedFlv(OpenedStep step, const char* flvPath, const char* idxPath, bool load);
    uint32_t _ReadFileMetaData(plat::FileHandle flv);
    static uint32_t _BuildImageFromHandle(plat::FileHandle flv, std::string* image, const BuildProgress* progress,
                                          const std::atomic<bool>* cancel);
    // The two halves of Acquire's job on the blocking pool: load or build the index; then mark it ready
    // or failed and tell the readers. rebuild: build the .idx again even when it looks valid.
    static uint32_t _Load(const NW::NWSharedPtr<FLVIndex>& index, const char* flvPath, const char* idxPath,
                          bool rebuild);
    static uint32_t _Finish(const NW::NWSharedPtr<FLVIndex>& index, const char* flvPath, const char* idxPath,
                            uint32_t r);
    void Clear();
    void AddTag(const FLVTag& tag);

    std::mutex m_buildLock;    // build and load
    std::mutex m_readersLock;  // the reader list; never held while building
    std::string m_flvPath;
    std::string m_idxPath;
    std::string m_cacheKey;  // the exact .idx path it is cached under
    std::vector<std::unique_ptr<FLVTagArrayData>> m_blocks;
    uint32_t m_tagCount = 0;
    std::vector<uint32_t> m_keyframes;
    FLVStreamInfo m_info;
    uint8_t m_version = kVersion;
    uint8_t m_versionMinor = kVersionMinor;
    uint64_t m_flvSize = 0;
    // The FLV the index was made from (size -1: none known). In the cache, set before the index is
    // put there and not changed after.
    plat::FileIdentity m_flvId;
    // The FLV as OpenFile opened it, for the load or build that follows; closed once that has run.
    plat::FileHandle m_flvFile = plat::kInvalidFile;
    uint32_t m_idxSize = 0;
    // The file's own onMetaData: the fields WriteMetaData writes itself, as numbers when the file gives
    // them, and the AMF0 members of every other field, in the file's order.
    struct FileMetaData {
        double duration = -1;
        double videoDataRate = -1;
        double width = -1;
        double height = -1;
        double frameRate = -1;
        std::string others;
    } m_fileMeta;
    std::atomic<bool> m_stale{false};
    NW::NWAsyncFile* m_file = nullptr;
    FLVSeqHeader m_audioHeader;
    FLVSeqHeader m_videoHeader;
    std::vector<RTMP::IIndexReader*> m_readers;
    std::condition_variable m_finished;  // with m_readersLock: ready or failed
    std::atomic<bool> m_ready{false};
    std::atomic<uint32_t> m_result{0};
    // Holders from Acquire not yet released, under the cache lock; the last one to go before the index
    // is ready sets m_cancel, which a build checks at each piece it reads.
    uint32_t m_users = 0;
    std::atomic<bool> m_cancel{false};
    bool m_loaded = false;
    BuildProgress m_progress;
};

}  // namespace FLVUtils
