// The fetch-logs job against the loopback server: what is archived, how
// links, special files and odd names are handled, and what the server gets
// when the archive or the upload fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/jobs/execute.hpp"
#include "agent/jobs/job_limits.hpp"
#include "agent/tests/api_test_util.hpp"
#include "agent/tests/log_lines.hpp"
#include "agent_web/tests/rig.hpp"
#include "support/command.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"
#include "support/text.hpp"

// Its own namespace: unity builds put the test files of a folder together.
namespace fetch_logs_test {

namespace fs = std::filesystem;
using agent::flow::SharedApi;
using agent::jobs::FetchLogsJob;
using agent::test_util::log_lines;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsOk;
using support::testing::TempDir;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Log target of the job's own lines. The tests build expected lines from it and filter by it, so a
// change of the target in the job has to be followed here.
constexpr const char* kTarget = "agent::jobs::fetch_logs";

// Yields the form log_lines gives a record, so "Uploaded log archive" becomes
// "agent::jobs::fetch_logs: Uploaded log archive".
std::string target_line(const std::string& message) { return std::string(kTarget) + ": " + message; }

// The job's own lines of one level.
std::vector<std::string> own_lines(const CaptureLog& log, Level level) {
    std::vector<std::string> out;
    // The prefix includes ": ", so lines of a longer target that merely begins with the same text
    // are left out.
    for (auto& line : log_lines(log, level))
        if (line.starts_with(std::string(kTarget) + ": ")) out.push_back(std::move(line));
    return out;
}

// The same n and seed give the same bytes on every run, because the output of mt19937_64 is fixed
// by the standard. Each character keeps the low eight bits of one draw, and such data hardly
// compresses, which the size cap test depends on.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// Failures here are recorded but do not stop the caller. A command that could not be run yields
// empty output, while one that exits non-zero still returns what it printed, so callers must cope
// with both.
support::CommandOutput run_ok(const std::vector<std::string>& argv) {
    auto out = support::run_command(argv);
    EXPECT_THAT(out, IsOk()) << argv[0];
    if (!out) return {};
    EXPECT_EQ(out->exit_code(), 0) << argv.back() << ": " << out->err;
    return *out;
}

// One archived member as the oracles see it.
struct Listed {
    std::string perms;  // GNU tar's first column ("drwxr-xr-x", "prw-------")
    std::string owner;  // "uid/gid"
    std::string size;   // or "major,minor"
    std::string date;   // "YYYY-MM-DD"
    std::string name;   // as Python's tarfile reads it, directories with their "/"
};

// A log directory, the loopback server with generated upload addresses, and
// the job's client.
class FetchLogsScene {
public:
    // Scripted replies come from the test, while the default entry hands out upload addresses. The
    // server has to exist before the client, whose configuration is built from the server's URL.
    explicit FetchLogsScene(nlohmann::json script = nlohmann::json::array()) {
        rig::ServerOptions options;
        options.script = std::move(script);
        options.defaults = nlohmann::json::array(
            {{{"method", "GET"}, {"path", "/api/agents/uploadUrl"}, {"generate", "upload_url"}}});
        server = std::make_unique<rig::Server>(options);
        api = std::make_shared<SharedApi>(
            agent::api::test_util::make_client(agent::api::test_util::config_for(server->url(""))));
        fs::create_directory(logs);
    }

    agent::config::AgentConfig config() const {
        agent::config::AgentConfig c;
        // The trailing slash shows up in the messages: a failure on the directory itself reads
        // "<logs>/: ...", while one on a member reads "<logs>/agent.sock: ...", with a single
        // slash.
        c.options.log_dir = logs.string() + "/";
        return c;
    }

