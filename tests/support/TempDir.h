#pragma once
// A temporary folder for a test: made with mkdtemp under /tmp, removed with everything in it at the end
// of its scope (parts the test made read-only included).
//
//     qvxtest::TempDir dir("qvx-logtest");
//     WriteFile(dir / "a.flv", ...);
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qvxtest {

class TempDir {
public:
    // Throws when the folder cannot be made (GoogleTest reports it as the test's failure): a test must
    // never go on writing into, or later remove, a folder that is not its own.
    explicit TempDir(const std::string& prefix = "qvx-test") {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
        m_path = tmpl;
    }
    ~TempDir() {
        namespace fs = std::filesystem;
        std::error_code ignored, walk;
        // A folder without write (or search) permission keeps its contents: open every folder first,
        // before the walk goes into it.
        fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
        for (fs::recursive_directory_iterator it(m_path, fs::directory_options::skip_permission_denied, walk), end;
             !walk && it != end; it.increment(walk)) {
            if (fs::is_directory(it->symlink_status(ignored)))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
        fs::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

}  // namespace qvxtest
