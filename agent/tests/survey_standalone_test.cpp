// The stand-alone survey's own pieces: the archive's path, its private
// database, and its hold on SIGINT, SIGTERM and SIGHUP.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/survey/standalone.hpp"
#include "agent/survey/standalone_archive.hpp"
#include "agent_types/db/client.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "compressor/compressor.hpp"
#include "db_test_util.hpp"
#include "support/base64.hpp"
#include "support/log.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/tar_members.hpp"
#include "support/testing/test_support.hpp"

namespace survey_standalone_test {

namespace fs = std::filesystem;
using agent::survey::ArchiveFile;
using agent::survey::Leftovers;
using agent::survey::open_private_database;
using agent::survey::SignalTakeover;
using support::testing::IsErrWith;
using support::testing::IsOk;
using support::testing::slurp;
using support::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tail of the error for a path where something exists but is the wrong kind. The cases differ in
// file type or link count, yet share this one text.
constexpr const char* NOT_ONE_FILE = "not a regular file with one link";

// Lists one level only, in the unspecified order of directory_iterator. A caller that compares
// against a fixed ordered list has to sort first, as run_signal_case does.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
}

// An inotify watch for IN_OPEN on one path (the path itself, not a link).
class OpenWatch {
public:
    // IN_NONBLOCK lets opened() empty the queue and return at once; a blocking descriptor would
    // hang the test when no open had happened.
    explicit OpenWatch(const fs::path& path) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_DONT_FOLLOW);
    }
    ~OpenWatch() { ::close(fd_); }
    // Whether an IN_OPEN came since the last call.
    bool opened() {
        bool seen = false;
        // The kernel writes inotify_event records straight into this buffer and they are read in
        // place, so it needs the alignment of that struct.
        alignas(struct inotify_event) char buf[4096];
        // One read can return several events, and more may still be queued, so reading goes on
        // until it yields nothing. That also clears the queue, which is what makes the next call
        // report only newer opens.
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<struct inotify_event*>(p);
                if (ev->mask & IN_OPEN) seen = true;
                // A record is the fixed header plus ev->len bytes of name. The name is present
                // when a watched directory reports one of its entries, so stepping by the header
                // size alone would land inside it.
                p += sizeof(struct inotify_event) + ev->len;
            }
        }
        return seen;
    }

private:
    int fd_ = -1;
};

// ---------------------------------------------------------------------------
// The archive's path.

struct RefusedPath {
    std::string name;
    // Lays out the case in `dir`; returns the archive path, or nothing when
    // the case cannot be made here (the reason in `skip`).
    std::function<std::optional<fs::path>(const fs::path& dir, std::string& skip)> make;
    // The path watched for opens and checked unchanged (absent: none).
    std::optional<std::string> watched;
    // What follows "Cannot write survey archive <path>: " in the expected error.
    std::string reason;
};

