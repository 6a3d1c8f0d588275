// The "hosts" services kept from nsswitch.conf, and the pinning. Each row of
// the table was checked against glibc 2.36 itself (getaddrinfo in a mount
// and network namespace with the text as /etc/nsswitch.conf) for how it
// reads the line; the filter then keeps `files` and `dns` only.
#include <nss.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/name_services.hpp"
#include "support/testing/test_support.hpp"
#include "tests/rig/namespace.hpp"

namespace {

using support::hosts_services;
using support::testing::TempDir;

// The label is shown when a row fails. The text is a string_view, so a row can carry a NUL byte
// with an explicit length.
struct NsswitchCase {
    std::string_view what;
    std::string_view conf;
    std::string_view hosts;
};

// A bracketed group belongs to the service before it and leaves with it: in "files
// [!UNAVAIL=return] nis [NOTFOUND=return] dns" the second group goes out together with nis. The
// rows for refused lines put "hosts: dns" first on purpose. If a refused line were merely passed
// over, the answer would be "dns"; getting "files dns" shows that it still counts as the last
// hosts line and leaves no services, which brings in the default.
const NsswitchCase kNsswitchCases[] = {
    // The file's own order, foreign services out with their items.
    {"Debian's default", "passwd: files systemd\nhosts:          files dns\n", "files dns"},
    {"files alone stays files (no DNS query)", "hosts: files\n", "files"},
    {"dns alone", "hosts: dns\n", "dns"},
    {"dns first", "hosts: dns files\n", "dns files"},
    {"mdns and myhostname out, with mdns's own item",
     "hosts: files mdns4_minimal [NOTFOUND=return] dns myhostname\n", "files dns"},
    {"systemd-resolved's module and its items out",
     "hosts: resolve [!UNAVAIL=return] files myhostname dns\n", "files dns"},
    {"each kept service keeps its own items",
     "hosts: files [!UNAVAIL=return] nis [NOTFOUND=return] dns [NOTFOUND=return TRYAGAIN=continue]\n",
     "files [!UNAVAIL=return] dns [NOTFOUND=return TRYAGAIN=continue]"},
    {"a kept item still stops before a later service", "hosts: files [NOTFOUND=return] sss ldap dns\n",
     "files [NOTFOUND=return] dns"},
    {"statuses and actions in any case, one spelling back",
     "hosts: files [notfound=RETURN Success=Continue !tryagain=Merge]\n",
     "files [NOTFOUND=return SUCCESS=continue !TRYAGAIN=merge]"},
    {"blanks inside the group", "hosts: files [ NOTFOUND = return\tUNAVAIL=return ] dns\n",
     "files [NOTFOUND=return UNAVAIL=return] dns"},
    {"a group right after the name, a service right after the group",
     "hosts: files[NOTFOUND=return]dns\n", "files [NOTFOUND=return] dns"},
    {"a service twice stays twice", "hosts: dns files dns\n", "dns files dns"},

    // Nothing left, nothing there: files dns.
    {"empty file", "", "files dns"},
    {"no hosts line", "passwd: files\ngroup: files\n", "files dns"},
    {"foreign services only", "hosts: mdns4_minimal [NOTFOUND=return] myhostname mymachines\n", "files dns"},
    {"a line with no services", "hosts:\n", "files dns"},
    {"services are case-sensitive: Files and DNS are modules", "hosts: Files DNS\n", "files dns"},
    {"a group with no service before it ends the list", "hosts: [NOTFOUND=return] files dns\n", "files dns"},

    // Which line.
    {"the last hosts line wins", "hosts: files\npasswd: files\nhosts: dns\n", "dns"},
    {"database names are case-sensitive", "hosts: dns\nHOSTS: files\nHosts: files\n", "dns"},
    {"a name with nothing after it is passed over", "hosts: dns\nhosts", "dns"},
    {"a name with only its line feed has no services", "hosts: dns\nhosts\n", "files dns"},
    {"last line without a line feed", "passwd: files\nhosts: dns", "dns"},
    {"a longer name is another database", "hostsx: dns\nhost: dns\nhosts: files\n", "files"},

    // Spacing and separators.
    {"leading blanks, tabs, doubled colon, carriage return", "  \thosts\t:: dns\tfiles \r\n", "dns files"},
    {"no colon at all", "hosts files\n", "files"},
    {"no blank after the colon", "hosts:dns\n", "dns"},
    {"a colon inside a service makes another word", "hosts: files:dns\n", "files dns"},
    {"a NUL byte ends the line", std::string_view("hosts: files\0 dns\n", 18), "files"},

    // Comments and continuation: whole-line "#" only, no backslash joining.
    {"a commented hosts line names no database", "hosts: dns\n#hosts: files\n# hosts: files\n", "dns"},
    {"# inside a line is a word, not a comment", "hosts: files # dns\n", "files dns"},
    {"# glued to a word makes a foreign word", "hosts: files #dns\n", "files"},
    {"no continuation lines", "hosts: files \\\n  dns\n", "files"},

    // Lines glibc refuses count as none; so do the ones after its first group.
    {"an unknown status", "hosts: dns\nhosts: files [FOUND=return]\n", "files dns"},
    {"an unknown action", "hosts: dns\nhosts: files [NOTFOUND=stop]\n", "files dns"},
    {"an empty group", "hosts: dns\nhosts: files []\n", "files dns"},
    {"an unclosed group", "hosts: dns\nhosts: files [NOTFOUND=return\n", "files dns"},
    {"a status without action", "hosts: dns\nhosts: files [NOTFOUND]\n", "files dns"},
    {"a doubled !", "hosts: dns\nhosts: files [!!NOTFOUND=return]\n", "files dns"},
    {"! apart from its status", "hosts: dns\nhosts: files [! NOTFOUND=return]\n", "files dns"},
    {"a second group ends the list", "hosts: dns [NOTFOUND=return] [TRYAGAIN=return] files\n",
     "dns [NOTFOUND=return]"},
    {"a refused line of another database is not ours to judge", "passwd: files [x]\nhosts: files\n", "files"},
};

TEST(NameServices, HostsLineKeepsFilesAndDnsInTheHostsOrder) {
    for (const auto& c : kNsswitchCases) {
        // Names the row in a failure message, as the loop runs through the whole table in one
        // test.
        SCOPED_TRACE(std::string(c.what));
        EXPECT_EQ(hosts_services(c.conf), c.hosts);
    }
}

// Every text the filter gives is one glibc takes for "hosts"; in a child,
// since pinning changes the process for good.
TEST(NameServices, GlibcTakesEveryFilteredLine) {
    // Empties the stdio buffers so that the child does not start with a copy of the parent's
    // pending output.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A failed expectation in the child would be recorded in the child's memory only, so the
        // verdict has to travel in the exit status. Refusals are counted instead of ending the
        // loop, which prints every refused text in one run.
        int refused = 0;
        for (const auto& c : kNsswitchCases) {
            const std::string hosts = hosts_services(c.conf);
            // Returns 0 when glibc accepts the service list. The fallback text is tried here too,
            // since rows with nothing left to keep yield it.
            if (::__nss_configure_lookup("hosts", hosts.c_str()) != 0) {
                std::fprintf(stderr, "refused: %s\n", hosts.c_str());
                ++refused;
            }
        }
        ::_exit(refused == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code has meaning only after a normal exit, so WIFEXITED is tested first. A child
    // killed by a signal fails here as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(NameServices, FileThatCannotBeReadGivesFilesDns) {
    TempDir tmp;
    const auto fifo = tmp / "fifo";
    // The FIFO never gets a writer, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // 13 bytes over 1 MiB. It starts with a valid line, so a reader that stopped at the limit and
    // used what it had would answer "files" and be caught.
    const auto large = tmp.write("large", "hosts: files\n" + std::string((1 << 20), '#'));
    ::chmod(tmp.write("unreadable", "hosts: dns\n").c_str(), 0);
    // Rows with readable content would give something other than the default if they were used:
    // "files" for the large file, "dns" for the unreadable one. Permission bits do not stop root,
    // so under root the unreadable row uses the missing path instead.
    const std::vector<std::pair<std::string, std::filesystem::path>> rows = {
        {"missing", tmp / "missing"},
        // Refused without being opened: no writer would ever come.
        {"FIFO", fifo},
        {"device", "/dev/zero"},
        {"directory", tmp.path()},
        {"over 1 MiB", large},
        {"unreadable (when not root)", ::geteuid() == 0 ? tmp / "missing" : tmp / "unreadable"},
        {"in a missing folder", tmp / "missing" / "nsswitch.conf"},
    };
    for (const auto& [what, path] : rows) {
        SCOPED_TRACE(what);
        EXPECT_EQ(support::hosts_services_of_file(path), "files dns");
    }
    // The counterpart to the rows above: a readable file in the same folder gives its own answer,
    // so the default is not simply returned for any path.
    EXPECT_EQ(support::hosts_services_of_file(tmp.write("nsswitch.conf", "hosts: files myhostname\n")), "files");
    // The limit itself is read whole.
    std::string at_limit = "hosts: dns\n";
    // Pads to exactly 1,048,576 bytes. The padding forms a second line that starts with "#", a
    // comment, so the hosts line above it still decides.
    at_limit.resize(1 << 20, '#');
    EXPECT_EQ(support::hosts_services_of_file(tmp.write("at-limit", at_limit)), "dns");
}

TEST(NameServices, PinningTakesAFixtureFileAndTheRealOne) {
    TempDir tmp;
    const auto conf = tmp.write("nsswitch.conf", "passwd: files systemd\nhosts: files mdns4_minimal [NOTFOUND=return] dns\n");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Pinning alters name lookup for the whole process, so the three calls are made in a child and
    // the test program keeps its own setup.
    if (pid == 0) {
        const bool fixture = support::pin_name_services(conf).has_value();
        const bool real = support::pin_name_services().has_value();
        // A missing file must not make pinning fail, in keeping with the "files dns" that such a
        // file yields. The three results are stored first so that an early failure does not keep
        // the later calls from running.
        const bool missing = support::pin_name_services(tmp / "missing").has_value();
        ::_exit(fixture && real && missing ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// glibc itself opens /etc/nsswitch.conf once more when the first database
// is pinned, and would wait in that open for a writer to a FIFO.
TEST(NameServices, PinningDoesNotWaitOnAFifoAsTheRealFile) {
    TempDir tmp;
    const auto fifo = tmp / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // The callback's return value comes back as the status. Skipping also has to go through it,
    // because GTEST_SKIP works only in the test body.
    const int status = rig::in_mount_namespace([&] {
        // The bind mount lays the FIFO over the real file inside this namespace only, so the
        // system's own nsswitch.conf is left alone. Where mounting is not permitted the test is
        // skipped.
        if (::mount(fifo.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) return rig::SKIP_STATUS;
        ::alarm(20);  // a wait ends the child with SIGALRM
        // Called without a path, so it works on the real location, which is now the FIFO.
        return support::pin_name_services().has_value() ? 0 : 1;
    });
    if (status == rig::SKIP_STATUS) GTEST_SKIP() << "needs a mount namespace (root)";
    EXPECT_EQ(status, 0);
}

}  // namespace
