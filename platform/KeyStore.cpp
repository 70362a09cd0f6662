/*
 * Keeps registry-like keys and values in one text file. Every query loads the whole file under a
 * process-wide mutex. Every change goes through Change, which also takes a lock file shared across
 * processes, loads the file fresh, edits it in memory and writes it back whole with
 * WriteFileAtomic. Key paths are "<root>\<subkey>" and are compared without regard to case.
 * MakeKey creates a key's parents before the key, so a parent always exists when its child does.
 */
#include "platform/KeyStore.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/Error.h"
#include "platform/File.h"

namespace plat {

namespace {

// File layout, one record a line:
//   QVXKEYSTORE 1
//   K <hex key path>
//   V <hex value name> <type> <hex data>
// Hex keeps every byte of names and data safe from the line structure.
const char kHeader[] = "QVXKEYSTORE 1";

// One mutex for every KeyStore in the process, whatever its path, so two instances on the same
// file do not interleave their load and save.
std::mutex& StoreMutex() {
    static std::mutex* m = new std::mutex;  // never destroyed: may be used while statics are torn down
    return *m;
}

// Two lowercase digits per byte, high nibble first: byte 0x4A becomes "4a", and an empty string
// stays empty.
std::string ToHex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Returns false on an odd length or any non-hex digit, and out may then hold a partial result. For
// example, "4a" gives one byte 0x4A.
bool FromHex(const std::string& hex, std::string* out) {
    out->clear();
    if (hex.size() % 2)
        return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(char(hi << 4 | lo));
    }
    return true;
}

// Lengths must match first, so "Run" matches "RUN" but not "Runs".
bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Strips backslashes at the two ends only: "\Software\X\" becomes "Software\X", while inner
// backslashes are kept.
std::string TrimSlashes(const std::string& subkey) {
    size_t b = 0, e = subkey.size();
    while (b < e && subkey[b] == '\\')
        ++b;
    while (e > b && subkey[e - 1] == '\\')
        --e;
    return subkey.substr(b, e - b);
}

// Serialises writers of the same store across processes; the rename keeps readers safe without it.
class FileLock {
public:
    // The lock file sits beside the store as "<path>.lock". flock is retried when a signal
    // interrupts it. If the open fails, m_fd stays negative and nothing is locked.
    explicit FileLock(const std::string& storePath) {
        std::string lockPath = storePath + ".lock";
        m_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd >= 0)
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FileLock() {
        if (m_fd >= 0)
            ::close(m_fd);  // closing drops the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd;
};

// Creates each folder before a '/', starting at index 1 so a leading '/' is not tried as an empty
// name. The final component, the store file itself, is never made. For example, "/h/u/reg" makes
// "/h" and then "/h/u".
bool MakeParents(const std::string& path) {
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/')
            continue;
        std::string part = path.substr(0, i);
        if (!PathMakeDirectory(part.c_str()))
            return false;
    }
    return true;
}

}  // namespace

KeyStore::KeyStore(std::string path) : m_path(std::move(path)) {}

// XDG_CONFIG_HOME is used only when it is absolute. Otherwise the base is $HOME/.config, or
// /tmp/.config when HOME is unset or empty.
std::string KeyStore::DefaultPath() {
    std::string base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && *home ? home : "/tmp") + "/.config";
    }
    return base + "/qvxjs/registry";
}

KeyStore KeyStore::ForCurrentUser() {
    return KeyStore(DefaultPath());
}

// The root is written in decimal. Root 1 with "\Software\" gives "1\Software", and an empty subkey
// gives "1" alone.
std::string KeyStore::KeyPath(int root, const std::string& subkey) {
    std::string trimmed = TrimSlashes(subkey);
    std::string path = std::to_string(root);
    if (!trimmed.empty())
        path += "\\" + trimmed;
    return path;
}