// The cases are recipes, not ready paths: each runs in a temporary directory of its own, so
// several can use the name HostSurvey.tar without clashing.
std::vector<RefusedPath> refused_paths() {
    // The lambdas below capture this helper by value because they run after refused_paths() has
    // returned.
    auto file = [](const fs::path& p, const std::string& text) {
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    };
    return {
        {"a link to a sentinel",
         [file](const fs::path& d, std::string&) -> std::optional<fs::path> {
             // The link's target is what gets watched, so following the link would show up as an
             // open of the sentinel or as changed text.
             file(d / "sentinel", "sentinel text");
             fs::create_symlink(d / "sentinel", d / "HostSurvey.tar");
             return d / "HostSurvey.tar";
         },
         "sentinel", NOT_ONE_FILE},
        {"a dangling link (its target is not created)",
         [](const fs::path& d, std::string&) -> std::optional<fs::path> {
             // The target is never made. Following the link with a creating open would add
             // "target" to the directory, which the comparison of names detects; with no target
             // there is nothing to watch.
             fs::create_symlink(d / "target", d / "HostSurvey.tar");
             return d / "HostSurvey.tar";
         },
         std::nullopt, NOT_ONE_FILE},
        {"a FIFO",
         [](const fs::path& d, std::string&) -> std::optional<fs::path> {
             ::mkfifo((d / "fifo").c_str(), 0644);
             // Opening a FIFO can block until the other end is opened, so a check made only after
             // opening could hang here.
             return d / "fifo";
         },
         "fifo", NOT_ONE_FILE},
        {"a directory",
         [](const fs::path& d, std::string&) -> std::optional<fs::path> {
             fs::create_directory(d / "folder");
             return d / "folder";
         },
         "folder", NOT_ONE_FILE},
        {"a file with two links",
         [file](const fs::path& d, std::string&) -> std::optional<fs::path> {
             file(d / "twice", "kept");
             // The second name raises the link count to 2, so the path is refused although it is a
             // regular file.
             fs::create_hard_link(d / "twice", d / "other");
             return d / "twice";
         },
         "twice", NOT_ONE_FILE},
        {"a character device (the null device's numbers)",
         [](const fs::path& d, std::string& skip) -> std::optional<fs::path> {
             // Creating a device node normally needs privilege, so a failure skips this case and
             // lets the others run.
             if (::mknod((d / "device").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
                 skip = "mknod needs CAP_MKNOD";
                 return std::nullopt;
             }
             return d / "device";
         },
         "device", NOT_ONE_FILE},
        {"a missing folder",
         [](const fs::path& d, std::string&) -> std::optional<fs::path> { return d / "missing" / "HostSurvey.tar"; },
         std::nullopt, "No such file or directory (os error 2)"},
    };
}

// For each case the order matters: build it, record names and text, start the watch, attempt the
// open, then compare. Building the case or reading its text after the watch began would itself
// count as an open.
TEST(SurveyArchiveFile, RefusesEverythingButOneRegularFileWithoutOpeningIt) {
    for (const auto& c : refused_paths()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string skip;
        auto path = c.make(dir.path(), skip);
        if (!path) {
            std::cerr << "case skipped: " << c.name << ": " << skip << "\n";
            continue;
        }
        const auto before = names_in(dir.path());
        std::optional<OpenWatch> watch;
        std::string text_before;
        if (c.watched) {
            // Only a regular file is read. Reading the FIFO would wait for a writer, and the
            // folder has no text.
            if (fs::is_regular_file(dir / *c.watched)) text_before = slurp(dir / *c.watched);
            watch.emplace(dir / *c.watched);
        }

        auto opened = ArchiveFile::open(*path);
        EXPECT_THAT(opened, IsErrWith("Cannot write survey archive " + path->native() + ": " + c.reason));
        // An archive that did open has no error to examine, so the remaining checks are passed
        // over once the expectation above has failed.
        if (opened) continue;
        // The debug form is the same message in double quotes.
        EXPECT_EQ(opened.error().debug(), "\"Cannot write survey archive " + path->native() + ": " + c.reason + "\"");
        EXPECT_EQ(names_in(dir.path()), before) << "something was created";
        if (!watch) continue;
        // This has to come before the text is read again below, since that read opens the watched
        // path too.
        EXPECT_FALSE(watch->opened()) << "the refused path was opened";
        if (!text_before.empty()) {
            EXPECT_EQ(slurp(dir / *c.watched), text_before);
        }
        // The watch does see an open: the silence above means something.
        const int fd = ::open((dir / *c.watched).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        // O_NONBLOCK lets the FIFO open for reading with no writer present. An open that fails
        // here, as a device node does on a nodev mount, says nothing about the watch, so the check
        // is left out.
        if (fd >= 0) {
            ::close(fd);
            EXPECT_TRUE(watch->opened()) << "the watch missed an open";
        }
    }
}

TEST(SurveyArchiveFile, AMissingPathIsCreatedWithMode0600WhateverTheUmask) {
    TempDir dir;
    // This mask strips owner write as well as all group and other bits: 0600 & ~0277 is 0400. A
    // file created with mode 0600 alone would therefore fail the check below. The mask is
    // process-wide, so it is put back before any assertion can leave the test.
    const mode_t old_mask = ::umask(0277);
    auto opened = ArchiveFile::open(dir / "HostSurvey.tar");
    ::umask(old_mask);
    ASSERT_THAT(opened, IsOk());
    EXPECT_TRUE(opened->created());
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "HostSurvey.tar").c_str(), &st), 0);
    // Masking with 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a
    // stray special bit would fail too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The inode the object reports is that of the file now at the path. Removal later relies on
    // this identity.
    EXPECT_EQ(st.st_ino, opened->inode());
    ASSERT_THAT(opened->begin_writing(), IsOk());
    ASSERT_EQ(::write(opened->fd(), "tar", 3), 3);
    EXPECT_EQ(slurp(dir / "HostSurvey.tar"), "tar");
}

