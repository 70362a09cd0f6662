#pragma once
// A media file whose open never returns, as one on a mount that has stopped answering: a FIFO nobody
// writes. A stat of it answers at once; an open for reading waits for a writer. Release lets every open
// waiting on it through to an empty file and takes the name away, so that later looks find nothing; the
// destructor releases what the test has not.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace qvxtest {

class HungFile {
public:
    explicit HungFile(std::string path) : m_path(std::move(path)) { m_made = mkfifo(m_path.c_str(), 0644) == 0; }
    ~HungFile() { Release(); }
    HungFile(const HungFile&) = delete;
    HungFile& operator=(const HungFile&) = delete;

    bool Made() const { return m_made; }
    const std::string& Path() const { return m_path; }
    void Release() {
        if (!m_made)
            return;
        m_made = false;
        // Read and write at once never waits, and is the writer the waiting opens need; closed at once,
        // it leaves them an empty file.
        const int fd = open(m_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        unlink(m_path.c_str());
        if (fd >= 0)
            close(fd);
    }

private:
    std::string m_path;
    bool m_made = false;
};

}  // namespace qvxtest
