#pragma once
// Synchronous files behind an abstract file interface, and plain filesystem queries. Offsets are 64-bit:
// FLV files may be larger than 4 GiB. File operations never throw: they return -1 and keep an error text.
#include <cstdint>

#include "NW/NWString.h"
#include "platform/File.h"

namespace NW {

// Open flags.
enum : uint32_t {
    NW_FILE_WRITE = 0x1,          // write only
    NW_FILE_READWRITE = 0x2,      // read and write
    NW_FILE_APPEND = 0x8,         // position at the end after opening
    NW_FILE_TEMPORARY = 0x40,     // deleted when closed
    NW_FILE_CREATE = 0x100,       // create when missing
    NW_FILE_TRUNCATE = 0x200,
    NW_FILE_EXCLUSIVE = 0x400,    // with NW_FILE_CREATE: fail when it exists
    NW_FILE_OVERLAPPED = 0x40000000,  // passed through; asynchronous files use positioned I/O anyway
    NW_FILE_SYSTEM_FLAGS = 0xFF000000,
};

// Share modes of nw_file_create_shared (advisory only here).
enum : uint32_t {
    NW_SHARE_READ = 0x1,
    NW_SHARE_WRITE = 0x2,
};

// Seek methods.
enum : int {
    NW_SEEK_SET = 0,
    NW_SEEK_CUR = 1,
    NW_SEEK_END = 2,
};

class NWIFile {
public:
    NWIFile() = default;
    NWIFile(const NWIFile&) = delete;
    NWIFile& operator=(const NWIFile&) = delete;
    virtual ~NWIFile();

    virtual int Open(const char* path, const char* mode) = 0;
    virtual int OpenW(const char16_t* path, const char16_t* mode) = 0;
    virtual int64_t Read(void* buffer, uint32_t n) = 0;
    virtual int64_t Write(const void* buffer, uint32_t n) = 0;
    virtual int64_t Seek(int64_t distance, int method) = 0;
    virtual int64_t Tell() = 0;
    virtual int Flush() = 0;
    virtual int Close() = 0;
    virtual int Remove() = 0;
    virtual bool IsOpen() = 0;
    virtual bool IsEof() = 0;

    const NWPString& GetPath() const { return m_path; }
    const char* GetErrorText() const { return m_error.c_str(); }

protected:
    NWPString m_path;
    NWPString m_error;
};

class NWDiskFile : public NWIFile {
public:
    NWDiskFile() = default;
    ~NWDiskFile() override;

    // Modes as fopen: "r"/"rb" reads an existing file; "w"/"wb" creates or truncates for writing;
    // a "+" opens for reading and writing, creating the file (and truncating it with a leading "w").
    int Open(const char* path, const char* mode) override;
    int OpenW(const char16_t* path, const char16_t* mode) override;
    int64_t Read(void* buffer, uint32_t n) override;
    int64_t Write(const void* buffer, uint32_t n) override;
    // Returns the new position, or -1.
    int64_t Seek(int64_t distance, int method) override;
    int64_t Tell() override;
    int Flush() override;
    int Close() override;
    int Remove() override;
    bool IsOpen() override;
    bool IsEof() override;

    int64_t GetSize() const { return m_size; }
    uint32_t GetFlags() const { return m_flags; }
    plat::FileHandle GetHandle() const { return m_handle; }

private:
    int OpenFlags(const char* pathText, const char* modeText, uint32_t flags, uint32_t share);
    int Fail(const char* format);

    uint32_t m_flags = 0;
    int64_t m_sizeAtOpen = 0;
    int64_t m_size = 0;
    plat::FileHandle m_handle = plat::kInvalidFile;
};

// Opens or creates path as the flags say (see the NW_FILE_ flags). Returns the handle, or
// plat::kInvalidFile with the last error set (plat::GetLastError, Win32 numbering).
plat::FileHandle nw_file_create_shared(const char* path, uint32_t flags, uint32_t share = NW_SHARE_READ | NW_SHARE_WRITE,
                                       const void* security = nullptr);
plat::FileHandle nw_file_create_sharedW(const char16_t* path, uint32_t flags,
                                        uint32_t share = NW_SHARE_READ | NW_SHARE_WRITE,
                                        const void* security = nullptr);

bool nw_file_exists(const char* path);
bool nw_path_is_directory(const char* path);
// The size in bytes, or -1.
int64_t nw_file_size(const char* path);
bool nw_file_remove(const char* path);
// True when the folder was made or already exists as a folder.
bool nw_make_directory(const char* path);
// True for "/x", "\x" and "c:...".
bool nw_path_is_absolute(const char* path);
// The operating system's major version (the kernel's here), asked once.
int nw_os_major_version();
// Processors online, at least 1, asked once.
uint32_t nw_cpu_count();

}  // namespace NW