TEST(SurveyArchiveFile, AnExistingFileKeepsItsBytesUntilWritingBegins) {
    TempDir dir;
    // The old text is longer than the new, so leftover bytes would be visible, and 0640 differs
    // from the 0600 given to new files, so a changed mode would be visible as well.
    const auto path = dir.write("HostSurvey.tar", "an older archive, longer than the new one", 0640);
    auto opened = ArchiveFile::open(path);
    ASSERT_THAT(opened, IsOk());
    EXPECT_FALSE(opened->created());
    EXPECT_EQ(slurp(path), "an older archive, longer than the new one");
    ASSERT_THAT(opened->begin_writing(), IsOk());
    // Emptying the file is the job of begin_writing(), not of open(). A run that fails between the
    // two leaves the older archive whole.
    EXPECT_EQ(slurp(path), "");
    ASSERT_EQ(::write(opened->fd(), "new", 3), 3);
    EXPECT_EQ(slurp(path), "new");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "an existing file keeps its mode";
}

TEST(SurveyArchiveFile, RemovalTakesOnlyTheSameFile) {
    TempDir dir;
    auto opened = ArchiveFile::open(dir / "HostSurvey.tar");
    ASSERT_THAT(opened, IsOk());
    // Device and inode together identify a file whatever its name, so they still describe the
    // original after the rename below.
    const auto device = opened->device(), inode = opened->inode();
    // Another file put in its place stays.
    fs::rename(dir / "HostSurvey.tar", dir / "moved");
    // The original still exists under "moved" and holds its inode, so this new file must get a
    // different one. Had the original been deleted, the number could have been reused.
    dir.write("HostSurvey.tar", "someone else's");
    agent::survey::remove_if_same_file(dir / "HostSurvey.tar", device, inode);
    EXPECT_EQ(slurp(dir / "HostSurvey.tar"), "someone else's");
    // The same identity under another name is removed, which shows that the refusal above came
    // from the inode and not from the call doing nothing.
    agent::survey::remove_if_same_file(dir / "moved", device, inode);
    EXPECT_FALSE(fs::exists(dir / "moved"));
}

// ---------------------------------------------------------------------------
// The private database.

