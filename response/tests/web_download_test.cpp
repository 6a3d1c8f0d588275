// zorv.web's download_file: refusals before any request, a file replaced only
// after the whole body is in hand (mode, owner and links kept), the empty
// file a failed download leaves where there was none, a full disk, a mount
// point and a read-only directory, and the run's stop.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "response/tests/web_test_support.hpp"
#include "tests/rig/namespace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace web_testing;
using nlohmann::json;
using support::testing::slurp;
using support::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::set<std::string> download_entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().native());
    return names;
}

struct stat download_lstat(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) ADD_FAILURE() << "lstat " << path;
    return st;
}

using support::testing::ScopedUmask;

// `download_file(path)` on a client of `url`, as `raised` shows it: "ok" or
// the raised text; `returned` counts the values of a successful call.
std::string web_download(response::LuaState& state, const std::string& url, const std::string& path) {
    return raised(state, "local c = zorv.web.new(" + lua_quote(url) + ")\nreturned = count(c:download_file(" +
                             lua_quote(path) + "))");
}

// Destinations that cannot be written are refused before any request, and
// nothing is created.
TEST(ZorvWebDownload, UnusableDestinationsRaiseBeforeAnyRequest) {
    rig::Server server;
    TempDir tmp;
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    fs::create_directory(tmp / "dir");
    const auto before = download_entries(tmp.path());
    auto state = web_state();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {(tmp / "fifo").native(), "runtime error: Not a regular file"},
        {"/dev/null", "runtime error: Not a regular file"},
        {(tmp / "dir").native(), "runtime error: Is a directory (os error 21)"},
        {(tmp / "missing" / "x").native(), "runtime error: No such file or directory (os error 2)"},
        {"", "runtime error: No such file or directory (os error 2)"},
        {(tmp / "x/").native(), "runtime error: Is a directory (os error 21)"},
        {(tmp / "fifo/x").native(), "runtime error: Not a directory (os error 20)"},
        {(tmp / "nul").native() + std::string("\0x", 2), "runtime error: path contains a NUL byte"},
    };
    for (const auto& [path, text] : cases) EXPECT_EQ(web_download(state, server.url("/d"), path), text) << path;
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(download_entries(tmp.path()), before);
}

// A new file holds the body whatever the status, with 0666 less the umask
// (group and others may write when the umask lets them); the call returns
// nothing. A failed download leaves an empty file there.
TEST(ZorvWebDownload, NewFileGetsTheBodyOrStaysEmpty) {
    rig::Server server({.script = json::array({{{"path", "/page"}, {"status", 404}, {"body", "not found page"}}})});
    TempDir tmp;
    auto state = web_state();
    ScopedUmask umask(002);
    EXPECT_EQ(web_download(state, server.url("/page"), (tmp / "page").native()), "ok");
    EXPECT_EQ(global_text(state, "returned"), "<not a string>");
    EXPECT_EQ(eval(state, "returned"), "0");
    EXPECT_EQ(slurp(tmp / "page"), "not found page");
    EXPECT_EQ(download_lstat(tmp / "page").st_mode & 07777, 0664u);

    const std::string refused = "http://127.0.0.1:" + std::to_string(rig::free_port()) + "/";
    EXPECT_THAT(web_download(state, refused, (tmp / "empty").native()), StartsWith("runtime error: Unable to get data: "));
    EXPECT_EQ(slurp(tmp / "empty"), "");
    EXPECT_EQ(download_lstat(tmp / "empty").st_mode & 07777, 0664u);
    EXPECT_EQ(download_entries(tmp.path()), (std::set<std::string>{"empty", "page"}));
}

// Over an existing file, a failed download (refused, dropped without a reply
// or inside the body) raises and leaves the file byte for byte, with no
// temporary file beside it.
TEST(ZorvWebDownload, FailedDownloadLeavesAnExistingFileAsItWas) {
    rig::Server server({.defaults = json::array({{{"path", "/drop"}, {"action", "drop"}}})});
    CutBodyPeer cut(1 << 20, 4096);
    const std::string refused = "http://127.0.0.1:" + std::to_string(rig::free_port()) + "/";
    TempDir tmp;
    const std::string old(10000, 'o');
    const auto file = tmp.write("kept", old, 0640);
    auto state = web_state();
    for (const std::string& url : {refused, server.url("/drop"), cut.url(), std::string("not a url")}) {
        EXPECT_THAT(web_download(state, url, file.native()), StartsWith("runtime error: Unable to get data: ")) << url;
        EXPECT_TRUE(slurp(file) == old) << url;
        EXPECT_EQ(download_lstat(file).st_mode & 07777, 0640u);
        EXPECT_THAT(download_entries(tmp.path()), ::testing::ElementsAre("kept")) << url;
    }
    EXPECT_EQ(cut.connections(), 1);
}