    // Runs the job on the calling thread and gets no result back, so tests judge it by the
    // server's requests, the log and the stored archive.
    void run(const std::string& id) { agent::jobs::fetch_logs::run(FetchLogsJob{.id = id}, config(), *api); }

    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const auto& r : server->requests()) out.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
        return out;
    }

    // The body of the one PUT, written to a file.
    fs::path stored() const {
        // The optional tells a missing PUT from a PUT with an empty body. If there are several,
        // the failure is recorded and the last body is kept.
        std::optional<std::string> body;
        for (const auto& r : server->requests()) {
            if (r["method"] == "PUT") {
                EXPECT_FALSE(body.has_value()) << "more than one PUT";
                body = agent::api::test_util::body_of(r);
            }
        }
        EXPECT_TRUE(body.has_value()) << "nothing was stored";
        // The file lands beside the logs directory, not in it, but still inside the temporary
        // directory. Anything that compares that tree before and after the job must do so before
        // calling this.
        return dir.write("stored.tar.gz", body.value_or(""));
    }

    // GNU tar's verbose listing joined with Python's names, member by member.
    std::vector<Listed> listing(const fs::path& archive) const {
        // Checks the whole compressed stream and its checksum first, so a truncated archive is
        // reported as such rather than as odd tar output.
        run_ok({"gzip", "-t", archive.string()});
        // UTC keeps the date column independent of the machine's time zone, and numeric owners
        // keep local account names out of the second column.
        const auto tar = run_ok({"/usr/bin/env", "TZ=UTC", "tar", "--numeric-owner", "-tvzf", archive.string()});
        // GNU tar lists every member and complains of nothing but the "../"
        // it would strip on extraction.
        std::istringstream complaints(tar.err);
        for (std::string line; std::getline(complaints, line);) {
            EXPECT_THAT(line, AllOf(StartsWith("tar: Removing leading `"), HasSubstr("' from member names")));
        }
        // Names come from Python because tar's listing escapes unusual characters and is awkward
        // to split at spaces. tarfile drops the slash at the end of a directory name, so the
        // script puts it back.
        const auto script = dir.write("names.py",
                                      "import sys, tarfile\n"
                                      "for m in tarfile.open(sys.argv[1], 'r:gz'):\n"
                                      "    print(m.name + ('/' if m.isdir() else ''))\n");
        const auto python = run_ok({"/usr/bin/python3", script.string(), archive.string()});
        std::vector<std::string> names;
        std::istringstream name_lines(python.out);
        for (std::string line; std::getline(name_lines, line);) names.push_back(line);
        std::vector<Listed> out;
        std::istringstream lines(tar.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            Listed l;
            std::string time;
            // Extraction by words skips the padding between tar's columns. The time is read only
            // to get past it, and the name that follows is left unread.
            words >> l.perms >> l.owner >> l.size >> l.date >> time;
            // Both tools list members in archive order, so the nth line of tar belongs to the nth
            // name. The bound keeps a shorter name list from being overrun, and the size check
            // after the loop reports the mismatch.
            if (out.size() < names.size()) l.name = names[out.size()];
            out.push_back(l);
        }
        EXPECT_EQ(out.size(), names.size()) << tar.out << python.out;
        return out;
    }

    std::string member(const fs::path& archive, const std::string& name) const {
        // With -O the member's content goes to standard output, so nothing is unpacked to disk,
        // even for names containing "../".
        return run_ok({"tar", "-xOzf", archive.string(), name}).out;
    }

    // The server's failjob posts as "job body".
    std::vector<std::string> fail_reports() const {
        std::vector<std::string> out;
        for (const auto& r : server->requests()) {
            if (r["target"] != "/api/agents/failjob") continue;
            std::string job;
            // The job id travels in a request header, and HTTP header names are case-insensitive,
            // hence the lower-casing. Without such a header the report starts with a bare space
            // and matches no expected value.
            for (const auto& h : r["headers"])
                if (support::to_lower(h[0].get<std::string>()) == "job") job = h[1];
            out.push_back(job + " " + agent::api::test_util::body_of(r));
        }
        return out;
    }

    // The order of these members matters: logs is computed from dir, and destruction runs
    // backwards, so the scene lets go of its client before the server stops and the directory goes
    // last.
    TempDir dir;
    fs::path logs = dir / "logs";
    std::unique_ptr<rig::Server> server;
    std::shared_ptr<SharedApi> api;
};

