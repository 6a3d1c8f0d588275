/*
 * Checks how a host record is built and written out. The host name comes from a source function
 * and the domain from what `hostname --fqdn` prints; both are lower-cased, and either is left
 * absent when it cannot be had. Most tests replace one or both inputs, the first with a fixed
 * source, the second with a HostRoot whose search path or runner they control, so the results do
 * not depend on the machine. Joining the two parts is a separate step, set_fqdn_hostname, to be
 * called after create. The kernel's own name is read in two tests, one of them in a forked child.
 */
#include "agent_types/host_info.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/command.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace {

using agent_types::HostInfo;
using support::testing::IsOk;
using support::testing::TempDir;

// The lambda holds its own copy of the name, so the source stays usable after the argument is gone
// and gives the same answer on each call.
agent_types::HostNameSource fixed_name(std::string name) {
    return [name] { return std::expected<std::string, support::IoError>(name); };
}

// A search path holding only a fake `hostname` that prints `output` exactly.
struct FakeHostname {
    // root refers to this directory by path only, so the whole FakeHostname has to stay alive
    // while create runs.
    TempDir dir;
    support::HostRoot root;
    explicit FakeHostname(std::string_view output) {
        auto printed = dir.write("output", output);
        // The text goes through a file and `cat`, not into the script itself, so carriage returns,
        // missing final newlines and invalid UTF-8 bytes arrive without any shell quoting.
        support::testing::write_script(dir / "bin", "hostname", "exec cat '" + printed.string() + "'\n");
        root.search_path = (dir / "bin").string();
    }
};

TEST(HostInfo, HostNameAndDomainFromTheSystemAndHostnameFqdn) {
    FakeHostname fake("WEB01.Corp.Example.COM\n");
    HostInfo info = HostInfo::create(fixed_name("WEB01"), fake.root);
    EXPECT_EQ(info.hostname, "web01");
    EXPECT_EQ(info.domain, "corp.example.com");
    // create fills the host name and the domain only; the other five fields stay absent until
    // someone sets them.
    EXPECT_EQ(info.osVersion, std::nullopt);
    EXPECT_EQ(info.architecture, std::nullopt);
    EXPECT_EQ(info.cpe23Uri, std::nullopt);
    EXPECT_EQ(info.ip, std::nullopt);
    EXPECT_EQ(info.agentId, std::nullopt);

    info.set_fqdn_hostname();
    EXPECT_EQ(info.hostname, "web01.corp.example.com");
    EXPECT_EQ(info.domain, "corp.example.com");

    auto json = info.to_json_text();
    ASSERT_THAT(json, IsOk());
    // Comparing raw text pins the key order and shows that absent fields are written as null, not
    // left out.
    EXPECT_EQ(*json,
              R"({"hostname":"web01.corp.example.com","osVersion":null,"domain":"corp.example.com",)"
              R"("architecture":null,"cpe23Uri":null,"ip":null,"agentId":null})");
}

TEST(HostInfo, DomainFromWhatHostnameFqdnPrints) {
    struct Case {
        std::string printed;
        std::optional<std::string> domain;
        std::string fqdn;  // host name "web01" after set_fqdn_hostname
    };
    // The domain is what follows the first dot of the trimmed output. Without a dot it is absent,
    // while "web01." gives a present but empty domain, and set_fqdn_hostname then adds no trailing
    // dot. The printed first label is never used as host name: "localhost" still leaves "web01"
    // from the source.
    const Case cases[] = {
        {"WEB01.Corp.Example.COM\r\n", "corp.example.com", "web01.corp.example.com"},
        {"  web01.example.com \t\n", "example.com", "web01.example.com"},
        {"localhost\n", std::nullopt, "web01"},
        {"web01.\n", "", "web01"},
        {"web01\n", std::nullopt, "web01"},
        {"", std::nullopt, "web01"},
        {"web01.\xc3\x84RGER.Example\n", "\xc3\xa4rger.example", "web01.\xc3\xa4rger.example"},
        {"web01.a.b.c", "a.b.c", "web01.a.b.c"},
        {"web01.bad\xff\n", std::nullopt, "web01"},   // not UTF-8
        {"\xe2\x80\x83web01.Example\xe2\x80\x83\n", "example", "web01.example"},  // EM SPACE trimmed
    };
    for (const auto& c : cases) {
        FakeHostname fake(c.printed);
        HostInfo info = HostInfo::create(fixed_name("web01"), fake.root);
        EXPECT_EQ(info.domain, c.domain) << c.printed;
        info.set_fqdn_hostname();
        EXPECT_EQ(info.hostname, c.fqdn) << c.printed;
    }
}