// Sets or unsets TMPDIR for its lifetime.
class TmpdirSetting {
public:
    explicit TmpdirSetting(const char* value) {
        // The value is copied before the environment changes, because setenv and unsetenv may
        // invalidate the pointer from getenv.
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        if (value) ::setenv("TMPDIR", value, 1);
        else ::unsetenv("TMPDIR");
    }
    ~TmpdirSetting() {
        if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

private:
    // Absent means TMPDIR was not set, which is kept apart from set but empty; the destructor
    // restores each as it was.
    std::optional<std::string> old_;
};

TEST(SurveyPrivateDatabase, TheBaseIsTmpdirElseTmp) {
    struct Case {
        const char* tmpdir;
        fs::path base;
    };
    // An empty TMPDIR counts as unset: both of the first two cases give /tmp.
    for (const auto& c : {Case{nullptr, "/tmp"}, Case{"", "/tmp"}, Case{"/var/scratch", "/var/scratch"}}) {
        SCOPED_TRACE(c.tmpdir ? c.tmpdir : "(unset)");
        // Lives for one pass of the loop, so each case starts from the caller's own environment.
        TmpdirSetting setting(c.tmpdir);
        EXPECT_EQ(agent::survey::temp_base(), c.base);
    }
}

TEST(SurveyPrivateDatabase, OpensInAPrivateDirectoryThatGoesWithIt) {
    TempDir base;
    {
        // The store lives only inside this inner block. Its end must remove the directory before
        // the base is listed for the last time.
        auto store = open_private_database(base.path());
        ASSERT_THAT(store, IsOk());
        const fs::path dir = store->directory.path();
        // The directory is a direct child of the base, so listing the base alone is enough to find
        // anything left behind.
        EXPECT_EQ(dir.parent_path(), base.path());
        struct stat st {};
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_THAT(names_in(dir), ::testing::Contains("survey.db"));
        // The store is usable: a handle takes a connection.
        EXPECT_THAT(store->database.handle().pool->get(), IsOk());
    }
    EXPECT_THAT(names_in(base.path()), IsEmpty());
}

TEST(SurveyPrivateDatabase, AFailureNamesThePrivateDatabaseAndLeavesNoDirectory) {
    TempDir scratch;
    const auto regular = scratch.write("a-file", "x");
    fs::create_directory(scratch / "empty");
    struct Case {
        std::string name;
        fs::path base;
        // True swaps in an opener that always fails. The base is then a good directory, so the
        // failure comes from opening the database and not from the location.
        bool failing_opener = false;
        std::string reason;  // the tail of the text
    };
    const std::vector<Case> cases = {
        {"TMPDIR a regular file", regular, false, "Not a directory (os error 20)"},
        {"TMPDIR a missing directory", scratch / "missing", false, "No such file or directory (os error 2)"},
        {"the opener fails in the directory", scratch / "empty", true, "refused by the test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built afresh for each case, since it is moved into the call below and must not carry the
        // failing opener into another case.
        agent_types::db::PoolSettings pool;
        if (c.failing_opener) {
            pool.connection_timeout = std::chrono::milliseconds(300);
            pool.open = [](const fs::path&) -> std::expected<agent_types::db::Connection, agent_types::db::SqliteError> {
                return std::unexpected(agent_types::db::SqliteError(14, "refused by the test"));
            };
        }
        auto store = open_private_database(c.base, std::move(pool));
        ASSERT_FALSE(store.has_value());
        EXPECT_THAT(store.error().display(), ::testing::StartsWith("Cannot create the survey's private database: "));
        EXPECT_THAT(store.error().display(), ::testing::HasSubstr(c.reason));
        // The scratch directory must hold exactly what the test put there: a missing base is not
        // created, and a regular file used as base is left in place.
        EXPECT_THAT(names_in(scratch.path()), ::testing::UnorderedElementsAre("a-file", "empty"));
        // In the failing opener's case this is the base itself, so a private directory not cleared
        // away after the failure would be seen here.
        EXPECT_THAT(names_in(scratch / "empty"), IsEmpty());
    }
}

// ---------------------------------------------------------------------------
// Signals. Each case runs in a forked child, which the signal must end.

struct SignalCase {
    std::string name;
    // Set to SIG_IGN before the takeover, as a parent such as nohup does for SIGHUP.
    std::vector<int> ignored_at_start;
    // Sent before `watch` starts the waiting thread (held until then).
    std::vector<int> before_watch;
    // Sent one at a time once the watch is running, in this order.
    std::vector<int> sent;
    bool archive_kept = false;
    std::optional<int> death;  // absent: the child lives on and exits 0
};

// The defaults mean "did not happen": signal stays 0 unless a signal ended the child, and status
// stays -1 unless it exited by itself.
struct SignalOutcome {
    bool signalled = false;
    int signal = 0;
    int status = -1;
    std::string err;
    std::vector<std::string> left;  // what is left in the child's folder
};

// Runs the case in a child because signal dispositions and death by signal affect a whole process.
// The child reports through its wait status, a file holding its stderr and what remains in its
// work folder.
SignalOutcome run_signal_case(const SignalCase& c, const fs::path& dir) {
    const fs::path err_file = dir / "stderr";
    const fs::path work = dir / "work";
    fs::create_directory(work);
    // Empties the stdio buffers first, so the child does not inherit a copy of pending output that
    // could be printed twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        // This must come before take_over(), which is expected to leave signals ignored at that
        // point alone.
        for (int sig : c.ignored_at_start) ::signal(sig, SIG_IGN);
        // Called before the child starts any thread, because a new thread inherits the mask of its
        // creator. One started earlier would keep the signals unblocked and could receive them.
        auto takeover = SignalTakeover::take_over();
        // Threads started now have the signals blocked (the pool's workers).
        bool blocked_in_thread = true;
        std::thread([&] {
            sigset_t mask;
            ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            // If nothing was taken the loop does not run and the flag stays true, which suits the
            // case where all three are ignored.
            for (int sig : takeover->taken()) blocked_in_thread = blocked_in_thread && sigismember(&mask, sig);
        }).join();
        // Exit codes 3, 4 and 5 tell which setup step failed, and the parent prints the code.
        // _exit skips the test framework's exit handlers and the destructors copied from the
        // parent.
        if (!blocked_in_thread) ::_exit(3);
        for (int sig : c.ignored_at_start) {
            struct sigaction now {};
            ::sigaction(sig, nullptr, &now);
            if (now.sa_handler != SIG_IGN) ::_exit(4);
        }
        // The watch callback holds a reference to this from another thread. The child ends by
        // signal or by _exit, so it is never destroyed while that thread could still use it.
        Leftovers leftovers;
        fs::create_directory(work / "private");
        leftovers.set_directory(work / "private");
        auto archive = ArchiveFile::open(work / "HostSurvey.tar");
        if (!archive) ::_exit(5);
        // Registered with device and inode, not the path alone, so cleanup can tell this file from
        // another put in its place.
        leftovers.set_created_archive(archive->path(), archive->device(), archive->inode());
        // Only the archive is spared; the private directory is still expected to go.
        if (c.archive_kept) leftovers.keep_archive();
        for (int sig : c.before_watch) ::kill(::getpid(), sig);
        // Held, not acted on, while nothing waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        takeover->watch([&leftovers] { leftovers.remove(); });
        // The pause gives each signal time to take effect before the next. With SIGHUP ignored and
        // then SIGTERM sent, a SIGHUP that wrongly acted would end the child first and show as the
        // wrong cause of death.
        for (int sig : c.sent) {
            ::kill(::getpid(), sig);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        // Leaves time for cleanup and death on the watching thread. Only a child that no signal
        // ended gets to exit with 0.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ::_exit(0);
    }
    int status = 0;
    // A wait interrupted by a signal in the parent is retried; otherwise status would be read
    // before the child had ended.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    SignalOutcome o;
    o.signalled = WIFSIGNALED(status);
    o.signal = o.signalled ? WTERMSIG(status) : 0;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.err = slurp(err_file);
    o.left = names_in(work);
    // Sorted because the tests compare with ElementsAre, which is sensitive to order.
    std::sort(o.left.begin(), o.left.end());
    return o;
}

TEST(SurveySignals, ACaughtSignalCleansUpAndKillsWithThatSignal) {
    // Fields not named take their defaults, so a case without .death expects the child to survive,
    // and one without .archive_kept expects the archive to be removed.
    const std::vector<SignalCase> cases = {
        {.name = "SIGINT", .sent = {SIGINT}, .death = SIGINT},
        {.name = "SIGTERM", .sent = {SIGTERM}, .death = SIGTERM},
        {.name = "SIGHUP", .sent = {SIGHUP}, .death = SIGHUP},
        {.name = "SIGHUP ignored at start stays ignored",
         .ignored_at_start = {SIGHUP},
         .sent = {SIGHUP, SIGTERM},
         .death = SIGTERM},
        {.name = "a signal before the watch starts is held for it", .before_watch = {SIGINT}, .death = SIGINT},
        {.name = "a finished archive stays", .sent = {SIGINT}, .archive_kept = true, .death = SIGINT},
        {.name = "all three ignored: nothing is taken", .ignored_at_start = {SIGINT, SIGTERM, SIGHUP},
         .sent = {SIGINT, SIGTERM, SIGHUP}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto o = run_signal_case(c, dir.path());
        // With nothing taken there is no message and no cleanup, so both the archive and the
        // private directory remain.
        if (!c.death) {
            EXPECT_FALSE(o.signalled) << "signal " << o.signal;
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.err, "");
            EXPECT_THAT(o.left, ElementsAre("HostSurvey.tar", "private"));
            continue;
        }
        ASSERT_TRUE(o.signalled) << "exit status " << o.status;
        EXPECT_EQ(o.signal, *c.death);
        // The whole of stderr is compared, so a second message or any other output fails the case.
        EXPECT_EQ(o.err, "Survey interrupted\n");
        if (c.archive_kept) {
            EXPECT_THAT(o.left, ElementsAre("HostSurvey.tar"));
        } else {
            EXPECT_THAT(o.left, IsEmpty());
        }
    }
}

// ---------------------------------------------------------------------------
// The archive's members.

std::string unpacked(const std::string& gz) {
    auto text = compressor::decompress(std::string_view(gz));
    // A failure comes back as marked text instead of ending the test, so the failed comparison
    // shows the reason.
    return text ? *text : "<not gzip: " + text.error().display() + ">";
}

namespace results = agent_types::survey::results;
namespace items = agent_types::survey;

class SurveyArchiveWriting : public dbtest::StoreFixture {
protected:
    TempDir out;
    results::SurveyOutput output;

    void SetUp() override {
        ASSERT_THAT(agent_types::db::client::create_temp_tables(handle), IsOk());
        output.info.startTime = support::UtcTime::from_unix(1641232510, 0);
        output.host.hostname = "archive-host";
        for (std::uint32_t pid : {101u, 102u}) {
            items::process::SurveyProcess p;
            p.process.pid = pid;
            p.process.path = "/usr/bin/tool" + std::to_string(pid);
            // Gives each process its own SHA-1: pid 101 yields forty '1' characters and pid 102
            // forty '2'. The SHA-256 below is the same for both.
            p.hashes.sha1 = std::string(40, static_cast<char>('0' + pid % 10));
            p.hashes.sha256 = std::string(64, 'b');
            output.processes.push_back(p);
        }
        items::script::ScriptItem script;
        script.content = "sleep 30";
        script.sha1 = std::string(40, 'c');
        script.type = "perl";
        output.scripts.push_back(script);
        // Two findings of the same image: one member.
        insert_findings({support::base64_encode("\x7f" "ELF image"), support::base64_encode("\x7f" "ELF image")});
    }

    // Every row gets the same SHA-1 but its own pid, counting up from 300, so two equal images are
    // separate findings of one image.
    void insert_findings(const std::vector<std::string>& images) {
        auto r = agent_types::db::client::stream_in(
            handle, items::memscan::insert_temp_sql(), [&](agent_types::db::Statement& st) {
                std::uint32_t pid = 300;
                for (const auto& image : images) {
                    items::memscan::SurveyMemScan m;
                    m.pid = pid++;
                    m.bytes = image;
                    m.started = support::UtcTime::from_unix(1641232510, 0);
                    m.hashes.sha1 = std::string(40, 'd');
                    // The first insert that fails ends the callback, and its error reaches the
                    // assertion below.
                    if (auto one = items::memscan::insert_temp_memscan(m, st); !one) return one;
                }
                return agent_types::db::StoreResult<void>{};
            });
        ASSERT_THAT(r, IsOk());
    }

    // Puts the earlier bytes in place first, so even the empty default makes ArchiveFile::open
    // meet an existing file. Each call walks the store with a new stream.
    std::expected<agent::survey::ArchiveSummary, support::BoxedError> write(std::string_view earlier = {}) {
        const auto path = out.write("HostSurvey.tar", earlier);
        auto file = ArchiveFile::open(path);
        EXPECT_THAT(file, IsOk());
        results::SurveyResults stream(output, handle);
        return agent::survey::write_survey_archive(*file, stream, output);
    }
};

TEST_F(SurveyArchiveWriting, PartsThenImagesThenTheManifestListingThePartsItNames) {
    // The stream's own parts, for comparison.
    std::vector<results::ResultsPart> parts;
    {
        // This stream is walked to its end separately, so the writer's own stream still starts at
        // the first part.
        results::SurveyResults stream(output, handle);
        while (auto part = stream.next_part()) parts.push_back(std::move(*part));
    }
    // Starts after the comparison walk, so the captured messages come from the writing alone.
    support::testing::CaptureLog log(support::log::Level::Debug);
    // A longer earlier file is replaced whole.
    auto summary = write(std::string(100000, 'x'));
    ASSERT_THAT(summary, IsOk());
    const std::string bytes = slurp(out / "HostSurvey.tar");
    EXPECT_EQ(summary->bytes, bytes.size());
    EXPECT_EQ(bytes.size() % 512, 0u);
    // A tar archive ends with two zero blocks of 512 bytes, 1024 in all. Bytes left from the
    // earlier file would follow them: its 100000 bytes are not a multiple of 512 either, leaving
    // 160 over.
    EXPECT_EQ(bytes.substr(bytes.size() - 1024), std::string(1024, '\0'));
    const auto members = support::testing::tar_members(bytes);
    EXPECT_EQ(summary->members, members.size());

    std::vector<std::string> names;
    for (auto& [name, data] : members) names.push_back(name);
    // The image is the last part of the stream. Its part name has no folder; the archive adds
    // "memscans/" in front.
    const std::string image = parts.back().name;
    ASSERT_TRUE(image.ends_with(".mem")) << image;
    EXPECT_THAT(names, ElementsAre("process-0.ndjson.gz", "memscan-0.ndjson.gz", "script-0.ndjson.gz",
                                   "filerep-0.ndjson.gz", "memscans/" + image, "manifest.json.gz"));
    // Each JSON-lines member is its part gzip'd; the image is its part as is.
    for (std::size_t i = 0; i + 2 < members.size(); ++i) EXPECT_EQ(unpacked(members[i].second), parts[i].bytes);
    // With six members the loop above covers 0 to 3, leaving the image at 4 and the manifest at 5.
    // The image is compared without unpacking.
    EXPECT_EQ(members[4].second, parts.back().bytes);

    const auto manifest = nlohmann::json::parse(unpacked(members.back().second));
    // The manifest names only two of the five parts; the script, filerep and image members are in
    // the archive but not in this list.
    EXPECT_EQ(manifest["files"], nlohmann::json({"process-0.ndjson.gz", "memscan-0.ndjson.gz"}));
    EXPECT_EQ(manifest["hostInfo"]["hostname"], "archive-host");
    // Checked on the raw text because nlohmann::json sorts object keys when parsing, which loses
    // the order they were written in.
    EXPECT_THAT(unpacked(members.back().second), ::testing::StartsWith("{\"surveyInfo\":{"));

    // Before each member, its size: the part's before packing, the manifest's after.
    std::vector<std::string> writing;
    for (const auto& r : log.records())
        if (r.message.starts_with("Writing ") && r.target == "agent::survey") writing.push_back(r.message);
    EXPECT_THAT(writing, ElementsAre("Writing " + std::to_string(parts[0].bytes.size()) + " bytes to process-0.ndjson.gz",
                                     "Writing " + std::to_string(parts[1].bytes.size()) + " bytes to memscan-0.ndjson.gz",
                                     "Writing " + std::to_string(parts[2].bytes.size()) + " bytes to script-0.ndjson.gz",
                                     "Writing " + std::to_string(parts[3].bytes.size()) + " bytes to filerep-0.ndjson.gz",
                                     "Writing " + std::to_string(parts[4].bytes.size()) + " bytes to memscans/" + image,
                                     "Writing " + std::to_string(members.back().second.size()) +
                                         " bytes to manifest.json.gz"));
    // The second finding has the same image, so it produces this message and no second member.
    EXPECT_TRUE(log.contains(support::log::Level::Debug, "Skipping repeated memory image memscans/" + image));
}

TEST_F(SurveyArchiveWriting, AStoreFailureDuringTheWalkEndsItBeforeTheManifest) {
    // The table goes after SetUp has filled it, so the failure comes from reading during the walk.
    // Here path is the fixture's inherited member, not the archive's path.
    dbtest::Raw(path).exec("DROP TABLE memscan_temp");
    auto summary = write();
    EXPECT_THAT(summary, IsErrWith(::testing::HasSubstr("no such table: memscan_temp")));
    const auto members = support::testing::tar_members(slurp(out / "HostSurvey.tar"));
    // The process part comes before the memscan part, so at least one member is already written
    // when the read fails.
    ASSERT_FALSE(members.empty()) << "what was written stays";
    // The manifest is written last, so a walk that stops early must leave an archive without one.
    for (auto& [name, data] : members) EXPECT_NE(name, "manifest.json.gz");
}

}  // namespace survey_standalone_test