std::vector<std::string> names_of(const std::vector<Listed>& listed) {
    std::vector<std::string> out;
    for (const auto& l : listed) out.push_back(l.name);
    return out;
}

// The pointer refers into the given vector and is valid only as long as that vector lives
// unchanged. It is null when no member has the name.
const Listed* find(const std::vector<Listed>& listed, const std::string& name) {
    for (const auto& l : listed)
        if (l.name == name) return &l;
    return nullptr;
}

// Counts the opens of watched files, as the kernel reports them.
class OpenWatch {
public:
    // Non-blocking mode lets opens() read until the queue is empty and then return instead of
    // waiting for another event.
    OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenWatch() { ::close(fd_); }
    // Only opens after this call are seen, so watches must be set before the job runs. Adding a
    // watch does not itself open the file, so a FIFO can be watched without blocking.
    void watch(const fs::path& path) { EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_OPEN), 0) << path; }
    // Reading consumes the events, so a second call counts only what came since the first. The
    // kernel may merge identical events in a row, which makes the count reliable for "none or
    // some" rather than as an exact number.
    int opens() const {
        // The buffer is read through inotify_event pointers, so it needs that type's alignment.
        alignas(inotify_event) char buf[4096];
        int count = 0;
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            // An empty queue makes the read fail with EAGAIN, which is the normal way out. Any
            // other read error ends the count in the same way.
            if (n <= 0) return count;
            for (ssize_t off = 0; off < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buf + off);
                if (event->mask & IN_OPEN) ++count;
                // Records vary in length: a 16-byte header plus len bytes of name. For a watched
                // file, as opposed to a directory, len is 0, so two records give n = 32 and are
                // visited at offsets 0 and 16.
                off += static_cast<ssize_t>(sizeof(inotify_event)) + event->len;
            }
        }
    }

private:
    int fd_;
};

// Lowers the job's size cap for one scope. The destructor clears the override even when a test
// returns early, so later tests are not affected. It does not bring back an earlier override, so
// these must not be nested.
class CapOverride {
public:
    explicit CapOverride(std::uint64_t cap) { agent::jobs::override_job_bytes_cap(cap); }
    ~CapOverride() { agent::jobs::override_job_bytes_cap(std::nullopt); }
};

// The full exchange of a successful job, in order: ask for an address, store the archive there,
// then announce it. The 1 is the first address generated by a scene's own server.
const std::vector<std::string> kUploaded = {"GET /api/agents/uploadUrl", "PUT /storage/object/1",
                                            "POST /api/agents/uploadCompleted"};