TEST(HostInfo, NoHostnameCommandLeavesDomainAbsent) {
    TempDir empty;
    support::HostRoot root;
    root.search_path = empty.path().string();
    // With nothing to run, create still returns a record, not an error. Comparing it whole shows
    // that no other field was touched.
    HostInfo info = HostInfo::create(fixed_name("web01"), root);
    EXPECT_EQ(info.hostname, "web01");
    HostInfo expected;
    expected.hostname = "web01";
    EXPECT_EQ(info, expected);
}

// A runner that records what it was asked to run and answers as told.
class ScriptedRunner final : public support::CommandRunner {
public:
    std::vector<std::vector<std::string>> calls;
    std::optional<std::string> answer;  // absent: the command cannot start

    std::expected<support::CommandOutput, support::IoError> run(const std::vector<std::string>& argv,
                                                               const std::string&, std::uint64_t,
                                                               const std::optional<support::CommandDeadline>&,
                                                               const support::CommandStop&) override {
        // Recorded before the answer is looked at, so a command that fails to start is counted
        // too.
        calls.push_back(argv);
        if (!answer) return std::unexpected(support::IoError::from_errno(ENOENT));
        support::CommandOutput out;
        out.out = *answer;
        // In a wait status the exit code sits in bits 8 to 15, so 1 << 8 is a normal exit with
        // code 1.
        out.wait_status = 1 << 8;  // exit status 1: not looked at
        return out;
    }
    // This and start fail with ENOSYS, so no real process can be started through this runner.
    std::expected<void, support::IoError> spawn_detached(const std::vector<std::string>&,
                                                         const std::string&) override {
        return std::unexpected(support::IoError::from_errno(ENOSYS));
    }
    std::expected<pid_t, support::IoError> start(const std::vector<std::string>&, const std::string&,
                                                 support::ChildStdin) override {
        return std::unexpected(support::IoError::from_errno(ENOSYS));
    }
};

TEST(HostInfo, RunsHostnameFqdnThroughTheRootsRunnerAndIgnoresItsStatus) {
    // Shared with root, so the test can change the answer and read the recorded calls after create
    // has used it.
    auto runner = std::make_shared<ScriptedRunner>();
    runner->answer = "db1.Example.org\n";
    support::HostRoot root;
    root.runner = runner;
    HostInfo info = HostInfo::create(fixed_name("db1"), root);
    ASSERT_EQ(runner->calls.size(), 1u);
    EXPECT_EQ(runner->calls[0], (std::vector<std::string>{"hostname", "--fqdn"}));
    EXPECT_EQ(info.domain, "example.org");

    // The next run now fails with ENOENT, which must give an absent domain and not the one read
    // before.
    runner->answer.reset();
    EXPECT_EQ(HostInfo::create(fixed_name("db1"), root).domain, std::nullopt);
}

TEST(HostInfo, HostNameFromTheSystemCall) {
    auto runner = std::make_shared<ScriptedRunner>();
    runner->answer = "x\n";
    support::HostRoot root;
    root.runner = runner;
    struct Case {
        std::expected<std::string, support::IoError> read;
        std::optional<std::string> hostname;
    };
    // A name that is not UTF-8 and a failed read both end as an absent host name, since create has
    // no error to return. The length 7 is needed because a string built from the bare literal
    // would already stop at the zero byte.
    const Case cases[] = {
        {"WEB01", "web01"},
        {"\xc3\x85SA-\xc4\xb0", "\xc3\xa5sa-i\xcc\x87"},  // full lower-casing: U+0130 becomes i + U+0307
        {std::string("abc\0def", 7), "abc"},                // bytes up to the first zero byte
        {"bad\xff", std::nullopt},
        {std::unexpected(support::IoError::from_errno(ENAMETOOLONG)), std::nullopt},
    };
    for (const auto& c : cases) {
        auto source = [&] { return c.read; };
        EXPECT_EQ(HostInfo::create(source, root).hostname, c.hostname);
    }
}

TEST(HostInfo, SystemHostNameMatchesTheKernel) {
    auto name = agent_types::system_host_name();
    ASSERT_THAT(name, IsOk());
    // The proc file ends in a newline that the system call does not return, so it is stripped
    // before comparing. No lower-casing is expected here; that happens in create.
    std::string kernel = support::testing::slurp("/proc/sys/kernel/hostname");
    while (!kernel.empty() && kernel.back() == '\n') kernel.pop_back();
    EXPECT_EQ(*name, kernel);
}

