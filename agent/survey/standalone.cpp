/*
 * Runs a whole survey on its own and writes the result to an archive file. The output file is
 * opened first, then a private database is made in a temporary directory, and only then do the
 * inspections run and the archive get filled. A signal thread shares a record of what has to be
 * removed with the survey, so an interrupt clears the directory and an unfinished new archive.
 * Signals must be blocked before other threads start, because threads inherit the mask. If
 * extension threads may still run at the end, the process exits at once instead of returning.
 */
#include "agent/survey/standalone.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agent/startup.hpp"
#include "agent/survey/context.hpp"
#include "agent/survey/driver.hpp"
#include "agent/survey/standalone_archive.hpp"
#include "agent_types/db/client.hpp"
#include "agent_types/survey/results_stream.hpp"
#include "support/fatal.hpp"
#include "support/host.hpp"
#include "support/io_error.hpp"
#include "support/log.hpp"

namespace agent::survey {

namespace fs = std::filesystem;
using support::BoxedError;
using support::IoError;

namespace {

constexpr std::string_view NOT_ONE_REGULAR_FILE = "not a regular file with one link";

// A second hard link would mean that emptying this file also empties it under another name. A
// count of 0, for a file deleted while open, is refused as well.
bool one_regular_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

}  // namespace

// ---------------------------------------------------------------------------
// The archive's file.

std::expected<ArchiveFile, BoxedError> ArchiveFile::open(const fs::path& path) {
    auto refuse = [&](std::string_view reason) {
        return std::unexpected(BoxedError::message(fmt::format("Cannot write survey archive {}: {}", path.native(), reason)));
    };
    auto seen = support::lstat_path(path);
    // Only a missing file leads to creation. Another error, such as a directory that may not be
    // searched, ends here.
    if (!seen && seen.error().raw_os_error() != ENOENT) return refuse(seen.error().display());

    if (!seen) {
        // O_EXCL makes this fail if something, even a symbolic link, took the name after the look
        // above.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd < 0) return refuse(IoError::last_os_error().display());
        struct stat st {};
        // The mode is 0600 whatever the umask took away.
        if (::fchmod(fd, 0600) != 0 || ::fstat(fd, &st) != 0) {
            // The error is taken before `close` and `unlink`, which can overwrite errno.
            const auto error = IoError::last_os_error();
            ::close(fd);
            ::unlink(path.c_str());
            return refuse(error.display());
        }
        return ArchiveFile(fd, path, true, st.st_dev, st.st_ino);
    }

    // Anything but a plain file is never opened: a FIFO blocks, and opening a
    // device can act on it.
    if (!one_regular_file(*seen)) return refuse(NOT_ONE_REGULAR_FILE);
    // There is no O_TRUNC, so the old content survives until `begin_writing`. O_NONBLOCK keeps the
    // open from hanging on a FIFO put there since the first look.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return refuse(IoError::last_os_error().display());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // The file was there before, so a failure closes it but does not unlink it.
        const auto error = IoError::last_os_error();
        ::close(fd);
        return refuse(error.display());
    }
    // Replaced between the two looks.
    if (!one_regular_file(st) || st.st_dev != seen->st_dev || st.st_ino != seen->st_ino) {
        ::close(fd);
        return refuse(NOT_ONE_REGULAR_FILE);
    }
    return ArchiveFile(fd, path, false, st.st_dev, st.st_ino);
}

// The source is left with -1, so its destructor does not close the descriptor a second time.
ArchiveFile::ArchiveFile(ArchiveFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      created_(other.created_),
      device_(other.device_),
      inode_(other.inode_) {}

ArchiveFile::~ArchiveFile() {
    if (fd_ >= 0) ::close(fd_);
}

BoxedError ArchiveFile::failure(const std::string& reason) const {
    return BoxedError::message(fmt::format("Cannot write survey archive {}: {}", path_.native(), reason));
}

// Empties the file and goes back to its start. Until this call an existing archive keeps its old
// content, so a survey that fails earlier does not cost the user the previous one.
std::expected<void, BoxedError> ArchiveFile::begin_writing() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0)
        return std::unexpected(failure(IoError::last_os_error().display()));
    return {};
}

// Compares device and inode first, so a file found to have replaced ours under the same name is
// left alone.
void remove_if_same_file(const fs::path& path, dev_t device, ino_t inode) {
    auto st = support::lstat_path(path);
    if (st && st->st_dev == device && st->st_ino == inode) ::unlink(path.c_str());
}

