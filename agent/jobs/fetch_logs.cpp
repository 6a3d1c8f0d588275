// The fetch-logs job: the agent's log directory as a gzip'd GNU tar, built
// in memory and uploaded through the server's upload addresses.
//
// The tar stream goes straight into the gzip writer, so only the compressed
// bytes and one read buffer are held. The walk never trusts a name twice:
// each directory is opened relative to its parent's descriptor without
// following links, and each entry's metadata is taken from the descriptor
// that is archived.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/jobs/execute.hpp"
#include "agent/jobs/job_limits.hpp"
#include "agent/jobs/log_targets.hpp"
#include "agent/jobs/upload.hpp"
#include "compressor/compressor.hpp"
#include "platforms/linux/install/files.hpp"
#include "support/log.hpp"
#include "support/tar.hpp"

namespace agent::jobs::fetch_logs {

namespace {

using linux_survey::install::UniqueFd;
using support::BoxedError;
using support::IoError;

constexpr std::string_view TARGET = log_targets::kFetchLogs;
constexpr std::uint32_t GZIP_LEVEL = 6;
// 256 * 1024 = 262144 bytes, the most that one read of a log file asks for.
constexpr std::size_t READ_BUFFER_BYTES = 256u << 10;

std::unexpected<BoxedError> path_error(const std::filesystem::path& path, const IoError& error) {
    return std::unexpected(BoxedError::message(fmt::format("{}: {}", path.string(), error.display())));
}

// Inode numbers are unique only within one file system, so the device has to match too.
bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: mode
// 0100644 becomes 0644. The type travels in typeflag instead.
support::tar::HeaderFields fields_of(const struct stat& st, char typeflag) {
    support::tar::HeaderFields f;
    f.mode = st.st_mode & 07777;
    f.uid = st.st_uid;
    f.gid = st.st_gid;
    f.mtime = st.st_mtim.tv_sec;
    f.typeflag = typeflag;
    f.gnu_forms = true;
    // st_rdev has a meaning only for character ('3') and block ('4') devices; other entries keep
    // the default numbers.
    if (typeflag == '3' || typeflag == '4') {
        f.devmajor = major(st.st_rdev);
        f.devminor = minor(st.st_rdev);
    }
    return f;
}

// One archive being built: the tar writer feeds the gzip writer, whose
// sink holds the compressed bytes up to the cap.
class ArchiveBuilder {
public:
    // Both writers hold lambdas that capture this, so a builder must stay where it was constructed
    // and must not be copied or moved. Bytes go from tar_ through gzip_ into keep, and an error in
    // keep comes back along the same path.
    ArchiveBuilder(std::string_view id, std::uint64_t cap)
        : id_(id),
          cap_(cap),
          gzip_(GZIP_LEVEL, [this](std::string_view piece) { return keep(piece); }),
          tar_([this](std::string_view bytes) -> std::expected<void, BoxedError> {
              if (auto r = gzip_.write(bytes); !r) return std::unexpected(BoxedError(r.error()));
              return {};
          }),
          buffer_(READ_BUFFER_BYTES),
          euid_(::geteuid()) {}

    // Good for one call per builder: it finishes both writers and moves the result out.
    [[nodiscard]] std::expected<std::string, BoxedError> build(const std::filesystem::path& directory) {
        // c_str() would end at the first NUL, and open would then see a shorter, different path.
        if (support::holds_nul(directory.native())) return path_error(directory, IoError::nul_in_path());
        // The log directory itself may be a link: it is followed.
        UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return path_error(directory, IoError::last_os_error());
        struct stat st {};
        if (::fstat(dir.get(), &st) != 0) return path_error(directory, IoError::last_os_error());
        // With id "42" the top entry is "42/" and a file agent.log in it becomes "42/agent.log".
        const std::string name = id_ + "/";
        if (auto r = header_only(name, st, '5'); !r) return std::unexpected(r.error());
        if (auto r = walk(dir.get(), st, directory, name); !r) return std::unexpected(r.error());
        // The tar stream must be finished first, since its last bytes still pass through the gzip
        // writer. Only after gzip_.finish() is out_ a complete archive.
        if (auto r = tar_.finish(); !r) return std::unexpected(r.error());
        if (auto r = gzip_.finish(); !r) return std::unexpected(BoxedError(r.error()));
        return std::move(out_);
    }

private:
    std::expected<void, IoError> keep(std::string_view piece) {
        // Tested before appending, so out_ never grows past the cap. Reaching it exactly is
        // allowed: with a cap of 100 and 90 bytes held, a piece of 10 fits and one of 11 fails the
        // archive.
        if (out_.size() + piece.size() > cap_) {
            return std::unexpected(
                IoError::custom(support::IoErrorKind::Other, fmt::format("log archive larger than {} bytes", cap_)));
        }
        // Growing the string can throw; the exception becomes an error value here so that it does
        // not unwind through the gzip writer that called this.
        try {
            out_.append(piece);
        } catch (const std::bad_alloc&) {
            return std::unexpected(IoError::out_of_memory());
        } catch (const std::length_error&) {
            return std::unexpected(IoError::out_of_memory());
        }
        return {};
    }

