// The sshd fixture itself, checked with OpenSSH's own clients: keys of every
// kind log in, the password works, uploads land in the user's home (or on the
// tmpfs inside sshd's namespace), the variants offer and accept what they
// claim, and the host's account files stay as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/command.hpp"
#include "support/testing/test_support.hpp"
#include "tests/rig/sshd.hpp"

// Named (not anonymous): test files share unity batches.
namespace rig_sshd_self_test {

using ::testing::HasSubstr;
using ::testing::Not;

// Client options for a throw-away server: no user configuration, no known
// hosts, never a prompt.
std::vector<std::string> client_options(int port, const std::string& port_flag) {
    // The port flag is a parameter because ssh takes -p, while sftp and scp take -P.
    // LogLevel=ERROR hides the warning about a newly added host key, and the 30 second connect
    // timeout ends before the 60 seconds that run_client allows.
    return {"-F", "/dev/null", port_flag, std::to_string(port), "-o", "StrictHostKeyChecking=no", "-o",
            "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=30"};
}

support::CommandOutput run_client(const std::vector<std::string>& argv) {
    // Throws only when run_command itself reports an error. A client that ends with a non-zero
    // code is returned as usual, so callers must check exit_code().
    auto out = support::run_command(argv, support::HostRoot::real(), support::DEFAULT_OUTPUT_LIMIT,
                                    support::CommandDeadline{std::chrono::seconds(60), std::chrono::seconds(5)});
    if (!out) throw std::runtime_error(argv[0] + ": " + out.error().display());
    return *out;
}

class SshdFixture : public ::testing::Test {
protected:
    // Puts `content` as <home>/<name> with `sftp -b`, logged in with `key`.
    support::CommandOutput sftp_put(const rig::Sshd& sshd, const rig::SshKey& key, const std::string& name,
                                    const std::string& content) {
        // Mode 0600 is needed because OpenSSH clients refuse a private key that others can read.
        // The name is part of each file name, so several uploads in one test keep apart.
        const auto key_file = dir.write("id-" + name, key.private_text, 0600);
        const auto local = dir.write("local-" + name, content);
        // For the name "x" the line is "put <dir>/local-x <home>/x". The paths are not quoted, so
        // the name must not hold spaces. With -b, sftp ends with a non-zero code when the put
        // fails.
        const auto batch = dir.write("batch-" + name, "put " + local.native() + " " + (sshd.home() / name).native() + "\n");
        // IdentitiesOnly keeps other keys, such as those of a running agent, from being offered,
        // so a login proves that this key works.
        std::vector<std::string> argv = {"/usr/bin/sftp", "-b", batch.native(), "-i", key_file.native(),
                                         "-o", "IdentitiesOnly=yes"};
        for (auto& o : client_options(sshd.port(), "-P")) argv.push_back(o);
        argv.push_back(sshd.user() + "@127.0.0.1");
        return run_client(argv);
    }

