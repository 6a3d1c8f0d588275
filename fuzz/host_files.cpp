/*
 * Keeps fixture files in one temp directory for the whole process: the root maps an absolute path
 * into it, and each write truncates what an earlier input left there.
 */
#include "fuzz/host_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/host.hpp"
#include "support/testing/test_support.hpp"

namespace zorv::fuzz {

HostFiles& HostFiles::instance() {
    static HostFiles files;
    return files;
}

HostFiles::HostFiles() {
    // Static, so the directory outlives this constructor; root_ is given just its path.
    static support::testing::TempDir dir;
    root_.prefix = dir.path();
}

void HostFiles::write(const std::filesystem::path& absolute, std::string_view bytes) const {
    std::filesystem::path path = root_.path(absolute);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Parent directories are made when the first open finds them missing, then the open is tried
    // once more.
    if (fd < 0 && errno == ENOENT) {
        std::filesystem::create_directories(path.parent_path());
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "fuzz fixture " + path.string());
    auto written = support::write_all(fd, bytes);
    ::close(fd);
    // Thrown after the close, so a failed write does not leak the descriptor.
    if (!written) throw std::runtime_error("fuzz fixture " + path.string() + ": " + written.error().display());
}

void HostFiles::remove(const std::filesystem::path& absolute) const { ::unlink(root_.path(absolute).c_str()); }

}  // namespace zorv::fuzz