// A missing file, or an empty one, loads as an empty store. On any other failure the error is set,
// and contents may hold what was parsed before it.
bool KeyStore::Load(Contents* contents, uint32_t* error) const {
    contents->keys.clear();
    std::string text;
    if (!ReadWholeFile(m_path, &text)) {
        uint32_t e = GetLastError();
        if (e == kErrFileNotFound) {  // no store yet: an empty one
            return true;
        }
        *error = e;
        return false;
    }
    size_t pos = 0;
    bool first = true;
    Key* current = nullptr;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (first) {
            first = false;
            // The header must match exactly on the first line. Lines after it are read up to each
            // '\n', and a last line without one is still read.
            if (line != kHeader) {
                *error = kErrInvalid;
                return false;
            }
            continue;
        }
        // A bare "K " or "V " has length 2 and falls through to the invalid case.
        if (line.size() > 2 && line[0] == 'K' && line[1] == ' ') {
            std::string path;
            if (!FromHex(line.substr(2), &path)) {
                *error = kErrInvalid;
                return false;
            }
            // current stays valid because only K lines add keys, and each one resets it. A V line
            // before any K line has no current key and is rejected.
            current = &MakeKey(*contents, path);
        } else if (line.size() > 2 && line[0] == 'V' && line[1] == ' ' && current) {
            // The line is split at the first two spaces after "V ". An empty name or empty data
            // gives an empty hex field, as in "V  4 ", which loads back as empty.
            size_t s1 = line.find(' ', 2);
            size_t s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
            Value v;
            if (s2 == std::string::npos || !FromHex(line.substr(2, s1 - 2), &v.name) ||
                !FromHex(line.substr(s2 + 1), &v.data)) {
                *error = kErrInvalid;
                return false;
            }
            // strtoul gives 0 for a type that is not digits, without an error.
            v.type = uint32_t(std::strtoul(line.substr(s1 + 1, s2 - s1 - 1).c_str(), nullptr, 10));
            current->values.push_back(std::move(v));
        } else if (!line.empty()) {
            *error = kErrInvalid;
            return false;
        }
    }
    return true;
}

// Writes the same format Load reads, creating missing parent folders first. On failure it returns
// the thread's last error, or kErrIo when none is set. After a successful write it removes
// temporaries left by writers that ended before their rename.
uint32_t KeyStore::Save(const Contents& contents) {
    std::string text = kHeader;
    text += '\n';
    for (const Key& k : contents.keys) {
        text += "K " + ToHex(k.path) + "\n";
        for (const Value& v : k.values)
            text += "V " + ToHex(v.name) + " " + std::to_string(v.type) + " " + ToHex(v.data) + "\n";
    }
    if (!MakeParents(m_path) || !WriteFileAtomic(m_path, text))
        return GetLastError() ? GetLastError() : kErrIo;
    RemoveStaleTemporaries(m_path);
    return 0;
}

KeyStore::Key* KeyStore::FindKey(Contents& contents, const std::string& path) {
    for (Key& k : contents.keys)
        if (SameText(k.path, path))
            return &k;
    return nullptr;
}

// Recursion adds "1", then "1\A", then "1\A\B". Because push_back may reallocate, a reference
// returned by an earlier MakeKey call can be invalid after a later one.
KeyStore::Key& KeyStore::MakeKey(Contents& contents, const std::string& path) {
    if (Key* k = FindKey(contents, path))
        return *k;
    // Parents exist whenever a child does, as in the registry.
    size_t slash = path.rfind('\\');
    if (slash != std::string::npos)
        MakeKey(contents, path.substr(0, slash));
    contents.keys.push_back(Key{path, {}});
    return contents.keys.back();
}

// The root itself, meaning an empty or all-backslash subkey, always exists, even in an empty
// store. There is no file lock here: readers rely on the rename seeing either the old or the new
// file.
uint32_t KeyStore::KeyExists(int root, const std::string& subkey) const {
    std::lock_guard<std::mutex> guard(StoreMutex());
    Contents c;
    uint32_t err = 0;
    if (!Load(&c, &err))
        return err;
    return FindKey(c, KeyPath(root, subkey)) || TrimSlashes(subkey).empty() ? 0u : uint32_t(kErrFileNotFound);
}