// ---------------------------------------------------------------------------
// The private database.

fs::path temp_base() {
    const char* tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the directory would be made relative to the
    // working directory.
    if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
    return "/tmp";
}

std::expected<PrivateDirectory, IoError> PrivateDirectory::create(const fs::path& base) {
    // `mkdtemp` writes the chosen name over the six X's in place, so this has to be a string of
    // our own.
    std::string pattern = (base / "zorv-survey-XXXXXX").native();
    // A C call would stop at the NUL and create a directory under a shortened name.
    if (support::holds_nul(pattern)) return std::unexpected(IoError::nul_in_path());
    // mkdtemp makes it with mode 0700.
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(IoError::last_os_error());
    return PrivateDirectory(fs::path(pattern));
}

PrivateDirectory::~PrivateDirectory() {
    // An empty path owns nothing, and there is nothing to remove.
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::expected<PrivateDatabase, BoxedError> open_private_database(const fs::path& base,
                                                                 agent_types::db::PoolSettings pool) {
    auto refuse = [](const std::string& reason) {
        return std::unexpected(BoxedError::message("Cannot create the survey's private database: " + reason));
    };
    auto directory = PrivateDirectory::create(base);
    if (!directory) return refuse(directory.error().display());
    db::DatabaseOptions options;
    options.database_path = directory->path() / "survey.db";
    options.log_directory = directory->path();
    options.pool = std::move(pool);
    // Declared after `directory`, so on an early return the database is destroyed before the
    // directory it lives in is removed.
    auto database = db::open_database(std::move(options));
    // The directory goes with `directory` on these paths.
    if (!database) return refuse(database.error().display());
    // The opener only logs a migration that failed (a full disk, say): the
    // survey's own tables show whether the store can be used.
    if (auto usable = agent_types::db::client::create_temp_tables(database->handle()); !usable)
        return refuse(usable.error().display());
    return PrivateDatabase{std::move(*directory), std::move(*database)};
}

// ---------------------------------------------------------------------------
// Signals.

void Leftovers::set_directory(fs::path path) {
    // The survey sets these fields while the signal thread may be in `remove`, so the lock guards
    // each access.
    std::lock_guard lock(mutex_);
    directory_ = std::move(path);
}

void Leftovers::set_created_archive(const fs::path& path, dev_t device, ino_t inode) {
    std::lock_guard lock(mutex_);
    archive_ = Archive{path, device, inode};
}

void Leftovers::keep_archive() {
    std::lock_guard lock(mutex_);
    // From here on an interrupt removes the private directory but leaves the archive.
    archive_.reset();
}

void Leftovers::remove() {
    std::lock_guard lock(mutex_);
    if (directory_) {
        std::error_code ignored;
        fs::remove_all(*directory_, ignored);
    }
    if (archive_) remove_if_same_file(archive_->path, archive_->device, archive_->inode);
}

std::unique_ptr<SignalTakeover> SignalTakeover::take_over() {
    // Nothing reads the signals yet. One that arrives before `watch` stays pending and is picked
    // up by the waiter's first wait.
    std::unique_ptr<SignalTakeover> takeover(new SignalTakeover());
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        // Ignored at start (SIGHUP under nohup): it stays so.
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&set, sig);
        // Records just the signals blocked here; the waiter waits for these and the destructor
        // unblocks these.
        takeover->taken_.push_back(sig);
    }
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return takeover;
}

void SignalTakeover::watch(std::function<void()> cleanup) {
    // With nothing taken over there is nothing to wait for, and a second call keeps the first
    // cleanup and thread.
    if (taken_.empty() || waiter_.joinable()) return;
    cleanup_ = std::move(cleanup);
    waiter_ = std::thread([this] { wait_loop(); });
}

void SignalTakeover::wait_loop() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : taken_) sigaddset(&set, sig);
    // A short wait, so that the end of the survey need not wake this thread.
    const struct timespec slice {0, 100'000'000};
    while (true) {
        const int sig = ::sigtimedwait(&set, nullptr, &slice);
        // Covers the timeout and an interrupted wait alike. The slice is 100,000,000 ns, or 0.1 s,
        // which is about how long the destructor may wait for this thread.
        if (sig < 0) {
            if (stopping_.load()) return;
            continue;
        }
        (void)support::write_all(STDERR_FILENO, "Survey interrupted\n");
        if (cleanup_) cleanup_();
        // Death by the signal itself, so the caller (a shell loop, say) sees it.
        struct sigaction fallback {};
        // The default action is restored and only this signal unblocked, in this thread, so that
        // `raise` ends the process by it.
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(sig, &fallback, nullptr);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
        // Reached only if the raised signal did not end the process. The status follows the
        // shell's convention: SIGINT, 2, gives 130.
        std::_Exit(128 + sig);
    }
}

