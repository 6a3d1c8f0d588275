#pragma once
// The `survey` sub-command: one survey without a server, its findings written
// into a tar archive. The survey keeps its temporary rows in a database of its
// own under TMPDIR, checks the archive's path before any work, and on SIGINT,
// SIGTERM or SIGHUP removes what it made and dies by that signal.
#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent/config/agent_config.hpp"
#include "agent/db/database.hpp"
#include "agent_types/db/pool.hpp"
#include "support/error.hpp"

namespace agent::survey {

// The archive's name when the survey options give none (in the working
// directory).
inline constexpr const char* DEFAULT_ARCHIVE = "HostSurvey.tar";

// The archive's file, checked and opened before the survey starts. A path
// that exists must be a regular file with one link (a link, FIFO, socket,
// device or directory is refused without being opened); a missing one is
// created with mode 0600. The file keeps its bytes until `begin_writing`.
class ArchiveFile {
public:
    [[nodiscard]] static std::expected<ArchiveFile, support::BoxedError> open(const std::filesystem::path& path);

    ArchiveFile(ArchiveFile&& other) noexcept;
    ArchiveFile& operator=(ArchiveFile&&) = delete;
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;
    ~ArchiveFile();

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // Whether this run made the file.
    bool created() const { return created_; }
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }

    // Empties the file; the archive's bytes follow.
    [[nodiscard]] std::expected<void, support::BoxedError> begin_writing();
    // "Cannot write survey archive {path}: {reason}".
    support::BoxedError failure(const std::string& reason) const;

private:
    ArchiveFile(int fd, std::filesystem::path path, bool created, dev_t device, ino_t inode)
        : fd_(fd), path_(std::move(path)), created_(created), device_(device), inode_(inode) {}

    int fd_ = -1;
    std::filesystem::path path_;
    bool created_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Removes `path` when it is still the file `device`/`inode` names (a file
// put in its place meanwhile stays).
void remove_if_same_file(const std::filesystem::path& path, dev_t device, ino_t inode);

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_base();

// A fresh directory (mode 0700) under `base`, removed with its contents on
// destruction.
class PrivateDirectory {
public:
    [[nodiscard]] static std::expected<PrivateDirectory, support::IoError> create(const std::filesystem::path& base);

    PrivateDirectory(PrivateDirectory&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    PrivateDirectory& operator=(PrivateDirectory&&) = delete;
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;
    ~PrivateDirectory();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit PrivateDirectory(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// The survey's own database in a private directory. The database closes
// before its directory goes.
struct PrivateDatabase {
    PrivateDirectory directory;
    db::Database database;
};

// Makes a private directory under `base` and creates and migrates a database
// in it. Failure: "Cannot create the survey's private database: {}", with no
// directory left. `pool` is the pool's settings (tests inject failures).
[[nodiscard]] std::expected<PrivateDatabase, support::BoxedError> open_private_database(
    const std::filesystem::path& base, agent_types::db::PoolSettings pool = {});

// What a caught signal removes: the private directory, and the archive when
// this run created it. Shared between the survey and the signal thread.
class Leftovers {
public:
    void set_directory(std::filesystem::path path);
    void set_created_archive(const std::filesystem::path& path, dev_t device, ino_t inode);
    // The archive is finished: a signal now leaves it.
    void keep_archive();
    // Removes what is registered.
    void remove();

private:
    std::mutex mutex_;
    std::optional<std::filesystem::path> directory_;
    struct Archive {
        std::filesystem::path path;
        dev_t device;
        ino_t inode;
    };
    std::optional<Archive> archive_;
};

// The survey's hold on SIGINT, SIGTERM and SIGHUP. `take_over` blocks, in the
// calling thread and so in every thread started after it, each of them that
// is not ignored now (an ignored one stays ignored). `watch` starts the thread
// that waits for them: on one it writes "Survey interrupted" to standard
// error, runs `cleanup`, and ends the process by that signal with its default
// action. Destruction stops the thread and unblocks the signals in the
// calling thread (a signal that came meanwhile then takes effect).
class SignalTakeover {
public:
    static std::unique_ptr<SignalTakeover> take_over();
    ~SignalTakeover();
    SignalTakeover(const SignalTakeover&) = delete;
    SignalTakeover& operator=(const SignalTakeover&) = delete;

    const std::vector<int>& taken() const { return taken_; }
    void watch(std::function<void()> cleanup);

private:
    SignalTakeover() = default;
    void wait_loop();

    std::vector<int> taken_;
    std::function<void()> cleanup_;
    std::atomic<bool> stopping_{false};
    std::thread waiter_;
};

// The stand-alone survey, start to finish. Its failures are the caller's to
// print; a caught signal ends the process from within.
[[nodiscard]] std::expected<void, support::BoxedError> run_standalone_survey(const config::AgentConfig& config);

}  // namespace agent::survey