TEST(HostInfo, HostNameOfTheFullMaximumLength) {
    // In a child with its own UTS namespace: a 64-character name (the Linux
    // maximum) must come out whole.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // An assertion failing in the child would not reach the parent's test result, so the child
    // sends its outcome as text through the pipe.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        // Does not return: _exit ends the child without running exit handlers or flushing stdio
        // buffers copied from the parent. Code after a report call therefore runs only if its
        // condition was false.
        auto report = [&](std::string_view text) {
            (void)!::write(pipe_fds[1], text.data(), text.size());
            ::_exit(0);
        };
        // A new UTS namespace needs privileges, so a refusal skips the test. Once it succeeds,
        // sethostname changes the name for this child alone.
        if (::unshare(CLONE_NEWUTS) != 0) report(std::string("skip:") + std::strerror(errno));
        const std::string name = std::string(60, 'A') + "B.cD";
        if (::sethostname(name.data(), name.size()) != 0) report(std::string("skip:") + std::strerror(errno));
        auto read = agent_types::system_host_name();
        if (!read) report("error:" + read.error().display());
        support::HostRoot root;
        // A runner without an answer acts as a command that cannot start, so the child runs no
        // real `hostname`.
        root.runner = std::make_shared<ScriptedRunner>();
        auto info = HostInfo::create(root);
        report("name:" + *read + "|" + info.hostname.value_or("<absent>"));
    }
    ::close(pipe_fds[1]);
    // The loop ends at end of file, which comes only when all write ends are closed: the parent's
    // just above, the child's at its exit.
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (got.starts_with("skip:")) GTEST_SKIP() << "cannot set a host name in a new UTS namespace: " << got.substr(5);
    // 60 + 4 = 64 characters: the raw name keeps its case, the record's is lower-cased. A child
    // that died early leaves an empty text and fails here.
    EXPECT_EQ(got, "name:" + std::string(60, 'A') + "B.cD|" + std::string(60, 'a') + "b.cd");
}

TEST(HostInfo, SetFqdnHostname) {
    HostInfo info;
    info.hostname = "web01";
    // The domain is trimmed only for joining; the stored field keeps its blanks, as the last check
    // of this record shows.
    info.domain = " example.com\n";
    info.set_fqdn_hostname();
    EXPECT_EQ(info.hostname, "web01.example.com");
    info.set_fqdn_hostname();  // appends again
    EXPECT_EQ(info.hostname, "web01.example.com.example.com");
    EXPECT_EQ(info.domain, " example.com\n");

    HostInfo blank;
    blank.hostname = " Web01 ";
    // Trimmed, this is empty, so nothing is appended, not even a dot.
    blank.domain = " \t";
    blank.set_fqdn_hostname();
    EXPECT_EQ(blank.hostname, " Web01 ");  // the host name itself is not trimmed

    HostInfo nameless;
    nameless.domain = "example.com";
    nameless.set_fqdn_hostname();
    EXPECT_EQ(nameless.hostname, std::nullopt);
}

TEST(HostInfo, JsonAlwaysHasAllSevenKeysInOrder) {
    HostInfo only_name;
    only_name.hostname = "web01";
    EXPECT_EQ(only_name.to_json_text().value(),
              R"({"hostname":"web01","osVersion":null,"domain":null,"architecture":null,"cpe23Uri":null,)"
              R"("ip":null,"agentId":null})");

    // Members are given in the order of the JSON keys. The quote and the backslash must come out
    // escaped.
    HostInfo full{"h\"1", "Debian GNU/Linux 12 64-bit", "d\\x", "64-bit", "cpe:2.3:o:debian", "10.0.0.5",
                  "3f2b0c1e-0000-4000-8000-000000000001"};
    EXPECT_EQ(full.to_json_text().value(),
              R"({"hostname":"h\"1","osVersion":"Debian GNU/Linux 12 64-bit","domain":"d\\x",)"
              R"("architecture":"64-bit","cpe23Uri":"cpe:2.3:o:debian","ip":"10.0.0.5",)"
              R"("agentId":"3f2b0c1e-0000-4000-8000-000000000001"})");
    // Comparing parsed values ignores key order, so this checks content only; the raw texts above
    // check the order.
    EXPECT_EQ(nlohmann::json::parse(*full.to_json_text()), full.to_value());
    EXPECT_EQ(nlohmann::json::parse(*only_name.to_json_text()), only_name.to_value());

    HostInfo copy = full.clone();
    EXPECT_EQ(copy, full);

    HostInfo bad;
    // The byte 0xff cannot occur in UTF-8, so writing must fail with an error value and not
    // produce broken JSON.
    bad.ip = "10.0.0.\xff";
    auto failed = bad.to_json_text();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "text contains invalid UTF-8 characters");
}

}  // namespace
