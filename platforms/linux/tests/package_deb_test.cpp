// The package verifier on a fixture host: fake `dpkg` and `which` scripts
// that log their arguments, md5sums lists under the root prefix, and a clock
// the tests move.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platforms/linux/package/deb.hpp"
#include "platforms/linux/package_manager.hpp"
#include "platforms/linux/tests/install_fixture.hpp"
#include "support/testing/test_support.hpp"

namespace linux_survey::package_manager {
namespace {

namespace fs = std::filesystem;
using install_testing::FakeCommand;
using install_testing::FakeHost;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::SizeIs;

// Three different values of md5 length. Tests put some of them in the lists and use another as the
// digest that must not match.
const std::string kDebMd5A = "0123456789abcdef0123456789abcdef";
const std::string kDebMd5B = "fedcba9876543210fedcba9876543210";
const std::string kDebMd5C = "00112233445566778899aabbccddeeff";

// The name is the bare package name: an owner printed as "libc6:amd64" is still expected as
// "libc6".
PackageMatch deb_match(const std::string& name) { return PackageMatch{{name, PackageManager::Deb}, true}; }

// Keeps the order md5, sha1, sha256. The last two are filler of the right length, 40 and 64
// digits, so only the md5 can decide a match.
std::vector<std::string> deb_hashes(const std::string& md5) {
    return {md5, std::string(40, '1'), std::string(64, '2')};
}

class DebVerifierTest : public ::testing::Test {
protected:
    DebVerifierTest() { fs::create_directories(host.path("/var/lib/dpkg/info")); }