    // gtest makes a new fixture object for each test, so tests do not share these files.
    support::testing::TempDir dir;
};

TEST_F(SshdFixture, EveryKeyKindPutsAFileByteExactIntoTheHome) {
    // Must come before the server is made, so that a machine that cannot run it skips the test.
    if (auto reason = rig::sshd_unavailable()) GTEST_SKIP() << *reason;
    rig::Sshd sshd;
    std::string content;
    // 7 and 256 share no factor, so every run of 256 bytes holds each byte value once, zero and
    // newline included. A change to text or line ends on the way would show.
    for (int i = 0; i < 70000; ++i) content += static_cast<char>(i * 7 % 256);
    for (const std::string type : {"ed25519", "ecdsa", "rsa-pem", "rsa"}) {
        SCOPED_TRACE(type);
        const auto key = rig::make_ssh_key(type);
        EXPECT_THAT(key.private_text, HasSubstr("PRIVATE KEY-----"));
        // The server is already running and serves all four rounds, so a new key must work without
        // a restart.
        sshd.authorize(key.public_line);
        const auto out = sftp_put(sshd, key, type + ".bin", content);
        ASSERT_EQ(out.exit_code(), 0) << out.err << "\n" << sshd.log();
        // home() is the path as the server sees it and goes into the client's command;
        // home_on_host() is where this process can read the same folder.
        const auto arrived = sshd.home_on_host() / (type + ".bin");
        EXPECT_EQ(support::testing::slurp(arrived), content);
        // The word struct is needed because the function stat has the same name.
        struct stat st{};
        ASSERT_EQ(::stat(arrived.c_str(), &st), 0);
        // The file must belong to the test account, not to the user that started the server.
        EXPECT_EQ(st.st_uid, rig::SSHD_TEST_UID);
    }
    EXPECT_THAT(sshd.log(), HasSubstr("Accepted publickey for " + sshd.user()));
    // The account lives only in sshd's namespace.
    EXPECT_THAT(support::testing::slurp("/etc/passwd"), Not(HasSubstr(sshd.user())));
    EXPECT_THAT(support::testing::slurp("/etc/shadow"), Not(HasSubstr(sshd.user())));
}

TEST_F(SshdFixture, PassphraseEncryptsTheKey) {
    // Only ssh-keygen is used, so this test needs no server and has no skip check.
    for (const std::string type : {"ed25519", "rsa-pem"}) {
        SCOPED_TRACE(type);
        const auto key = rig::make_ssh_key(type, "pass phrase");
        const auto file = dir.write("enc-" + type, key.private_text, 0600);
        // The public half needs the passphrase: a wrong one is refused.
        EXPECT_NE(run_client({"/usr/bin/ssh-keygen", "-y", "-P", "wrong", "-f", file.native()}).exit_code(), 0);
        const auto right = run_client({"/usr/bin/ssh-keygen", "-y", "-P", "pass phrase", "-f", file.native()});
        ASSERT_EQ(right.exit_code(), 0) << right.err;
        // The first 40 characters hold the key type and the start of the key data, so a differing
        // comment at the end of the line does not matter.
        EXPECT_EQ(right.out.substr(0, 40), key.public_line.substr(0, 40));
    }
}

TEST_F(SshdFixture, PasswordLogsInAsTheTestUserWithAShell) {
    if (auto reason = rig::sshd_unavailable()) GTEST_SKIP() << *reason;
    rig::Sshd sshd;
    // ssh asks the askpass program for the password, without a terminal.
    const auto askpass = support::testing::write_script(dir.path(), "askpass", "echo '" + sshd.password() + "'\n");
    // env sets the variables for ssh alone. With "force", ssh uses the askpass program even when a
    // terminal is there, and the single prompt makes a wrong password fail at once.
    std::vector<std::string> argv = {"/usr/bin/env", "SSH_ASKPASS=" + askpass.native(), "SSH_ASKPASS_REQUIRE=force",
                                     "/usr/bin/ssh", "-o", "PreferredAuthentications=password",
                                     "-o", "NumberOfPasswordPrompts=1"};
    for (auto& o : client_options(sshd.port(), "-p")) argv.push_back(o);
    argv.insert(argv.end(), {sshd.user() + "@127.0.0.1", "id -u; pwd; echo $0"});
    const auto out = run_client(argv);
    ASSERT_EQ(out.exit_code(), 0) << out.err << "\n" << sshd.log();
    // One line for each command: the user id, the home as start folder, and the name of the shell
    // that ran them.
    EXPECT_EQ(out.out, "4321\n" + sshd.home().native() + "\nsh\n");
    EXPECT_THAT(sshd.log(), HasSubstr("Accepted password for " + sshd.user()));
}

TEST_F(SshdFixture, TmpfsHomeIsReadThroughSshdsNamespace) {
    if (auto reason = rig::sshd_unavailable()) GTEST_SKIP() << *reason;
    rig::Sshd sshd({.tmpfs_home = true});
    const auto key = rig::make_ssh_key("ed25519");
    sshd.authorize(key.public_line);
    const auto out = sftp_put(sshd, key, "x", "on tmpfs");
    ASSERT_EQ(out.exit_code(), 0) << out.err << "\n" << sshd.log();
    EXPECT_EQ(support::testing::slurp(sshd.home_on_host() / "x"), "on tmpfs");
    // The tmpfs is mounted only in sshd's namespace, so the host must reach it by a path other
    // than home().
    EXPECT_NE(sshd.home_on_host(), sshd.home());
    EXPECT_FALSE(std::filesystem::exists(sshd.home() / "x"));  // the host's folder stays empty
}

TEST_F(SshdFixture, LegacyScpRunsTheServersScpIntoTheHome) {
    if (auto reason = rig::sshd_unavailable()) GTEST_SKIP() << *reason;
    rig::Sshd sshd;
    const auto key = rig::make_ssh_key("ed25519");
    sshd.authorize(key.public_line);
    const auto key_file = dir.write("id", key.private_text, 0600);
    const auto local = dir.write("local", std::string(1000, 'k'));
    // -O picks the old scp protocol, which starts scp on the server; newer clients use SFTP by
    // default. BatchMode turns a would-be password prompt into a failure.
    std::vector<std::string> argv = {"/usr/bin/scp", "-O", "-i", key_file.native(), "-o", "IdentitiesOnly=yes",
                                     "-o", "BatchMode=yes"};
    for (auto& o : client_options(sshd.port(), "-P")) argv.push_back(o);
    argv.insert(argv.end(), {local.native(), sshd.user() + "@127.0.0.1:" + (sshd.home() / "s").native()});
    const auto out = run_client(argv);
    ASSERT_EQ(out.exit_code(), 0) << out.err << "\n" << sshd.log();
    EXPECT_EQ(support::testing::slurp(sshd.home_on_host() / "s"), std::string(1000, 'k'));
}

TEST_F(SshdFixture, VariantsOfferAndAcceptWhatTheyClaim) {
    if (auto reason = rig::sshd_unavailable()) GTEST_SKIP() << *reason;
    // The two login checks share this key, so only the server's settings can make their results
    // differ.
    const auto key = rig::make_ssh_key("rsa");
    const auto key_file = dir.write("id-rsa", key.private_text, 0600);
    // A login whose RSA signature is SHA-1 (ssh-rsa), as older clients make.
    const auto sha1_login = [&](const rig::Sshd& sshd) {
        // Without the last option the client could sign with SHA-2 using the same RSA key, and the
        // login would not test ssh-rsa.
        std::vector<std::string> argv = {"/usr/bin/ssh", "-i", key_file.native(), "-o", "IdentitiesOnly=yes",
                                         "-o", "BatchMode=yes", "-o", "PubkeyAcceptedAlgorithms=ssh-rsa"};
        for (auto& o : client_options(sshd.port(), "-p")) argv.push_back(o);
        argv.insert(argv.end(), {sshd.user() + "@127.0.0.1", "true"});
        // The remote command "true" does nothing and succeeds, so the exit code tells whether the
        // login worked.
        return run_client(argv).exit_code();
    };
    {
        // By default the SHA-1 signature is refused, although the key itself is authorized.
        rig::Sshd plain;
        plain.authorize(key.public_line);
        EXPECT_NE(sha1_login(plain), 0);
    }
    {
        rig::Sshd allowing({.allow_ssh_rsa = true});
        allowing.authorize(key.public_line);
        EXPECT_EQ(sha1_login(allowing), 0) << allowing.log();
    }
    {
        rig::Sshd rsa_only({.rsa_host_key_only = true});
        // ssh-keyscan asks for host keys without logging in, so no key is authorized here. It
        // prints a line for each key type the server offers, with the type between spaces.
        const auto out = run_client({"/usr/bin/ssh-keyscan", "-p", std::to_string(rsa_only.port()), "127.0.0.1"});
        EXPECT_THAT(out.out, HasSubstr(" ssh-rsa "));
        EXPECT_THAT(out.out, Not(HasSubstr("ed25519")));
        EXPECT_THAT(out.out, Not(HasSubstr("ecdsa")));
    }
}

TEST_F(SshdFixture, ServersRunSideBySideAndStopWithTheirObject) {
    if (auto reason = rig::sshd_unavailable()) GTEST_SKIP() << *reason;
    pid_t first_pid = -1;
    {
        rig::Sshd first;
        rig::Sshd second;
        EXPECT_NE(first.port(), second.port());
        EXPECT_TRUE(rig::accepts(first.port()));
        EXPECT_TRUE(rig::accepts(second.port()));
        // Saved now because the object is gone after the block, where the pid is checked.
        first_pid = first.pid();
        // comm holds the process name and a newline, hence the substring match. It shows that the
        // pid really is sshd before its end is tested.
        EXPECT_THAT(support::testing::slurp("/proc/" + std::to_string(first_pid) + "/comm"), HasSubstr("sshd"));
    }
    // Signal 0 sends nothing and only asks whether the pid exists. A process that has ended but
    // was not waited for would still count as existing.
    EXPECT_NE(::kill(first_pid, 0), 0);  // reaped: the pid names no process
}

}  // namespace rig_sshd_self_test
