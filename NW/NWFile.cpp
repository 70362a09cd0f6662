/*
 * Implements the disk file behind NWIFile on top of the platform file calls, plus thin path and
 * system queries. Open and OpenW turn an fopen-style mode into NW_FILE_ flags, which OpenFlags
 * hands to nw_file_create_shared, and OptionsOf maps them to platform open options. Every
 * operation on a closed file, and every platform failure, returns -1 and leaves a message carrying
 * the last error code in m_error. Close resets the handle and flags but keeps the path and sizes,
 * so Remove can close first and still delete by path.
 */
#include "NW/NWFile.h"

#include <cstring>
#include <string>

#include "NW/NWMBConv.h"
#include "platform/Error.h"
#include "platform/System.h"

namespace NW {

namespace {

// Read/write access beats write-only, which beats read. Create with exclusive beats create with
// truncate. For example, 0x302 (CREATE|TRUNCATE|READWRITE) gives ReadWrite access with
// CreateAlways.
plat::FileOpenOptions OptionsOf(uint32_t flags) {
    plat::FileOpenOptions o;
    if (flags & NW_FILE_READWRITE)
        o.access = plat::FileAccess::ReadWrite;
    else if (flags & NW_FILE_WRITE)
        o.access = plat::FileAccess::Write;
    else
        o.access = plat::FileAccess::Read;
    if ((flags & NW_FILE_CREATE) && (flags & NW_FILE_EXCLUSIVE))
        o.disposition = plat::FileDisposition::CreateNew;
    else if ((flags & NW_FILE_CREATE) && (flags & NW_FILE_TRUNCATE))
        o.disposition = plat::FileDisposition::CreateAlways;
    else if (flags & NW_FILE_CREATE)
        o.disposition = plat::FileDisposition::OpenAlways;
    else if (flags & NW_FILE_TRUNCATE)
        o.disposition = plat::FileDisposition::TruncateExisting;
    else
        o.disposition = plat::FileDisposition::OpenExisting;
    o.deleteOnClose = (flags & NW_FILE_TEMPORARY) != 0;
    o.seekToEnd = (flags & NW_FILE_APPEND) != 0;
    return o;
}

// The flags an fopen-style mode adds.
uint32_t ModeFlags(const char* mode) {
    // A null mode adds no flags, so the file opens read-only and must already exist.
    if (mode == nullptr)
        return 0;
    bool plus = std::strchr(mode, '+') != nullptr;
    // Per the header flags: "w+" is 0x302, TRUNCATE|CREATE|READWRITE; "a+" is 0x10A,
    // CREATE|APPEND|READWRITE; any other "+" mode is 0x102, CREATE|READWRITE. "w" is 0x301,
    // TRUNCATE|CREATE|WRITE.
    if (plus)
        return mode[0] == 'w' ? 0x302u : mode[0] == 'a' ? 0x10Au : 0x102u;
    if (mode[0] == 'w')
        return 0x301u;
    if (mode[0] == 'a')
        return 0x109u;  // write, create, and start at the end
    return 0;
}

// Converts in two passes. The first call, with no buffer, returns the length n. The buffer gets
// n+1 bytes for the terminator and is then cut back to n. A null input or a failed length gives an
// empty string, which ModeFlags treats as a plain read.
std::string ToUtf8(const char16_t* text) {
    if (text == nullptr)
        return std::string();
    NWMBConv& conv = NWMBConv::Default();
    int n = conv.WideToMultiByte(nullptr, text, 0);
    if (n <= 0)
        return std::string();
    std::string out(size_t(n) + 1, '\0');
    conv.WideToMultiByte(out.data(), text, n + 1);
    out.resize(size_t(n));
    return out;
}

}  // namespace

NWIFile::~NWIFile() = default;

NWDiskFile::~NWDiskFile() {
    Close();
}

// The format takes one %d for the last error code. Returning -1 lets callers return the result
// directly.
int NWDiskFile::Fail(const char* format) {
    m_error.Clear();
    m_error.Format(format, int(plat::GetLastError()));
    return -1;
}

// Close has already zeroed m_flags, so after the OR m_flags holds exactly the new flags.
int NWDiskFile::OpenFlags(const char* pathText, const char* modeText, uint32_t flags, uint32_t share) {
    Close();  // a second Open must not leak the first handle
    m_flags |= flags;
    plat::FileHandle h = nw_file_create_shared(pathText, m_flags, share, nullptr);
    if (h == plat::kInvalidFile) {
        uint32_t err = plat::GetLastError();
        m_error.Clear();
        m_error.Format("Failed to open file \"%s\" with \"%s\" mode![Error code : %d]", pathText ? pathText : "",
                       modeText ? modeText : "", int(err));
        m_flags = 0;
        return -1;
    }
    m_handle = h;
    m_path.Assign(pathText);
    int64_t size = plat::FileSize(h);
    // A failed size query is recorded as 0, not -1.
    m_sizeAtOpen = m_size = size < 0 ? 0 : size;
    return 0;
}

int NWDiskFile::Open(const char* path, const char* mode) {
    return OpenFlags(path, mode, ModeFlags(mode), NW_SHARE_READ | NW_SHARE_WRITE);
}

int NWDiskFile::OpenW(const char16_t* path, const char16_t* mode) {
    std::string p = ToUtf8(path), m = ToUtf8(mode);
    return OpenFlags(p.c_str(), m.c_str(), ModeFlags(m.c_str()), NW_SHARE_READ);
}

int64_t NWDiskFile::Read(void* buffer, uint32_t n) {
    if (!IsOpen())
        return Fail("Invalid disk file handler![Error code : %d]");
    int64_t got = plat::FileRead(m_handle, buffer, n);
    if (got < 0)
        return Fail("Read error occured![Error code : %d]");
    return got;
}

int64_t NWDiskFile::Write(const void* buffer, uint32_t n) {
    if (!IsOpen())
        return Fail("Invalid disk file handler![Error code : %d]");
    int64_t put = plat::FileWrite(m_handle, buffer, n);
    if (put < 0)
        return Fail("Write error occured![Error code : %d]");
    // The size is re-read after each write so GetSize follows growth. If that query fails, the old
    // value stays.
    int64_t size = plat::FileSize(m_handle);
    if (size >= 0)
        m_size = size;
    return put;
}

int64_t NWDiskFile::Seek(int64_t distance, int method) {
    if (!IsOpen())
        return Fail("Invalid disk file handler![Error code : %d]");
    int64_t pos = plat::FileSeek(m_handle, distance, method);
    if (pos < 0)
        return Fail("Seek error occured![Error code : %d]");
    return pos;
}

int64_t NWDiskFile::Tell() {
    if (!IsOpen())
        return Fail("Invalid disk file handler![Error code : %d]");
    return plat::FileSeek(m_handle, 0, NW_SEEK_CUR);
}

int NWDiskFile::Flush() {
    if (!IsOpen())
        return Fail("Invalid disk file handler![Error code : %d]");
    if (!plat::FileFlush(m_handle))
        return Fail("Reach the end of file, data may be lost![Error code : %d]");
    return 0;
}

// Can be called repeatedly and always returns 0.
int NWDiskFile::Close() {
    if (m_handle != plat::kInvalidFile)
        plat::FileClose(m_handle);
    m_handle = plat::kInvalidFile;
    m_flags = 0;
    return 0;
}

int NWDiskFile::Remove() {
    Close();
    return nw_file_remove(m_path.c_str()) ? 0 : -1;
}

bool NWDiskFile::IsOpen() {
    return m_handle != plat::kInvalidFile;
}

// A closed file, or a failed position or size query, counts as end of file. The size is asked
// afresh rather than taken from m_size.
bool NWDiskFile::IsEof() {
    if (!IsOpen())
        return true;
    int64_t pos = plat::FileSeek(m_handle, 0, NW_SEEK_CUR);
    int64_t end = plat::FileSize(m_handle);
    return pos < 0 || end < 0 || pos >= end;
}

plat::FileHandle nw_file_create_shared(const char* path, uint32_t flags, uint32_t share, const void* security) {
    // Sharing is advisory here, and the umask stands in for the open security descriptor.
    (void)share;
    (void)security;
    return plat::FileOpen(path, OptionsOf(flags));
}

plat::FileHandle nw_file_create_sharedW(const char16_t* path, uint32_t flags, uint32_t share, const void* security) {
    std::string p = ToUtf8(path);
    return nw_file_create_shared(p.c_str(), flags, share, security);
}

bool nw_file_exists(const char* path) {
    return plat::PathExists(path);
}

bool nw_path_is_directory(const char* path) {
    return plat::PathIsDirectory(path);
}

int64_t nw_file_size(const char* path) {
    return plat::PathFileSize(path);
}

bool nw_file_remove(const char* path) {
    return plat::PathRemove(path);
}

bool nw_make_directory(const char* path) {
    return plat::PathMakeDirectory(path);
}

// path[0] is not the terminator at this point, so reading path[1] stays in bounds. For example,
// "c:x" gives true and "x" gives false.
bool nw_path_is_absolute(const char* path) {
    if (path == nullptr || path[0] == '\0')
        return false;
    return path[0] == '/' || path[0] == '\\' || path[1] == ':';
}

int nw_os_major_version() {
    // The function-local static asks the platform once; C++ makes its first initialisation
    // thread-safe.
    static const int version = plat::OsMajorVersion();
    return version;
}

uint32_t nw_cpu_count() {
    // At first use a count of 0 becomes 1, and CpuCount is called a second time to fetch a nonzero
    // value.
    static const uint32_t count = plat::CpuCount() ? plat::CpuCount() : 1;
    return count;
}

}  // namespace NW