// A successful download replaces the file: its mode and owner stay, a link to
// it stays a link (the file it names gets the body), while another hard link
// keeps the old contents (a new file took the name).
TEST(ZorvWebDownload, ReplacedFileKeepsModeOwnerAndLinks) {
    rig::Server server({.defaults = json::array({{{"path", "/new"}, {"body", "new body"}}})});
    TempDir tmp;
    const auto file = tmp.write("target", "old body, longer", 0604);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
    }
    ASSERT_EQ(::symlink("target", (tmp / "link").c_str()), 0);
    ASSERT_EQ(::link(file.c_str(), (tmp / "hard").c_str()), 0);
    auto state = web_state();
    ScopedUmask umask(077);
    EXPECT_EQ(web_download(state, server.url("/new"), (tmp / "link").native()), "ok");
    EXPECT_EQ(slurp(file), "new body");
    EXPECT_EQ(slurp(tmp / "hard"), "old body, longer");
    EXPECT_TRUE(S_ISLNK(download_lstat(tmp / "link").st_mode));
    const struct stat st = download_lstat(file);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
    EXPECT_EQ(download_entries(tmp.path()), (std::set<std::string>{"hard", "link", "target"}));

    // A link that names nothing yet: the file it names is made, the link stays.
    ASSERT_EQ(::symlink("made", (tmp / "dangling").c_str()), 0);
    EXPECT_EQ(web_download(state, server.url("/new"), (tmp / "dangling").native()), "ok");
    EXPECT_EQ(slurp(tmp / "made"), "new body");
    EXPECT_TRUE(S_ISLNK(download_lstat(tmp / "dangling").st_mode));
}

// A stop of the run ends the download within a second with the run's stop
// error; the file is left as after a failed download.
TEST(ZorvWebDownload, StopLeavesTheFileAsAFailedDownloadDoes) {
    rig::Server server({.defaults = json::array({{{"action", "stall_before"}}})});
    TempDir tmp;
    const auto existing = tmp.write("existing", "keep me", 0600);
    for (const fs::path& path : {existing, tmp / "fresh"}) {
        SCOPED_TRACE(path.native());
        std::stop_source stop;
        auto state = web_state({.stop = stop.get_token()});
        std::chrono::steady_clock::time_point asked;
        std::jthread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            asked = std::chrono::steady_clock::now();
            stop.request_stop();
        });
        const std::string failure =
            outcome(state, "local c = zorv.web.new(" + lua_quote(server.url("/s")) + ")\npcall(c.download_file, c, " +
                               lua_quote(path.native()) + ")\nafter = true");
        const auto ended = std::chrono::steady_clock::now();
        stopper.join();
        EXPECT_THAT(failure, HasSubstr(response::RUN_TIME_EXCEEDED));
        EXPECT_LT(std::chrono::duration<double>(ended - asked).count(), 1.5);
    }
    EXPECT_EQ(slurp(existing), "keep me");
    EXPECT_EQ(slurp(tmp / "fresh"), "");
    EXPECT_EQ(download_entries(tmp.path()), (std::set<std::string>{"existing", "fresh"}));
}

// The real file systems: a full one refuses the body (the old file stays, no
// temporary file), a file that is a mount point and a writable file in a
// read-only directory are written in place.
TEST(ZorvWebDownload, FullDiskMountPointAndReadOnlyDirectory) {
    rig::Server server({.defaults = json::array({{{"path", "/big"}, {"body", std::string(1 << 20, 'B')}},
                                                 {{"path", "/small"}, {"body", "small body"}}})});
    TempDir scratch;
    const auto outcome_of = rig::in_namespace({}, scratch.path(), [&]() -> std::pair<int, std::string> {
        rig::Checks checks;
        const fs::path full = scratch / "full";
        const fs::path ro = scratch / "ro";
        const fs::path writable = scratch / "writable";
        for (const auto& d : {full, ro, writable}) fs::create_directories(d);
        if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "mode=0755,size=64k") != 0 ||
            ::mount("tmpfs", ro.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
            ::mount("tmpfs", writable.c_str(), "tmpfs", 0, "mode=0755") != 0)
            return {rig::is_refusal(errno) ? rig::SKIP_STATUS : 1, rig::errno_text("mount tmpfs")};
        std::ofstream(full / "old") << "old contents";
        std::ofstream(writable / "source") << "old";
        std::ofstream(writable / "target") << "old";
        std::ofstream(ro / "target") << "old";
        if (::mount((writable / "source").c_str(), (writable / "target").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0 ||
            ::mount((writable / "source").c_str(), (ro / "target").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return {1, rig::errno_text("bind mounts")};

        auto state = web_state();
        checks.equal(web_download(state, server.url("/big"), (full / "old").native()),
                     std::string("runtime error: No space left on device (os error 28)"), "full disk");
        checks.equal(slurp(full / "old"), std::string("old contents"), "full disk: old file");
        const auto names = download_entries(full);
        checks.equal(std::vector<std::string>(names.begin(), names.end()), std::vector<std::string>{"old"},
                     "full disk: entries");
        for (const fs::path& target : {writable / "target", ro / "target"}) {
            checks.equal(web_download(state, server.url("/small"), target.native()), std::string("ok"), target.native());
            checks.equal(slurp(writable / "source"), std::string("small body"), target.native() + ": contents");
            std::ofstream(writable / "source", std::ios::trunc) << "old";
        }
        const auto left = download_entries(writable);
        checks.equal(std::vector<std::string>(left.begin(), left.end()),
                     std::vector<std::string>{"source", "target"}, "mount point: entries");
        return {checks.failures().empty() ? 0 : 1, checks.failures()};
    });
    if (outcome_of.skipped) GTEST_SKIP() << "mount namespace not available: " << outcome_of.text;
    ASSERT_FALSE(outcome_of.signalled);
    EXPECT_EQ(outcome_of.status, 0) << outcome_of.text;
}

}  // namespace