    // For entries without data: the size is 0, so end() has no missing bytes to report and its
    // count is dropped.
    [[nodiscard]] std::expected<void, BoxedError> header_only(const std::string& name, const struct stat& st,
                                                              char typeflag) {
        if (auto r = tar_.begin(name, 0, fields_of(st, typeflag)); !r) return r;
        if (auto r = tar_.end(); !r) return std::unexpected(r.error());
        return {};
    }

    // The entries of the directory open at `dir_fd` (status `dir_st`, host
    // path `path`, archive name `name` ending in "/"), depth first.
    [[nodiscard]] std::expected<void, BoxedError> walk(int dir_fd, const struct stat& dir_st,
                                                       const std::filesystem::path& path, const std::string& name) {
        // ancestors_ is the stack of directories from the top down to this one, which
        // add_directory searches for loops. It is popped only on success, because an error
        // abandons the whole build.
        ancestors_.push_back(dir_st);
        auto entries = linux_survey::install::list_entries(dir_fd);
        if (!entries) return path_error(path, entries.error());
        for (const auto& entry : *entries) {
            // Files are reached through dir_fd and entry; path serves only for messages and name
            // only for the archive. An entry that is merely left out returns success, so the loop
            // goes on.
            if (auto r = add_entry(dir_fd, dir_st, path / entry, entry, name + entry); !r) return r;
        }
        ancestors_.pop_back();
        return {};
    }

