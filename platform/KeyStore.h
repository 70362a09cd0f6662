#pragma once
// The registry's stand-in: a small store of keys and typed values in one file under the user's config
// folder ($XDG_CONFIG_HOME, else ~/.config, then "qvxjs/registry"). Keys are paths under one of the
// predefined roots, compared without regard to case as the registry does. Every change rewrites the file
// through a temporary file and a rename, so a crash leaves the old store or the new one, never a mix.
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

class KeyStore {
public:
    // Value types, numbered as the registry numbers them.
    enum : uint32_t {
        kTypeNone = 0,
        kTypeString = 1,
        kTypeExpandString = 2,
        kTypeBinary = 3,
        kTypeDword = 4,
        kTypeMultiString = 7,
        kTypeQword = 11,
    };

    // path: the store file. Nothing is read until a call needs it.
    explicit KeyStore(std::string path);

    // The store of the current user; the folder is resolved at each call, so a test may point
    // XDG_CONFIG_HOME at a temporary folder first.
    static KeyStore ForCurrentUser();
    static std::string DefaultPath();

    const std::string& GetPath() const { return m_path; }

    // Results are Win32 numbers: 0 success, 2 key or value not found, others from the file system.
    uint32_t KeyExists(int root, const std::string& subkey) const;
    uint32_t QueryValue(int root, const std::string& subkey, const std::string& name, uint32_t* type,
                        std::string* data) const;
    uint32_t SetValue(int root, const std::string& subkey, const std::string& name, uint32_t type,
                      const std::string& data);
    uint32_t CreateKey(int root, const std::string& subkey);
    uint32_t DeleteValue(int root, const std::string& subkey, const std::string& name);
    // The key, its values and every key below it.
    uint32_t DeleteKey(int root, const std::string& subkey);

private:
    struct Value {
        std::string name;
        uint32_t type;
        std::string data;
    };
    struct Key {
        std::string path;  // "<root>\<subkey>"
        std::vector<Value> values;
    };
    struct Contents {
        std::vector<Key> keys;
    };

    static std::string KeyPath(int root, const std::string& subkey);
    bool Load(Contents* contents, uint32_t* error) const;
    uint32_t Save(const Contents& contents);
    static Key* FindKey(Contents& contents, const std::string& path);
    static Key& MakeKey(Contents& contents, const std::string& path);
    // Loads the store under the process and file locks, lets edit change it, and saves it when edit
    // answers 0; any other answer is returned as it is (kUnchanged: 0 without saving).
    template <class Edit>
    uint32_t Change(Edit edit);
    static constexpr uint32_t kUnchanged = 0xFFFFFFFF;

    std::string m_path;
};

}  // namespace plat