TEST(FetchLogs, ArchivesTheTreeUnderTheJobIdAndNeitherEntersALinkToRootNorOpensAFifo) {
    CaptureLog log;
    FetchLogsScene scene;
    // The explicit length 6 keeps the leading NUL, which would otherwise end the string at once.
    // The total of 70006 bytes is no multiple of tar's 512-byte block (136 blocks and 374 bytes),
    // so the member also needs padding.
    const std::string notes = random_bytes(70000, 1) + std::string("\0tail\n", 6);
    scene.dir.write("logs/sub/notes.txt", notes);
    fs::create_symlink("/", scene.logs / "root");
    ASSERT_EQ(::mkfifo((scene.logs / "pipe").c_str(), 0640), 0);
    OpenWatch opens;
    opens.watch(scene.logs / "pipe");

    scene.run("L7");

    EXPECT_EQ(scene.requests(), kUploaded);
    for (const auto& r : scene.server->requests()) {
        // Only the address request and the PUT are checked for these two headers.
        if (r["target"] == "/api/agents/uploadCompleted") continue;
        const auto headers = agent::api::test_util::wire_headers(r);
        EXPECT_THAT(headers, Contains(std::pair<std::string, std::string>("filetype", "log"))) << r["target"];
        EXPECT_THAT(headers, Contains(std::pair<std::string, std::string>("authenticator", "L7"))) << r["target"];
    }
    const auto archive = scene.stored();
    const auto listed = scene.listing(archive);
    // Stops the test here when the listing is empty, since the next line reads its first element.
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed[0].name, "L7/");
    for (const auto& l : listed) EXPECT_THAT(l.name, StartsWith("L7/"));
    EXPECT_THAT(names_of(listed), ::testing::UnorderedElementsAre("L7/", "L7/sub/", "L7/sub/notes.txt", "L7/root/",
                                                                  "L7/pipe"));
    // Depth first: the subdirectory's file right after it.
    const auto names = names_of(listed);
    // The matcher above ignores order, so the position of the file after its directory is checked
    // separately.
    const auto sub = std::find(names.begin(), names.end(), "L7/sub/");
    ASSERT_NE(sub, names.end());
    EXPECT_EQ(*(sub + 1), "L7/sub/notes.txt");
    EXPECT_EQ(scene.member(archive, "L7/sub/notes.txt"), notes);
    EXPECT_EQ(find(listed, "L7/pipe")->perms, "prw-r-----");
    EXPECT_EQ(find(listed, "L7/root/")->perms[0], 'd');
    // The FIFO's entry has to come from its metadata alone. Opening it for reading would wait for
    // a writer that never comes.
    EXPECT_EQ(opens.opens(), 0);

    EXPECT_THAT(own_lines(log, Level::Info),
                ElementsAre(target_line("Uploading logs to server"), target_line("Uploaded log archive")));
    EXPECT_THAT(own_lines(log, Level::Warn),
                ElementsAre(target_line("Not descending into linked directory " + (scene.logs / "root").string())));
    EXPECT_TRUE(scene.fail_reports().empty());
}

TEST(FetchLogs, AnEmptyDirectoryIsOneEntryWithItsOwnMetadata) {
    FetchLogsScene scene;
    // chmod sets the mode exactly, whatever the umask, so 0750 must come out as "drwxr-x---".
    ASSERT_EQ(::chmod(scene.logs.c_str(), 0750), 0);
    scene.run("E1");
    const auto listed = scene.listing(scene.stored());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "E1/");
    EXPECT_EQ(listed[0].perms, "drwxr-x---");
    EXPECT_EQ(listed[0].owner, std::to_string(::getuid()) + "/" + std::to_string(::getgid()));
}