SignalTakeover::~SignalTakeover() {
    // The flag must be set before the join, or the waiter would never leave its loop. Unblocking
    // comes last, so a signal still pending then takes its usual effect.
    stopping_.store(true);
    if (waiter_.joinable()) waiter_.join();
    sigset_t set;
    sigemptyset(&set);
    for (int sig : taken_) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// ---------------------------------------------------------------------------
// The survey.

namespace {

constexpr std::string_view SURVEY_TARGET = "agent::survey";

struct SurveyEnding {
    std::expected<void, BoxedError> result;
    // An extension run that went over its time is left running.
    bool threads_may_live = false;
};

// The order of the locals matters, as they are destroyed in reverse: the database and its
// directory go first, then the archive is closed, then the signal thread is joined, and
// `leftovers`, which that thread uses, goes last.
SurveyEnding survey_into_archive(const config::AgentConfig& config) {
    // What a caught signal removes; it outlives the signal thread.
    Leftovers leftovers;
    // Before any thread starts, so every thread of the survey has them blocked.
    const auto signals = SignalTakeover::take_over();

    const auto& options = config.options.survey;
    const fs::path output = options && options->output_file ? *options->output_file : fs::path(DEFAULT_ARCHIVE);
    // Opened before any inspection, so an unusable output path is reported at once.
    auto archive = ArchiveFile::open(output);
    if (!archive) return {std::unexpected(std::move(archive.error()))};
    if (archive->created()) leftovers.set_created_archive(archive->path(), archive->device(), archive->inode());
    // A survey that fails leaves no archive it made.
    auto discard_archive = [&] {
        // An archive that existed before the survey is never deleted.
        if (archive->created()) remove_if_same_file(archive->path(), archive->device(), archive->inode());
    };

    auto store = open_private_database(temp_base());
    if (!store) {
        discard_archive();
        return {std::unexpected(std::move(store.error()))};
    }
    // Both leftovers are recorded before the watch begins, so even a signal already pending finds
    // them.
    leftovers.set_directory(store->directory.path());
    signals->watch([&leftovers] { leftovers.remove(); });

    SurveyContext context(config.clone(), store->database.handle(), std::nullopt, support::HostRoot::real(),
                          ProgressSink::standard_error());
    SurveyEnding ending;
    auto surveyed = run_inspections(context);
    // Read before the result is checked, because the failure path has to report live threads too.
    ending.threads_may_live = context.extensions && !context.extensions->empty();
    if (!surveyed) {
        discard_archive();
        ending.result = std::unexpected(std::move(surveyed.error()));
        return ending;
    }

    support::log::debug(SURVEY_TARGET, "Saving output files");
    agent_types::survey::results::SurveyResults results(context.survey, *context.db);
    context.progress.line("Writing " + output.native());
    auto written = write_survey_archive(*archive, results, context.survey);
    // What was written stays, and so do the temp tables.
    if (!written) {
        ending.result = std::unexpected(std::move(written.error()));
        return ending;
    }
    results.remove_temp_tables();
    // The archive is complete, so a signal during the last steps must no longer remove it.
    leftovers.keep_archive();
    context.progress.line(fmt::format("Wrote {} ({} members, {} bytes)", output.native(), written->members,
                                      written->bytes));
    support::log::info(SURVEY_TARGET, "Survey archive written to {}", output.native());
    return ending;
}

}  // namespace

std::expected<void, BoxedError> run_standalone_survey(const config::AgentConfig& config) {
    // When this returns, the survey's locals are destroyed, so the quick exit below does not skip
    // the cleanup of the private directory.
    auto ending = survey_into_archive(config);
    // A thread left running would race a normal exit's destructors.
    if (ending.threads_may_live) {
        // The caller never gets this error, so it is printed here before the exit with status 1.
        if (!ending.result) print_failure(ending.result.error());
        support::quick_exit(ending.result ? 0 : 1);
    }
    return std::move(ending.result);
}

}  // namespace agent::survey