// A missing key and a missing value both return kErrFileNotFound. type and data are each written
// only when given.
uint32_t KeyStore::QueryValue(int root, const std::string& subkey, const std::string& name, uint32_t* type,
                              std::string* data) const {
    std::lock_guard<std::mutex> guard(StoreMutex());
    Contents c;
    uint32_t err = 0;
    if (!Load(&c, &err))
        return err;
    Key* k = FindKey(c, KeyPath(root, subkey));
    if (!k)
        return kErrFileNotFound;
    for (const Value& v : k->values) {
        if (SameText(v.name, name)) {
            if (type)
                *type = v.type;
            if (data)
                *data = v.data;
            return 0;
        }
    }
    return kErrFileNotFound;
}

// The process mutex is taken before the file lock, and the store is loaded only after both, so
// changes saved by other processes in the meantime are kept. The edit returns 0 to save,
// kUnchanged to skip the write and report success, or an error to give up without writing.
template <class Edit>
uint32_t KeyStore::Change(Edit edit) {
    std::lock_guard<std::mutex> guard(StoreMutex());
    FileLock lock(m_path);
    Contents c;
    uint32_t err = 0;
    if (!Load(&c, &err))
        return err;
    uint32_t result = edit(c);
    if (result == kUnchanged)
        return 0;
    return result ? result : Save(c);
}

// Creates the key and its parents when they are missing. A value whose name matches without case
// keeps its stored spelling and gets the new type and data; otherwise the value is appended.
uint32_t KeyStore::SetValue(int root, const std::string& subkey, const std::string& name, uint32_t type,
                            const std::string& data) {
    return Change([&](Contents& c) {
        Key& k = MakeKey(c, KeyPath(root, subkey));
        for (Value& v : k.values) {
            if (SameText(v.name, name)) {
                v.type = type;
                v.data = data;
                return 0u;
            }
        }
        k.values.push_back(Value{name, type, data});
        return 0u;
    });
}

uint32_t KeyStore::CreateKey(int root, const std::string& subkey) {
    return Change([&](Contents& c) {
        std::string path = KeyPath(root, subkey);
        if (FindKey(c, path))
            return kUnchanged;
        MakeKey(c, path);
        return 0u;
    });
}

// Only the first value that matches is removed. A missing key or value writes nothing.
uint32_t KeyStore::DeleteValue(int root, const std::string& subkey, const std::string& name) {
    return Change([&](Contents& c) {
        Key* k = FindKey(c, KeyPath(root, subkey));
        if (!k)
            return uint32_t(kErrFileNotFound);
        for (size_t i = 0; i < k->values.size(); ++i) {
            if (SameText(k->values[i].name, name)) {
                k->values.erase(k->values.begin() + long(i));
                return 0u;
            }
        }
        return uint32_t(kErrFileNotFound);
    });
}

// Removes the key and every key below it. Deleting "1\A" also removes "1\a\B" but keeps "1\AB".
// When nothing is removed, the result is kErrFileNotFound and nothing is written.
uint32_t KeyStore::DeleteKey(int root, const std::string& subkey) {
    return Change([&](Contents& c) {
        std::string path = KeyPath(root, subkey);
        std::string prefix = path + "\\";
        size_t before = c.keys.size();
        std::vector<Key> kept;
        for (Key& k : c.keys) {
            bool below = k.path.size() > prefix.size() && SameText(k.path.substr(0, prefix.size()), prefix);
            if (!SameText(k.path, path) && !below)
                kept.push_back(std::move(k));
        }
        if (kept.size() == before)
            return uint32_t(kErrFileNotFound);
        c.keys = std::move(kept);
        return 0u;
    });
}

}  // namespace plat