    // The clock lambda reads `now` through the fixture at each call, so moving `now` also ages
    // what an existing verifier holds. The deadlines of 300 ms are kept short because a command
    // that hangs is waited for in real time.
    VerifierSettings settings() {
        VerifierSettings s;
        s.clock = [this] { return now; };
        s.deadline = {std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
        return s;
    }
    // Each call builds a verifier with nothing kept. Tests that check caching hold on to one;
    // loops that need a fresh lookup call this every time.
    std::unique_ptr<PackageVerifier> verifier() {
        return std::make_unique<PackageVerifier>(PackageManager::Deb, settings(), host.root());
    }
    // `owner` goes into the file name unchanged, which lets tests plant lists under names with
    // blanks, colons or an architecture.
    void md5sums(const std::string& owner, const std::string& body) {
        host.tmp().write("root/var/lib/dpkg/info/" + owner + ".md5sums", body);
    }
    // A fake dpkg that names `owner` as the owner of every path it is asked
    // about that starts with one of `known` prefixes.
    void dpkg_owning(const std::string& owner, const std::vector<std::string>& known) {
        // The script walks all its arguments, so one call can answer for many paths. "-S" fits no
        // prefix and prints nothing. The prefix is quoted while the star stays outside the quotes,
        // so only the star acts as a pattern.
        std::string body = "for a in \"$@\"; do\n  case \"$a\" in\n";
        for (const auto& prefix : known) {
            body += "    " + install_testing::sh_quote(prefix) + "*) printf '%s: %s\\n' " +
                    install_testing::sh_quote(owner) + " \"$a\";;\n";
        }
        body += "  esac\ndone\n";
        host.command_script("dpkg", body);
    }
    // Keeps the order of the log and drops calls to other fakes, so tests can compare the exact
    // dpkg command lines.
    std::vector<std::string> dpkg_calls() const {
        std::vector<std::string> out;
        for (auto& call : host.calls())
            if (call.starts_with("dpkg ")) out.push_back(call);
        return out;
    }

    FakeHost host;
    // Stands still unless a test adds to it, which makes ages exact: 3599 s and 3600 s can be told
    // apart without waiting.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
};

// The fake exits with status 1 and still prints a usable owner line, so the answer has to come
// from the output and not from the exit status.
TEST_F(DebVerifierTest, DiversionLinesArePassedOverAndOwnersAreTriedInOrder) {
    // `dpkg -S /usr/bin/pg_config` on the development host.
    host.command_by_args("dpkg", {{"-S /usr/bin/pg_config",
                                   {1, "",
                                    "diversion by postgresql-common from: /usr/bin/pg_config\n"
                                    "diversion by postgresql-common to: /usr/bin/pg_config.libpq-dev\n"
                                    "postgresql-common, libpq-dev: /usr/bin/pg_config\n"}}});
    // The third digest is listed here under another path. Matching on the digest alone would
    // wrongly accept the last case.
    md5sums("postgresql-common", kDebMd5C + "  usr/share/postgresql-common/pg_wrapper\n" + kDebMd5A +
                                     "  usr/bin/pg_config\n");
    // The same path with another digest: the first owner's list fails for this one, and the lookup
    // has to go on to the second owner.
    md5sums("libpq-dev", kDebMd5B + "  usr/bin/pg_config\n");
    // What reading the text before the first ':' as the owner would open.
    md5sums("diversion by postgresql-common from", kDebMd5C + "  usr/bin/pg_config\n");

    struct Case {
        std::string md5;
        std::optional<PackageMatch> expected;
    };
    const std::vector<Case> cases = {
        {kDebMd5A, deb_match("postgresql-common")},
        {kDebMd5B, deb_match("libpq-dev")},
        {kDebMd5C, std::nullopt},
    };
    // One verifier serves all cases, so the owners found for the first digest are also used for
    // the next two.
    auto v = verifier();
    for (const auto& c : cases) {
        EXPECT_EQ(v->verify("/usr/bin/pg_config", deb_hashes(c.md5)), c.expected) << c.md5;
    }
}

// Two things are kept separately: the owner of a path, found by running dpkg, and the answer for a
// path with its digests. New digests need a new check against the list but no new dpkg call.
TEST_F(DebVerifierTest, OneLookupPerPathWhileTheAnswerFollowsTheDigests) {
    host.command_by_args("dpkg", {{"-S /usr/bin/tool", {0, "", "tool: /usr/bin/tool\n"}}});
    md5sums("tool", kDebMd5A + "  usr/bin/tool\n");
    auto v = verifier();

    EXPECT_THAT(v->verify("/usr/bin/tool", deb_hashes(kDebMd5A)), Optional(deb_match("tool")));
    EXPECT_EQ(v->verify("/usr/bin/tool", deb_hashes(kDebMd5B)), std::nullopt);
    EXPECT_THAT(v->verify("/usr/bin/tool", deb_hashes(kDebMd5A)), Optional(deb_match("tool")));
    // The free function goes through the same verifier, so its answer is kept there as well and
    // counts in the size below.
    EXPECT_EQ(verify_package_file(*v, "/usr/bin/tool", deb_hashes(kDebMd5C)), std::nullopt);
    EXPECT_THAT(dpkg_calls(), ElementsAre("dpkg -S /usr/bin/tool"));

    // Both answers are kept, the negative one too, with the time of their check.
    const auto kept = v->cached("/usr/bin/tool", deb_hashes(kDebMd5B));
    ASSERT_TRUE(kept.has_value());
    // The outer optional says that an answer is kept; the inner one is that answer, here "no
    // match".
    EXPECT_EQ(kept->result, std::nullopt);
    EXPECT_EQ(kept->checked, now);
    // One entry each for the digests A, B and C; asking for A a second time adds none.
    EXPECT_EQ(v->cache_size(), 3u);
}

// Paths that a command could take for an option, relative ones, the empty one, and ones holding a
// newline or a NUL are refused before anything runs. The rule is the same for all three package
// managers.
TEST_F(DebVerifierTest, OnlyAbsolutePathsAreLookedUp) {
    host.command("dpkg", {0, "", "tool: -x\n"});
    md5sums("tool", kDebMd5A + "  x\n");
    // The last path needs its explicit length of 13, eleven characters plus the NUL and the "x",
    // or the string would end at the NUL and become a valid path.
    const std::vector<std::string> refused = {
        "-x", "--admindir=/tmp/x", "bin/ls", "", "/usr/bin/a\nb", std::string("/usr/bin/ls\0x", 13)};
    host.command("rpm", {0, "", "tool\n"});
    host.command("pacman", {0, "", "-x is owned by tool 1.0-1\n"});
    for (const auto kind : {PackageManager::Deb, PackageManager::Rpm, PackageManager::Pacman}) {
        PackageVerifier v(kind, settings(), host.root());
        for (const auto& path : refused) EXPECT_EQ(v.verify(path, deb_hashes(kDebMd5A)), std::nullopt) << path;
        // The batch path has to apply the same refusal, since it would put these strings on a
        // command line too.
        v.prefetch(refused);
        // A refusal is not kept as an answer.
        EXPECT_EQ(v.cache_size(), 0u);
    }
    EXPECT_THAT(host.calls(), IsEmpty());
}

// dpkg prints "libc6:amd64" as the owner. The list under that full name is tried first and the
// bare name only when the first is missing. In the third case the full-name list exists with
// another digest, so the matching bare list must not rescue the answer.
TEST_F(DebVerifierTest, ArchQualifiedOwnersReadTheirOwnListFirst) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> lists;
        std::optional<PackageMatch> expected;
    };
    const std::string line = kDebMd5A + "  lib/x86_64-linux-gnu/libc.so.6\n";
    const std::vector<Case> cases = {
        {"arch list", {{"libc6:amd64", line}}, deb_match("libc6")},
        {"bare list when the arch one is missing", {{"libc6", line}}, deb_match("libc6")},
        {"bare list not read when the arch one exists",
         {{"libc6:amd64", kDebMd5B + "  lib/x86_64-linux-gnu/libc.so.6\n"}, {"libc6", line}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        // The lists of the case before would otherwise still be there and change which one is
        // found.
        fs::remove_all(host.path("/var/lib/dpkg/info"));
        for (const auto& [owner, body] : c.lists) md5sums(owner, body);
        host.command("dpkg", {0, "", "libc6:amd64: /lib/x86_64-linux-gnu/libc.so.6\n"});
        // A fresh verifier per case, because path and digests are the same each time and a kept
        // answer would be returned.
        EXPECT_EQ(verifier()->verify("/lib/x86_64-linux-gnu/libc.so.6", deb_hashes(kDebMd5A)), c.expected)
            << c.name;
    }
}

// Owner names become part of a file name, so a name that could leave the info directory or is
// malformed must stop the lookup before a list is opened.
TEST_F(DebVerifierTest, UnsafeOwnerNamesReadNothing) {
    // Each list below would match if it were read.
    host.tmp().write("root/var/lib/etc/passwd.md5sums", kDebMd5A + "  usr/bin/tool\n");
    // A blank inside an owner name is refused even though a list of exactly that name exists.
    md5sums("evil pkg", kDebMd5A + "  usr/bin/tool\n");
    // This list is valid and its owner comes first in "tool, ../../etc/passwd". No match is
    // expected there, so one bad name voids the whole owner line.
    md5sums("tool", kDebMd5A + "  usr/bin/tool\n");
    // Cutting the architecture from ":amd64" leaves an empty name, and from "..:amd64" it leaves
    // the parent directory.
    md5sums(":amd64", kDebMd5A + "  usr/bin/tool\n");
    const std::vector<std::string> outputs = {
        "../../etc/passwd: /usr/bin/tool\n",
        "evil pkg: /usr/bin/tool\n",
        "tool, ../../etc/passwd: /usr/bin/tool\n",
        ":amd64: /usr/bin/tool\n",
        "..:amd64: /usr/bin/tool\n",
    };
    for (const auto& output : outputs) {
        host.command("dpkg", {0, "", output});
        EXPECT_EQ(verifier()->verify("/usr/bin/tool", deb_hashes(kDebMd5A)), std::nullopt) << output;
    }
}

// The bad byte stands in the second line, while the first line alone would give a match. The
// output is therefore dropped as a whole, and the empty answer is kept like any other: the second
// verify runs no command.
TEST_F(DebVerifierTest, OutputThatIsNotUtf8GivesNoAnswerAndIsKept) {
    host.command("dpkg", {0, "", "tool: /usr/bin/tool\nother: /usr/share/caf\xe9\n"});
    md5sums("tool", kDebMd5A + "  usr/bin/tool\n");
    auto v = verifier();
    EXPECT_EQ(v->verify("/usr/bin/tool", deb_hashes(kDebMd5A)), std::nullopt);
    EXPECT_EQ(v->verify("/usr/bin/tool", deb_hashes(kDebMd5A)), std::nullopt);
    EXPECT_THAT(dpkg_calls(), ElementsAre("dpkg -S /usr/bin/tool"));
    EXPECT_TRUE(v->cached("/usr/bin/tool", deb_hashes(kDebMd5A)).has_value());
}

// Opening a FIFO for reading blocks until a writer comes, and none ever does here. A plain open
// would hang the test, so the list must be recognised as no regular file without waiting.
TEST_F(DebVerifierTest, Md5sumsFifoIsRefusedAtOnce) {
    host.command("dpkg", {0, "", "tool: /usr/bin/tool\n"});
    ASSERT_EQ(::mkfifo(host.path("/var/lib/dpkg/info/tool.md5sums").c_str(), 0644), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(verifier()->verify("/usr/bin/tool", deb_hashes(kDebMd5A)), std::nullopt);
    // Measured on the real clock, since `now` does not move by itself; five seconds is only a
    // generous bound for "did not block".
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Unlike dpkg's output, a list may hold bytes that are not UTF-8: the first line has some, and the
// two lines after it must still be found. The path is everything after the digest, so "Borland
// Makefiles.rst" keeps its blank.
TEST_F(DebVerifierTest, ListLinesAreReadAsBytesWithBlanksInPaths) {
    const std::string borland = "/usr/share/cmake-3.25/Help/generator/Borland Makefiles.rst";
    host.command_by_args("dpkg", {{"-S " + borland, {0, "", "cmake-data: " + borland + "\n"}},
                                  {"-S /usr/bin/cmake-tool", {0, "", "cmake-data: /usr/bin/cmake-tool\n"}}});
    // Lists name paths without the leading slash, hence substr(1).
    md5sums("cmake-data", kDebMd5C + "  usr/share/caf\xe9\xff.txt\n" + kDebMd5A + "  " + borland.substr(1) +
                              "\n" + kDebMd5B + "  usr/bin/cmake-tool\n");
    auto v = verifier();
    EXPECT_THAT(v->verify(borland, deb_hashes(kDebMd5A)), Optional(deb_match("cmake-data")));
    EXPECT_THAT(v->verify("/usr/bin/cmake-tool", deb_hashes(kDebMd5B)), Optional(deb_match("cmake-data")));
    // The last word alone ("Makefiles.rst") names no path.
    EXPECT_EQ(v->verify("/Makefiles.rst", deb_hashes(kDebMd5A)), std::nullopt);
}

// A file may be known to dpkg as /bin/x while the caller has /usr/bin/x, or the reverse. When the
// first spelling has no owner the other is tried, but only if both name one file on disk.
TEST_F(DebVerifierTest, MergedUsrTriesTheOtherSpellingOfTheSameFile) {
    host.tmp().write("root/usr/bin/tool", "tool");
    // The target is relative, so the link resolves inside the fixture's root and not on the real
    // host.
    fs::create_directory_symlink("usr/bin", host.path("/bin"));
    host.tmp().write("root/usr/sbin/daemon", "daemon");
    fs::create_directories(host.path("/sbin"));
    // A hard link makes one file of two paths with no symlink involved, so the check has to
    // compare the files themselves and not resolved path names.
    fs::create_hard_link(host.path("/usr/sbin/daemon"), host.path("/sbin/daemon"));
    // Same name under both directories but separate files: the package that owns /lib/libx.so says
    // nothing about /usr/lib/libx.so.
    host.tmp().write("root/usr/lib/libx.so", "one");
    host.tmp().write("root/lib/libx.so", "two");
    // Cutting a bare "/usr" would turn /usrlocal/x into "local/x", one file with it.
    host.tmp().write("root/usrlocal/x", "x");
    fs::create_directories(host.path("/local"));
    fs::create_hard_link(host.path("/usrlocal/x"), host.path("/local/x"));
    // Commands not listed get the last argument: status 1 with the message on stderr and no
    // output, as for a path without an owner.
    host.command_by_args("dpkg", {{"-S /bin/tool", {0, "", "tool: /bin/tool\n"}},
                                  {"-S /usr/sbin/daemon", {0, "", "daemon: /usr/sbin/daemon\n"}},
                                  {"-S /lib/libx.so", {0, "", "libx: /lib/libx.so\n"}}},
                         {1, "dpkg-query: no path found matching pattern\n", ""});
    // The list has the /bin spelling only, so the digest must be looked up under the spelling dpkg
    // answered for, not the one the caller gave.
    md5sums("tool", kDebMd5A + "  bin/tool\n");
    md5sums("daemon", kDebMd5A + "  usr/sbin/daemon\n");
    md5sums("libx", kDebMd5A + "  lib/libx.so\n");

    auto v = verifier();
    EXPECT_THAT(v->verify("/usr/bin/tool", deb_hashes(kDebMd5A)), Optional(deb_match("tool")));
    EXPECT_THAT(v->verify("/sbin/daemon", deb_hashes(kDebMd5A)), Optional(deb_match("daemon")));
    // Two different files: the other spelling is never asked about.
    EXPECT_EQ(v->verify("/usr/lib/libx.so", deb_hashes(kDebMd5A)), std::nullopt);
    // "/usrlocal/x" is not below /usr: its other spelling is /usr/usrlocal/x.
    EXPECT_EQ(v->verify("/usrlocal/x", deb_hashes(kDebMd5A)), std::nullopt);
    // The first two paths take two calls each, the last two only one, which shows that the other
    // spelling was ruled out before dpkg was asked.
    EXPECT_THAT(dpkg_calls(), ElementsAre("dpkg -S /usr/bin/tool", "dpkg -S /bin/tool", "dpkg -S /sbin/daemon",
                                          "dpkg -S /usr/sbin/daemon", "dpkg -S /usr/lib/libx.so",
                                          "dpkg -S /usrlocal/x"));
}

// A parsed list is kept between checks, but it has to be dropped when the file changes, as it does
// when a package is upgraded.
TEST_F(DebVerifierTest, ListIsReadAgainWhenItChanges) {
    host.command("dpkg", {0, "", "tool: /usr/bin/tool\n"});
    md5sums("tool", kDebMd5A + "  usr/bin/tool\n");
    auto v = verifier();
    EXPECT_THAT(v->verify("/usr/bin/tool", deb_hashes(kDebMd5A)), Optional(deb_match("tool")));

    // Same size, same inode; only the content and its modification time move.
    const fs::path list = host.path("/var/lib/dpkg/info/tool.md5sums");
    const auto before = fs::last_write_time(list);
    {
        // Opening with in and out does not truncate, so writing 32 characters replaces just the
        // digest and leaves size and inode alone.
        std::ofstream out(list, std::ios::binary | std::ios::in | std::ios::out);
        out << kDebMd5B;
    }
    // Set by hand because two writes close together may get the same timestamp, and nothing else
    // about the file would show the change.
    fs::last_write_time(list, before + std::chrono::seconds(10));
    // These digests have no kept answer yet, so the verifier must go back to the list. Asking for
    // the first digest again would only return what was kept.
    EXPECT_THAT(v->verify("/usr/bin/tool", deb_hashes(kDebMd5B)), Optional(deb_match("tool")));
    EXPECT_EQ(v->verify("/usr/bin/tool", deb_hashes(kDebMd5C)), std::nullopt);
    // The owner of the path stays known; a changed list does not cause another dpkg call.
    EXPECT_THAT(dpkg_calls(), SizeIs(1));
}

// Parsed lists are held up to a limit in bytes, and older ones must make room for new ones.
TEST_F(DebVerifierTest, KeptListsStayWithinTheirBound) {
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        names.push_back(fmt::format("p{}", i));
        // The long run of '#' has no path after it and so is no entry, yet it gives each list a
        // weight of about 150 KiB.
        md5sums(names.back(), std::string(150 * 1024, '#') + "\n" + kDebMd5A + "  usr/bin/" + names.back() + "\n");
    }
    detail::Md5sumsCache bounded(512 * 1024);
    for (const auto& name : names) {
        auto list = bounded.get(host.path("/var/lib/dpkg/info/" + name + ".md5sums"));
        ASSERT_TRUE(list.has_value());
        EXPECT_TRUE((*list)->matches("usr/bin/" + name, deb_hashes(kDebMd5A)));
        // Checked after each list and not just at the end, so the bound may not be passed in
        // between either.
        EXPECT_LE(bounded.held_bytes(), 512u * 1024);
    }
    // Three lists take about 450 KiB; a fourth would make about 600 KiB and pass the bound of 512
    // KiB.
    EXPECT_EQ(bounded.size(), 3u);
}

// A fake dpkg that records its shell's and its sleeping child's pids, then
// waits for the child (which keeps the output pipes open).
std::string sleeping_dpkg_body(const fs::path& dir, bool ignore_term) {
    std::string body;
    body += "echo $$ > " + install_testing::sh_quote((dir / "shell.pid").native()) + "\n";
    // Has to come before the sleep starts: an ignored signal stays ignored in child processes, so
    // the sleep then survives SIGTERM as well and only SIGKILL ends both.
    if (ignore_term) body += "trap '' TERM\n";
    body += "sleep 30 &\necho $! > " + install_testing::sh_quote((dir / "sleep.pid").native()) + "\nwait\n";
    return body;
}

// True when `pid` is gone or has ended (a zombie of another parent).
bool deb_fake_has_ended(const std::string& pid_text) {
    const fs::path stat = fs::path("/proc") / pid_text / "stat";
    // Polls for up to about two seconds, since a signalled process may take a moment to end.
    for (int i = 0; i < 200; ++i) {
        std::string text;
        if (auto bytes = support::read_host_file(stat); bytes) text = *bytes;
        // The process name stands in parentheses and may itself contain ')', so the state is
        // looked for after the last one.
        const auto close = text.rfind(')');
        // An unreadable stat file leaves the text empty and counts as gone. Otherwise ") Z" marks
        // a zombie, which has ended but was not yet collected by its parent.
        if (text.empty() || (close != std::string::npos && text.compare(close, 3, ") Z") == 0)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A command that overruns must be killed with its children, its missing answer must not be kept,
// and lookups pause for 300 s so that a stuck dpkg does not cost one deadline per file.
TEST_F(DebVerifierTest, CommandPastItsDeadlineIsEndedAndPausesLookups) {
    // The second round needs a harder signal than the first, since shell and child both ignore
    // SIGTERM there.
    for (const bool ignore_term : {false, true}) {
        SCOPED_TRACE(ignore_term ? "ignores SIGTERM" : "ends on SIGTERM");
        const support::testing::TempDir pids;
        host.command_script("dpkg", sleeping_dpkg_body(pids.path(), ignore_term));
        md5sums("tool", kDebMd5A + "  usr/bin/tool\n");
        auto v = verifier();
        // The call log and `now` carry over from one round to the next, so calls are counted from
        // here. The verifier is new in each round and starts without a pause.
        const auto calls_before = dpkg_calls().size();

        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(v->verify("/usr/bin/tool", deb_hashes(kDebMd5A)), std::nullopt);
        // Ten seconds lies well above the deadline and well below the 30 s sleep. Waiting for the
        // output pipes to close would take the full sleep, because the child holds them open.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_FALSE(v->cached("/usr/bin/tool", deb_hashes(kDebMd5A)).has_value());
        // The fake's shell was reaped (its /proc entry is gone) and its child ended.
        const std::string shell = support::testing::slurp(pids / "shell.pid");
        // A killed but uncollected process keeps its /proc entry, so a missing entry proves that
        // the verifier also waited for the shell.
        EXPECT_FALSE(fs::exists(fs::path("/proc") / shell.substr(0, shell.find('\n'))));
        const std::string sleeper = support::testing::slurp(pids / "sleep.pid");
        EXPECT_TRUE(deb_fake_has_ended(sleeper.substr(0, sleeper.find('\n'))));

        // Inside the back-off nothing runs and nothing is kept.
        host.command("dpkg", {0, "", "tool: /usr/bin/tool\n"});
        // From here dpkg would answer at once, so an empty answer one second before the end of the
        // pause can only come from the pause.
        now += std::chrono::seconds(299);
        EXPECT_EQ(v->verify("/usr/bin/tool", deb_hashes(kDebMd5A)), std::nullopt);
        v->prefetch(std::vector<std::string>{"/usr/bin/other"});
        // Only the call that overran; neither the verify nor the prefetch ran another.
        EXPECT_EQ(dpkg_calls().size(), calls_before + 1);
        EXPECT_EQ(v->cache_size(), 0u);

        // After it the command runs again and its answer is kept.
        now += std::chrono::seconds(1);
        EXPECT_THAT(v->verify("/usr/bin/tool", deb_hashes(kDebMd5A)), Optional(deb_match("tool")));
        EXPECT_THAT(v->verify("/usr/bin/tool", deb_hashes(kDebMd5A)), Optional(deb_match("tool")));
        // The overrun call and one after the pause; the second verify was answered from what the
        // first had kept.
        EXPECT_EQ(dpkg_calls().size(), calls_before + 2);
    }
}

// The pause is not special to dpkg. An rpm check takes two commands, -qf for the owner and then
// --dump for the digests, and an overrun in the first one must stop the check there.
TEST_F(DebVerifierTest, RpmCheckPastItsDeadlinePausesLookupsToo) {
    host.sleeping_command("rpm", 30, true);
    PackageVerifier v(PackageManager::Rpm, settings(), host.root());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(v.verify("/usr/bin/tool", deb_hashes(kDebMd5A)), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(v.cache_size(), 0u);

    host.command_by_args("rpm", {{"-qf /usr/bin/tool", {0, "", "tool\n"}},
                                 {"-q --dump tool",
                                  {0, "", "/usr/bin/tool 4 0 " + kDebMd5A + " 0100755 root root 0 0 0 X\n"}}});
    now += std::chrono::seconds(299);
    EXPECT_EQ(v.verify("/usr/bin/tool", deb_hashes(kDebMd5A)), std::nullopt);
    // Still the one call that overran, so the pause held at 299 s.
    EXPECT_THAT(host.calls(), ElementsAre("rpm -qf /usr/bin/tool"));
    now += std::chrono::seconds(1);
    EXPECT_THAT(v.verify("/usr/bin/tool", deb_hashes(kDebMd5A)),
                Optional(PackageMatch{{"tool", PackageManager::Rpm}, true}));
    EXPECT_THAT(v.verify("/usr/bin/tool", deb_hashes(kDebMd5A)),
                Optional(PackageMatch{{"tool", PackageManager::Rpm}, true}));
    // The overrun -qf, then -qf and --dump once the pause is over; the last verify runs nothing.
    EXPECT_THAT(host.calls(), SizeIs(3));
}

// With no dpkg on the fixture host the command fails to start. Unlike an overrun this sets no
// pause: the clock does not move, and the next verify succeeds as soon as dpkg exists.
TEST_F(DebVerifierTest, CommandThatCannotStartIsNotKeptAndDoesNotPause) {
    md5sums("tool", kDebMd5A + "  usr/bin/tool\n");
    auto v = verifier();
    EXPECT_EQ(v->verify("/usr/bin/tool", deb_hashes(kDebMd5A)), std::nullopt);
    EXPECT_EQ(v->cache_size(), 0u);
    host.command("dpkg", {0, "", "tool: /usr/bin/tool\n"});
    EXPECT_THAT(v->verify("/usr/bin/tool", deb_hashes(kDebMd5A)), Optional(deb_match("tool")));
}

// Answers that have reached 3600 s are removed to make room, and younger ones must survive. The
// clock moves in two steps so that both ages are present when the last answer is added.
TEST_F(DebVerifierTest, OldAnswersAreSweptOnceTheCacheIsFull) {
    host.command("dpkg");  // knows nothing
    std::vector<std::string> paths;
    for (int i = 0; i < 1101; ++i) paths.push_back("/opt/f" + std::to_string(i));
    auto v = verifier();
    v->prefetch(paths);
    // One call settles the owners of all 1101 paths, so the verify calls below add answers without
    // starting a process each.
    ASSERT_THAT(dpkg_calls(), SizeIs(1));

    for (int i = 0; i < 1000; ++i) (void)v->verify(paths[i], deb_hashes(kDebMd5A));
    now += std::chrono::seconds(1800);
    for (int i = 1000; i < 1100; ++i) (void)v->verify(paths[i], deb_hashes(kDebMd5A));
    // Nothing has reached the age limit yet, so all 1000 and 100 answers are still held.
    EXPECT_EQ(v->cache_size(), 1100u);
    EXPECT_THAT(dpkg_calls(), SizeIs(1));

    // At 3600 s the first thousand go; the younger hundred stay.
    now += std::chrono::seconds(1800);
    (void)v->verify(paths[1100], deb_hashes(kDebMd5A));
    // The hundred answers that are 1800 s old, plus the one just added.
    EXPECT_EQ(v->cache_size(), 101u);
    EXPECT_FALSE(v->cached(paths[0], deb_hashes(kDebMd5A)).has_value());
    EXPECT_TRUE(v->cached(paths[1000], deb_hashes(kDebMd5A)).has_value());
}

// Running dpkg once per file is slow, so prefetch asks for the owners of many paths in one
// command. Later verify calls then only have to read lists.
TEST_F(DebVerifierTest, PrefetchAsksForManyPathsInOneCall) {
    dpkg_owning("tool", {"/usr/bin/t"});
    std::vector<std::string> paths;
    // The expected command line, built in the order of the paths, because the batch keeps that
    // order.
    std::string asked = "dpkg -S";
    for (int i = 0; i < 50; ++i) {
        paths.push_back("/usr/bin/t" + std::to_string(i));
        asked += " " + paths.back();
    }
    md5sums("tool", kDebMd5A + "  usr/bin/t7\n");
    auto v = verifier();
    v->prefetch(paths);
    // The second prefetch finds every owner already known and must not run dpkg again.
    v->prefetch(paths);
    EXPECT_THAT(dpkg_calls(), ElementsAre(asked));
    EXPECT_THAT(v->verify("/usr/bin/t7", deb_hashes(kDebMd5A)), Optional(deb_match("tool")));
    // These digests match nothing and have no kept answers, but the owners are known, so no
    // command runs.
    for (const auto& p : paths) (void)v->verify(p, deb_hashes(kDebMd5B));
    EXPECT_THAT(dpkg_calls(), SizeIs(1));

    // Owner answers are asked for again once an hour old.
    now += std::chrono::seconds(3599);
    v->prefetch(paths);
    EXPECT_THAT(dpkg_calls(), SizeIs(1));
    now += std::chrono::seconds(1);
    // The age is now exactly 3600 s, which already counts as too old.
    v->prefetch(paths);
    EXPECT_THAT(dpkg_calls(), SizeIs(2));
}

// Paths without an owner in the first batch are gathered and asked for under their other spelling
// in a second batch, instead of one call per path.
TEST_F(DebVerifierTest, PrefetchAsksForTheOtherSpellingsInOneMoreCall) {
    fs::create_directory_symlink("usr/bin", host.path("/bin"));
    for (const char* name : {"a", "b", "c"}) host.tmp().write(std::string("root/usr/bin/") + name, name);
    // The fake knows the /bin spelling only: "/usr/bin/a" does not start with "/bin/", so the
    // first call names no owner at all.
    dpkg_owning("tool", {"/bin/"});
    // "bin/c" is left out on purpose: it has an owner but no digest in the list, and so must not
    // match.
    md5sums("tool", kDebMd5A + "  bin/a\n" + kDebMd5A + "  bin/b\n");
    auto v = verifier();
    const std::vector<std::string> paths = {"/usr/bin/a", "/usr/bin/b", "/usr/bin/c", "/usr/bin/missing"};
    v->prefetch(paths);
    // "missing" does not exist on disk, so it has no other spelling of the same file and is absent
    // from the second call.
    EXPECT_THAT(dpkg_calls(), ElementsAre("dpkg -S /usr/bin/a /usr/bin/b /usr/bin/c /usr/bin/missing",
                                          "dpkg -S /bin/a /bin/b /bin/c"));
    EXPECT_THAT(v->verify("/usr/bin/a", deb_hashes(kDebMd5A)), Optional(deb_match("tool")));
    EXPECT_THAT(v->verify("/usr/bin/b", deb_hashes(kDebMd5A)), Optional(deb_match("tool")));
    EXPECT_EQ(v->verify("/usr/bin/c", deb_hashes(kDebMd5A)), std::nullopt);
    EXPECT_EQ(v->verify("/usr/bin/missing", deb_hashes(kDebMd5A)), std::nullopt);
    // Paths that ended without an owner are remembered too; verifying them adds no call.
    EXPECT_THAT(dpkg_calls(), SizeIs(2));
}

// The length of a command line is limited by the system, so a large prefetch has to be cut into
// several calls.
TEST_F(DebVerifierTest, PrefetchSplitsCallsAtTheArgumentBound) {
    host.command("dpkg");
    std::vector<std::string> paths;
    // Each path is 5 + 990 + 4 = 999 characters, or 1000 with its separator, and starting at 1000
    // keeps the number at four digits. The 300 paths come to 300,000 bytes.
    for (int i = 0; i < 300; ++i) paths.push_back("/opt/" + std::string(990, 'x') + std::to_string(1000 + i));
    auto v = verifier();
    v->prefetch(paths);
    const auto calls = dpkg_calls();
    ASSERT_THAT(calls, SizeIs(3));
    std::vector<std::string> asked;
    for (const auto& call : calls) {
        std::size_t bytes = 0;
        // Splitting at blanks is enough here because none of these paths contains one.
        std::istringstream words(call.substr(std::string("dpkg -S ").size()));
        for (std::string word; words >> word;) {
            // The extra one stands for the separator after each argument.
            bytes += word.size() + 1;
            asked.push_back(word);
        }
        EXPECT_LE(bytes, PackageVerifier::kBatchArgumentBytes);
    }
    // Comparing the joined calls with the input shows that no path was lost, repeated or moved
    // where the batches were cut.
    EXPECT_EQ(asked, paths);
    for (const auto& p : paths) EXPECT_EQ(v->verify(p, deb_hashes(kDebMd5A)), std::nullopt);
    // Paths without an owner count as answered by the prefetch, so none is asked for singly.
    EXPECT_THAT(dpkg_calls(), SizeIs(3));
}

// One bad line spoils the output of the whole batch, including the good line for /usr/bin/a.
// Nothing may be recorded from it, neither owners nor "no owner", so verify falls back to a call
// for its own path.
TEST_F(DebVerifierTest, PrefetchLeavesABatchWithOutputThatIsNotUtf8ToSingleCalls) {
    host.command_by_args("dpkg", {{"-S /usr/bin/a /usr/bin/b", {0, "", "a: /usr/bin/a\nb: /usr/share/caf\xe9\n"}},
                                  {"-S /usr/bin/a", {0, "", "a: /usr/bin/a\n"}}});
    md5sums("a", kDebMd5A + "  usr/bin/a\n");
    auto v = verifier();
    v->prefetch(std::vector<std::string>{"/usr/bin/a", "/usr/bin/b"});
    EXPECT_THAT(v->verify("/usr/bin/a", deb_hashes(kDebMd5A)), Optional(deb_match("a")));
    EXPECT_THAT(dpkg_calls(), ElementsAre("dpkg -S /usr/bin/a /usr/bin/b", "dpkg -S /usr/bin/a"));
}

// A line is cut at its first ": " and counts only if a path starting with '/' follows. A colon
// without a blank stays in the owner, as in "libc6:amd64", and later colons stay in the path. An
// empty name in the list drops the line, while "pkg," holds no ", " to split at and stays one
// name.
TEST(DpkgOwnerLines, CutsOwnerListsAndPassesOverOtherLines) {
    const auto lines = detail::parse_dpkg_owner_lines(
        "diversion by postgresql-common from: /usr/bin/pg_config\n"
        "postgresql-common, libpq-dev: /usr/bin/pg_config\n"
        "libc6:amd64: /lib/x86_64-linux-gnu/libc.so.6\n"
        "dpkg-query: no path found matching pattern /nothing\n"
        "pkg: /path: with colon\n"
        ", pkg: /empty-owner\n"
        "pkg,: /trailing-comma\n"
        "no separator\n");
    using Owners = std::vector<std::string>;
    // The result is keyed by path. The diversion line names the same path as the line after it but
    // adds no owner.
    EXPECT_EQ(lines, (std::map<std::string, Owners>{
                         {"/usr/bin/pg_config", Owners{"postgresql-common", "libpq-dev"}},
                         {"/lib/x86_64-linux-gnu/libc.so.6", Owners{"libc6:amd64"}},
                         {"/path: with colon", Owners{"pkg"}},
                         {"/trailing-comma", Owners{"pkg,"}},
                     }));
}

// Any run of blanks and tabs ends the digest. Blanks inside or after the path belong to it, and a
// line without a path gives nothing.
TEST(Md5sumsLines, DigestIsTheFirstWordAndThePathTheRest) {
    struct Case {
        std::string line;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    const std::vector<Case> cases = {
        {"abc  usr/bin/ls", std::pair{"abc", "usr/bin/ls"}},
        {"abc  usr/share/Borland Makefiles.rst", std::pair{"abc", "usr/share/Borland Makefiles.rst"}},
        {"abc \t usr/x ", std::pair{"abc", "usr/x "}},
        {"abc", std::nullopt},
        {"abc   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = detail::parse_md5sums_line(c.line);
        // Must be an ASSERT: the block below reads both optionals after testing only one of them.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.line;
        if (parsed) {
            EXPECT_EQ(parsed->digest, c.expected->first);
            EXPECT_EQ(parsed->path, c.expected->second);
        }
    }
}

class PackageDetectionTest : public ::testing::Test {
protected:
    FakeHost host;
};

// All three programs are looked for in the order dpkg, rpm, pacman, even after a hit, and the last
// one found decides. A host with both dpkg and rpm therefore counts as an rpm host.
TEST_F(PackageDetectionTest, LaterHitWinsAndIsLogged) {
    struct Case {
        std::set<std::string> programs;
        PackageManager expected;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"dpkg"}, PackageManager::Deb, "Found package manager: DEB"},
        {{"dpkg", "rpm"}, PackageManager::Rpm, "Found package manager: RPM"},
        {{"dpkg", "pacman"}, PackageManager::Pacman, "Found package manager: Pacman"},
        {{}, PackageManager::None, "Did not find a supported package manager!"},
    };
    for (const auto& c : cases) {
        // A new capture per case, so the single record expected below belongs to this detection
        // alone.
        support::testing::CaptureLog one;
        host.init_systems(c.programs);
        EXPECT_EQ(detect_package_manager({}, host.root())->kind(), c.expected) << c.message;
        const auto records = one.records();
        ASSERT_THAT(records, SizeIs(1)) << c.message;
        EXPECT_EQ(records[0].level, support::log::Level::Info);
        EXPECT_EQ(records[0].target, "linux_survey::package_manager");
        EXPECT_EQ(records[0].message, c.message);
    }
    const auto calls = host.calls();
    // Three `which` calls for each of the four cases: finding dpkg does not cut the search short.
    ASSERT_THAT(calls, SizeIs(3 * cases.size()));
    EXPECT_THAT(std::vector(calls.begin(), calls.begin() + 3), ElementsAre("which dpkg", "which rpm", "which pacman"));
}

// With no `which` on the host, detection looks through the search path itself. It only checks that
// dpkg is there and does not run it, so the call log stays empty.
TEST_F(PackageDetectionTest, WithoutWhichTheSearchPathIsSearched) {
    support::testing::CaptureLog log;
    EXPECT_EQ(detect_package_manager({}, host.root())->kind(), PackageManager::None);
    host.command("dpkg");
    EXPECT_EQ(detect_package_manager({}, host.root())->kind(), PackageManager::Deb);
    EXPECT_TRUE(log.contains(support::log::Level::Info, "Found package manager: DEB"));
    EXPECT_THAT(host.calls(), IsEmpty());
}

// dpkg exists and would name an owner, but `which` reports nothing, so the verifier has no manager
// and must not touch dpkg.
TEST_F(PackageDetectionTest, NoManagerAnswersNothingAndRunsNothing) {
    host.init_systems({});
    host.command("dpkg", {0, "", "tool: /usr/bin/tool\n"});
    auto v = detect_package_manager({}, host.root());
    EXPECT_EQ(v->verify("/usr/bin/tool", deb_hashes(kDebMd5A)), std::nullopt);
    v->prefetch(std::vector<std::string>{"/usr/bin/tool"});
    // Detection itself runs `which`, which would show up in calls(), so this checks commands()
    // instead.
    EXPECT_THAT(host.commands(), IsEmpty());
}

}  // namespace
}  // namespace linux_survey::package_manager