    [[nodiscard]] std::expected<void, BoxedError> add_entry(int dir_fd, const struct stat& dir_st,
                                                            const std::filesystem::path& path,
                                                            const std::string& entry, const std::string& name) {
        // own describes the name itself, st what will be archived. They differ only when the name
        // is a link that is followed.
        struct stat own {};
        if (::fstatat(dir_fd, entry.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
            return path_error(path, IoError::last_os_error());
        }
        struct stat st = own;
        if (S_ISLNK(own.st_mode)) {
            // Someone else's link in a directory we read could point anywhere.
            if (own.st_uid != euid_ && own.st_uid != dir_st.st_uid) {
                support::log::warn(TARGET, "Not following link {} owned by uid {}", path.string(), own.st_uid);
                return {};
            }
            // Flag 0 follows the link. If its target is missing, the error ends the whole archive.
            if (::fstatat(dir_fd, entry.c_str(), &st, 0) != 0) return path_error(path, IoError::last_os_error());
            if (S_ISDIR(st.st_mode)) {
                support::log::warn(TARGET, "Not descending into linked directory {}", path.string());
                // The trailing slash and type '5' record an empty directory; walk is not called,
                // so a link cannot lead the archive out of the log tree or round in a circle.
                return header_only(name + "/", st, '5');
            }
        }
        // Linked directories have returned above, so own is the directory itself and serves as the
        // identity to check after opening.
        if (S_ISDIR(st.st_mode)) return add_directory(dir_fd, own, path, entry, name + "/");
        if (S_ISREG(st.st_mode)) return add_file(dir_fd, st, path, entry, name);
        if (S_ISFIFO(st.st_mode)) return header_only(name, st, '6');
        if (S_ISCHR(st.st_mode)) return header_only(name, st, '3');
        if (S_ISBLK(st.st_mode)) return header_only(name, st, '4');
        // Tar has no entry type for sockets. The error passes up through each walk and ends the
        // archive.
        return std::unexpected(BoxedError::message(fmt::format("{}: cannot archive a socket", path.string())));
    }

    [[nodiscard]] std::expected<void, BoxedError> add_directory(int dir_fd, const struct stat& seen,
                                                                const std::filesystem::path& path,
                                                                const std::string& entry, const std::string& name) {
        // O_NOFOLLOW makes the open fail if the name has become a link since it was examined, so
        // such a link is not followed.
        UniqueFd sub(::openat(dir_fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) return path_error(path, IoError::last_os_error());
        struct stat st {};
        if (::fstat(sub.get(), &st) != 0) return path_error(path, IoError::last_os_error());
        // fstat describes the directory really opened. If it is not the one add_entry saw, it is
        // left out and the archive continues.
        if (!same_inode(st, seen)) return replaced(path);
        // A directory mounted below itself would never end either.
        const bool repeated = std::any_of(ancestors_.begin(), ancestors_.end(),
                                          [&](const struct stat& a) { return same_inode(a, st); });
        if (repeated) {
            support::log::warn(TARGET, "Not descending into linked directory {}", path.string());
            return header_only(name, st, '5');
        }
        // The header goes before the contents, so extraction meets the directory before its files.
        // The descriptor stays open during the recursion, one for each level.
        if (auto r = header_only(name, st, '5'); !r) return r;
        return walk(sub.get(), st, path, name);
    }

    // A regular file (or a link to one, `seen` its target): exactly the size
    // fstat gave at the open.
    [[nodiscard]] std::expected<void, BoxedError> add_file(int dir_fd, const struct stat& seen,
                                                           const std::filesystem::path& path,
                                                           const std::string& entry, const std::string& name) {
        auto file = support::open_host_file_at(dir_fd, entry);
        if (!file) return path_error(path, file.error());
        const struct stat& st = file->status();
        // Compares the opened file with the one examined by name, so a file swapped in between is
        // not archived.
        if (!same_inode(st, seen)) return replaced(path);
        // The header states the size before any data follows, so it is fixed here. A log of 1000
        // bytes that grows to 1500 during the read is archived with its first 1000.
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (auto r = tar_.begin(name, size, fields_of(st, '0')); !r) return r;
        while (tar_.remaining() != 0) {
            // Never asks for more than the header still promises: 600000 bytes are read as at most
            // 262144, 262144 and 75712. Short reads are fine, since the remainder is taken anew
            // each round.
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(tar_.remaining(), buffer_.size()));
            auto got = file->read_some(std::span<char>(buffer_.data(), want));
            if (!got) return path_error(path, got.error());
            // End of file before the promised size means the file shrank; without the break the
            // loop would never end.
            if (*got == 0) break;
            if (auto r = tar_.write_data(std::string_view(buffer_.data(), *got)); !r) return r;
        }
        // Gives the number of promised bytes that never came: 1000 announced and 700 read leaves
        // 300. The entry must still fill its stated size, or a reader would look for the next
        // header in the wrong place.
        auto missing = tar_.end();
        if (!missing) return std::unexpected(missing.error());
        if (*missing != 0) {
            support::log::warn(TARGET, "{}: file shrank by {} bytes; padding with zeros", path.string(), *missing);
        }
        return {};
    }

    // The name stood for another file between the look and the open: what it
    // names now was never checked, so it stays out.
    std::expected<void, BoxedError> replaced(const std::filesystem::path& path) {
        support::log::warn(TARGET, "Leaving out {}: it was replaced while the archive was built", path.string());
        // Success, so that one replaced entry does not cost the rest of the archive.
        return {};
    }

    std::string id_;
    std::uint64_t cap_;
    // Declared before the writers and so constructed before them and destroyed after them, because
    // the gzip sink appends to it.
    std::string out_;
    compressor::GzipWriter gzip_;
    support::tar::TarWriter tar_;
    // One buffer shared by all files; they are read one after another, so it is never in use
    // twice.
    std::vector<char> buffer_;
    uid_t euid_;
    std::vector<struct stat> ancestors_;
};

}  // namespace

std::expected<std::string, BoxedError> archive(const std::filesystem::path& directory, std::string_view id,
                                               std::uint64_t cap) {
    // Allocations outside keep, such as the read buffer or the entry names, can throw as well.
    // Here they become an ordinary error, which run can report to the server.
    try {
        ArchiveBuilder builder(id, cap);
        return builder.build(directory);
    } catch (const std::bad_alloc&) {
        return std::unexpected(BoxedError(IoError::out_of_memory()));
    } catch (const std::length_error&) {
        return std::unexpected(BoxedError(IoError::out_of_memory()));
    }
}

// Takes the client lock itself, so it is called only after the caller's own locked scope has
// ended.
void fail_job(std::string_view id, flow::SharedApi& api) {
    std::lock_guard lock(api.mutex);
    if (auto reply = api.client.fail_job(id); !reply) {
        support::log::error(TARGET, "Could not fail API job: {}", reply.error().display());
    }
}

void run(const FetchLogsJob& job, const config::AgentConfig& config, flow::SharedApi& api) {
    support::log::info(TARGET, "Uploading logs to server");
    // Built before the lock is taken, so reading and compressing the logs does not hold up other
    // users of the client.
    auto bytes = archive(config.log_directory(), job.id, job_bytes_cap());
    if (!bytes) {
        support::log::error(TARGET, "Unable to archive log files: {}", bytes.error().display());
        fail_job(job.id, api);
        return;
    }
    const api::CallerHeaders headers{{"filetype", "log"}, {"authenticator", job.id}};
    std::expected<api::Reply, BoxedError> uploaded;
    {
        std::lock_guard lock(api.mutex);
        uploaded = api.client.upload_via_upload_urls(*bytes, headers, true);
    }
    if (!uploaded) {
        support::log::error(TARGET, "Unable to upload log archive: {}", uploaded.error().display());
        fail_job(job.id, api);
        return;
    }
    warn_upload_notice(TARGET, "log archive", *uploaded);
    support::log::info(TARGET, "Uploaded log archive");
}

}  // namespace agent::jobs::fetch_logs