// What the directory is decides the text; the server hears only that the job failed.
TEST(FetchLogs, ALogDirectoryThatCannotBeArchivedIsReportedFailedAndNothingIsUploaded) {
    struct Case {
        std::string what;
        std::function<void(FetchLogsScene&)> make;
        std::string error;  // after "<log dir>"
    };
    // Each make function gets a scene whose logs directory already exists and is empty, which is
    // why the first two can delete it with a plain remove.
    const std::vector<Case> cases = {
        {"missing", [](FetchLogsScene& s) { fs::remove(s.logs); }, "/: No such file or directory (os error 2)"},
        {"a regular file",
         [](FetchLogsScene& s) {
             fs::remove(s.logs);
             s.dir.write("logs", "not a directory");
         },
         "/: Not a directory (os error 20)"},
        {"holding a socket",
         [](FetchLogsScene& s) {
             s.dir.write("logs/a.log", "line\n");
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             const std::string path = (s.logs / "agent.sock").string();
             // The path and its terminating NUL must both fit in sun_path, hence strictly less. A
             // failed ASSERT leaves only this lambda, and the loop still goes on to run the job.
             ASSERT_LT(path.size(), sizeof addr.sun_path);
             std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
             // Binding creates the socket's directory entry, which stays after the descriptor is
             // closed, so the job finds a socket with nobody behind it.
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
             ::close(fd);
         },
         "/agent.sock: cannot archive a socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureLog log;
        FetchLogsScene scene;
        c.make(scene);
        scene.run("J9");
        // Uses log_lines rather than own_lines, so an error logged by any other target would fail
        // the test too.
        EXPECT_THAT(log_lines(log, Level::Error),
                    ElementsAre(target_line("Unable to archive log files: " + scene.logs.string() + c.error)));
        // The failure report is the only request: the archive fails before an upload address is
        // even asked for.
        EXPECT_EQ(scene.requests(), std::vector<std::string>{"POST /api/agents/failjob"});
        EXPECT_THAT(scene.fail_reports(), ElementsAre(R"(J9 {"message":"job complete"})"));
    }
}

// Links that lead back up or out, someone else's link to a secret, and
// special files: the job ends at once, nothing is opened, nothing leaks.
TEST(FetchLogs, HostileLinksAndSpecialFilesAreNeverFollowedOrOpened) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to chown a link to another user";
    CaptureLog log;
    FetchLogsScene scene;
    // The fixed marker is what the archive is searched for later.
    const std::string secret = "SENTINEL-" + random_bytes(16, 2);
    const auto sentinel = scene.dir.write("secret/shadow", secret);
    const auto admin_target = scene.dir.write("secret/admin.txt", "made by the administrator\n");
    fs::create_symlink(".", scene.logs / "loop");
    fs::create_symlink("/", scene.logs / "root");
    fs::create_symlink(sentinel, scene.logs / "planted");
    // lchown changes the owner of the link itself. Its target stays with root, so only the link's
    // owner can make the job turn it down.
    ASSERT_EQ(::lchown((scene.logs / "planted").c_str(), 65534, 65534), 0);
    fs::create_symlink(admin_target, scene.logs / "admin");  // ours (root's): followed
    ASSERT_EQ(::mkfifo((scene.logs / "fifo").c_str(), 0600), 0);
    // Even root may be refused a device node, for instance in a container. The device checks are
    // then left out and the rest of the test still runs.
    const bool device = ::mknod((scene.logs / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    OpenWatch opens;
    opens.watch(sentinel);
    opens.watch(scene.logs / "fifo");
    if (device) opens.watch(scene.logs / "null");

    const auto start = std::chrono::steady_clock::now();
    scene.run("H1");
    // The time is looked at only after the job returns, so this catches a long walk through a
    // link, not an open that blocks for good.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    const auto archive = scene.stored();
    const auto listed = scene.listing(archive);
    // The two directory links appear as directories with nothing beneath them, while "planted"
    // gets no entry at all.
    std::vector<std::string> expected = {"H1/", "H1/loop/", "H1/root/", "H1/admin", "H1/fifo"};
    if (device) expected.push_back("H1/null");
    EXPECT_THAT(names_of(listed), ::testing::UnorderedElementsAreArray(expected));
    // The administrator's link is stored as a file under the link's name with the content of its
    // target.
    EXPECT_EQ(scene.member(archive, "H1/admin"), "made by the administrator\n");
    EXPECT_EQ(find(listed, "H1/fifo")->perms[0], 'p');
    if (device) {
        EXPECT_EQ(find(listed, "H1/null")->perms[0], 'c');
        EXPECT_EQ(find(listed, "H1/null")->size, "1,3");
    }
    // The archive is decompressed first because the marker would not be recognisable in the gzip
    // data. Searching the raw tar covers headers as well as contents.
    const auto tar = run_ok({"gzip", "-dc", archive.string()}).out;
    EXPECT_EQ(tar.find("SENTINEL-"), std::string::npos);
    EXPECT_EQ(opens.opens(), 0);
    EXPECT_THAT(log_lines(log, Level::Warn),
                ::testing::IsSupersetOf({
                    target_line("Not descending into linked directory " + (scene.logs / "loop").string()),
                    target_line("Not descending into linked directory " + (scene.logs / "root").string()),
                    target_line("Not following link " + (scene.logs / "planted").string() + " owned by uid 65534"),
                }));
    EXPECT_TRUE(scene.fail_reports().empty());
    // Comes last so that every other check has already run before the test is marked as skipped.
    if (!device) GTEST_SKIP() << "no character device: cannot mknod here (needs CAP_MKNOD)";
}

// Long names, large owners, old times and odd job ids come out exactly.
TEST(FetchLogs, LongNamesLargeOwnersOldTimesAndOddIdsAreKeptExactly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to chown a file to uid 3000000";
    // 200 characters in a single path component, while a classic tar header has 100 bytes for the
    // name and can split a path only at a slash, so the name needs an extension.
    const std::string long_name = std::string(196, 'n') + ".log";
    // The first id is longer than any header field for names, and the other two contain "../",
    // which must be kept literally and not resolved.
    for (const std::string& id : {std::string(300, 'i'), std::string("../../etc/cron.d"), std::string("j/../../x")}) {
        SCOPED_TRACE(id.substr(0, 20));
        FetchLogsScene scene;
        const auto file = scene.dir.write("logs/" + long_name, "old line\n");
        // Seven octal digits, the usual width of the owner fields, reach only 2097151, so both ids
        // need another encoding.
        ASSERT_EQ(::chown(file.c_str(), 3000000, 3000001), 0);
        // A date before 1970 is a negative timestamp, which plain octal digits cannot express.
        run_ok({"/usr/bin/env", "TZ=UTC", "touch", "-d", "1960-01-01", file.string()});
        // Nothing is written: the folder around the logs stays as it was.
        const auto tree = [&] {
            return run_ok({"find", scene.dir.path().string(), "-printf", "%p %s %T@\n"}).out;
        };
        // Path, size and modification time of everything in the temporary directory. The second
        // snapshot has to be taken before stored() and listing(), which write their own files
        // there.
        const auto before = tree();

        scene.run(id);
        EXPECT_EQ(tree(), before);

        const auto listed = scene.listing(scene.stored());
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(listed[0].name, id + "/");
        EXPECT_EQ(listed[1].name, id + "/" + long_name);
        EXPECT_EQ(listed[1].owner, "3000000/3000001");
        EXPECT_EQ(listed[1].date, "1960-01-01");
        EXPECT_EQ(listed[1].size, "9");
    }
}

// The day's log grows while it is read: its member keeps the size it had at
// the open and exactly that many bytes, and the members after it stay whole.
TEST(FetchLogs, AFileGrowingDuringTheJobKeepsItsSizeAtTheOpen) {
    FetchLogsScene scene;
    std::string first;
    // Just over 8 MiB, so that reading the file takes long enough for the writer to append
    // meanwhile.
    for (int i = 0; first.size() < (8u << 20); ++i) first += "2026-12-14 08:00:00 INFO line " + std::to_string(i) + "\n";
    const auto growing = scene.dir.write("logs/agent-2026-12-14.log", first);
    scene.dir.write("logs/z/after.log", "after\n");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const int fd = ::open(growing.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const std::string line(4096, 'g');
        // At most 64 MiB more, however slow the job.
        for (int i = 0; i < 16384 && !stop; ++i) {
            if (::write(fd, line.data(), line.size()) < 0) break;
        }
        ::close(fd);
    });
    scene.run("G1");
    stop = true;
    // The writer must have ended before the file is read back for comparison. No ASSERT may stand
    // between its start and this join, because destroying a joinable thread ends the process.
    writer.join();

    const auto archive = scene.stored();
    const auto listed = scene.listing(archive);
    const Listed* member = find(listed, "G1/agent-2026-12-14.log");
    ASSERT_NE(member, nullptr);
    const std::string data = scene.member(archive, "G1/agent-2026-12-14.log");
    EXPECT_EQ(std::to_string(data.size()), member->size);
    // Equality is allowed, as the job may open the file before the writer's first append.
    EXPECT_GE(data.size(), first.size());
    // The writer only appends, so whatever size was recorded, the member must equal the beginning
    // of the finished file.
    EXPECT_EQ(data, support::testing::slurp(growing).substr(0, data.size()));
    // If the growing member held more or fewer bytes than its header states, the headers after it
    // would be misplaced and this member could not be read.
    EXPECT_EQ(scene.member(archive, "G1/z/after.log"), "after\n");
}

TEST(FetchLogs, ACompressedArchiveOverTheCapFailsTheJob) {
    CaptureLog log;
    FetchLogsScene scene;
    // Random bytes stay near 20000 after compression, well above the cap of 4096. Text could
    // shrink below it and the job would then succeed.
    scene.dir.write("logs/noise.log", random_bytes(20000, 3));
    CapOverride cap(4096);
    scene.run("C1");
    EXPECT_THAT(log_lines(log, Level::Error),
                ElementsAre(target_line("Unable to archive log files: log archive larger than 4096 bytes")));
    EXPECT_EQ(scene.requests(), std::vector<std::string>{"POST /api/agents/failjob"});
    EXPECT_THAT(scene.fail_reports(), ElementsAre(R"(C1 {"message":"job complete"})"));
}

TEST(FetchLogs, UploadOutcomes) {
    struct Case {
        std::string what;
        nlohmann::json script;
        std::vector<std::string> requests;
        std::vector<std::string> errors;
        std::vector<std::string> warnings;
        // Whether the job counts the archive as delivered. It decides both the expected closing
        // log line and whether a failure report is looked for.
        bool uploaded;
    };
    // A refused PUT fails the job, a refused notice only warns because the archive is already
    // stored, and a 403 from storage counts as success.
    const std::vector<Case> cases = {
        {"every PUT refused",
         {{{"method", "PUT"}, {"path", "/storage/object/1"}, {"status", 500}}},
         {"GET /api/agents/uploadUrl", "PUT /storage/object/1", "POST /api/agents/failjob"},
         {"Unable to upload log archive: Exhausted all upload URL options"},
         {},
         false},
        {"the notice answered 500",
         {{{"method", "POST"}, {"path", "/api/agents/uploadCompleted"}, {"status", 500}}},
         kUploaded,
         {},
         {"Server answered the upload notice for log archive with status 500"},
         true},
        {"storage already holds it (403)",
         {{{"method", "PUT"}, {"path", "/storage/object/1"}, {"status", 403}}},
         kUploaded,
         {},
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureLog log;
        FetchLogsScene scene(c.script);
        scene.dir.write("logs/a.log", "a\n");
        scene.run("U1");
        EXPECT_EQ(scene.requests(), c.requests);
        std::vector<std::string> errors;
        for (const auto& e : c.errors) errors.push_back(target_line(e));
        EXPECT_EQ(log_lines(log, Level::Error), errors);
        std::vector<std::string> warnings;
        for (const auto& w : c.warnings) warnings.push_back(target_line(w));
        // Errors are compared across all targets, warnings only for the job's own, so warnings
        // from other targets do not matter here.
        EXPECT_EQ(own_lines(log, Level::Warn), warnings);
        EXPECT_EQ(log.contains(Level::Info, "Uploaded log archive"), c.uploaded);
        // The delivered cases need no counterpart, since their exact request list above already
        // rules out a failure report.
        if (!c.uploaded) {
            EXPECT_THAT(scene.fail_reports(), ElementsAre(R"(U1 {"message":"job complete"})"));
        }
    }
}

TEST(FetchLogs, AFailureReportThatFailsIsOnlyLogged) {
    CaptureLog log;
    TempDir dir;
    agent::config::AgentConfig config;
    config.options.log_dir = dir / "missing";
    // Without a server address the client has no remote API, so the report of the failed archive
    // fails as well. The job must still return normally, leaving two errors in this order.
    SharedApi api(agent::api::test_util::make_client(agent::api::test_util::config_for(std::nullopt)));
    agent::jobs::fetch_logs::run(FetchLogsJob{.id = "N1"}, config, api);
    EXPECT_THAT(log_lines(log, Level::Error),
                ElementsAre(HasSubstr("Unable to archive log files: "),
                            target_line("Could not fail API job: No remote API configured")));
}

}  // namespace fetch_logs_test
