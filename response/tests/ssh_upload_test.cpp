// SSH recovery uploads against the rig's sshd: password and every key kind,
// the library's refusals, the end-of-transfer verdicts (a full remote disk, a
// missing directory), empty and overwritten files, hostile SCP names, uploads
// from several threads, and the run's stop in the middle of a transfer.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(ZORV_SANITIZE)
#include <sanitizer/lsan_interface.h>
#endif

#include "response/env/net.hpp"
#include "response/recovery/recovery.hpp"
#include "response/tests/extra_test_support.hpp"
#include "support/testing/test_support.hpp"
#include "tests/rig/sshd.hpp"

namespace ssh_upload_testing {

namespace fs = std::filesystem;
using extra_testing::api_state;
using extra_testing::eval;
using extra_testing::seconds_since;
using response::recovery::RecoveryTarget;
using response::recovery::SshProtocol;
using response::recovery::SshTarget;
using response::recovery::UploadSettings;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::TempDir;
using ::testing::HasSubstr;

// Seeded, so each run sends the same bytes; callers pass different seeds where contents must not
// be mistaken for each other.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng() & 0xff);
    return out;
}

// A file that can't be opened gives "<missing>" and not "", so a test that expects an empty file
// can't pass on one that never arrived.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Windows of the uploads here: a handshake on a loaded sanitizer build can
// take seconds, so both stay at 30 s.
UploadSettings ssh_settings() {
    UploadSettings settings;
    settings.limits.connect = std::chrono::seconds(30);
    settings.limits.stall = std::chrono::seconds(30);
    return settings;
}

// The same windows for uploads started from Lua, whose tests pass them in through the state's
// options.
agent_web::modern::Limits ssh_limits() { return ssh_settings().limits; }

// The base for the other targets: tests take it and then replace the credentials or the protocol.
SshTarget password_target(const rig::Sshd& sshd, SshProtocol protocol) {
    SshTarget target;
    target.host = "127.0.0.1";
    target.port = static_cast<std::uint32_t>(sshd.port());
    target.username = sshd.user();
    target.password = sshd.password();
    target.protocol = protocol;
    return target;
}

// The password is removed, so a login that succeeds can only have used the key.
SshTarget key_target(const rig::Sshd& sshd, SshProtocol protocol, const std::string& key,
                     std::optional<std::string> passphrase = std::nullopt) {
    SshTarget target = password_target(sshd, protocol);
    target.password.reset();
    target.private_key = key;
    target.passphrase = std::move(passphrase);
    return target;
}

// "" on success, else the failure's text.
std::string upload(const SshTarget& target, const fs::path& local, const std::string& remote,
                   const UploadSettings& settings = ssh_settings()) {
    // Success becomes "" and an error its display text, so tests can keep the expected outcome of
    // a row as one string.
    auto result = response::recovery::upload_file(RecoveryTarget{target}, local.native(), remote, settings);
    return result ? std::string() : result.error().display();
}

using extra_testing::lua_quote;

// Debian's libssh2 1.10 (built for the OpenSSL 1.1 interface) leaks one
// BIGNUM each time it parses an ECDSA private key; allocations made while
// this lives on the thread are left out of the leak check.
class LibraryLeakAllowance {
public:
    // Disabling and enabling must be paired on the same thread, which the constructor and
    // destructor see to. In builds without the sanitizer the object does nothing.
    LibraryLeakAllowance() {
#if defined(ZORV_SANITIZE)
        __lsan_disable();
#endif
    }
    ~LibraryLeakAllowance() {
#if defined(ZORV_SANITIZE)
        __lsan_enable();
#endif
    }
    // A copy would enable the leak check a second time without having disabled it.
    LibraryLeakAllowance(const LibraryLeakAllowance&) = delete;
    LibraryLeakAllowance& operator=(const LibraryLeakAllowance&) = delete;
};

// Answers every lookup of host and port with loopback addresses on `ports`,
// in that order: how an SCP client (whose host text takes no port) reaches
// the rig's sshd, and how a refused address comes first.
class LoopbackPorts final : public response::env::net::Resolver {
public:
    // The order of the ports is the order in which endpoints returns them, and so the order a
    // client gets to try.
    explicit LoopbackPorts(std::vector<int> ports) : ports_(std::move(ports)) {}
    // This lookup and the one for host names always fail; only endpoints gives an answer.
    [[nodiscard]] std::expected<std::vector<response::env::net::IpAddress>, int> addresses(
        const std::string&) const override {
        return std::unexpected(-2);
    }
    [[nodiscard]] std::expected<std::string, int> host_name(const response::env::net::IpAddress&) const override {
        return std::unexpected(-2);
    }
    [[nodiscard]] std::expected<std::vector<response::env::net::Endpoint>, int> endpoints(
        const std::string&, std::uint16_t) const override {
        std::vector<response::env::net::Endpoint> out;
        for (const int port : ports_) {
            out.push_back({response::env::net::IpAddress::v4({127, 0, 0, 1}), static_cast<std::uint16_t>(port)});
        }
        return out;
    }

private:
    std::vector<int> ports_;
};

class SshUpload : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so the bodies can start an sshd without
    // asking again.
    void SetUp() override {
        if (auto reason = rig::sshd_unavailable()) GTEST_SKIP() << *reason;
    }
    TempDir tmp;
};

TEST_F(SshUpload, AScriptUploadsByPasswordAndByKeyByteExactWithItsDebugLines) {
    rig::Sshd sshd;
    const auto key = rig::make_ssh_key("ed25519");
    // The server must know the key before the second row logs in with it.
    sshd.authorize(key.public_line);
    // Larger than the copy buffer and no multiple of it, and a small file.
    const std::string big = random_bytes((5u << 20) + 123, 1);
    const std::string small = random_bytes(1000, 2);
    const fs::path big_path = tmp.write("big", big);
    const fs::path small_path = tmp.write("small", small);
    response::StateOptions options;
    options.host.web_limits = ssh_limits();
    auto state = api_state(std::move(options));
    CaptureLog log(Level::Debug);
    struct Row {
        std::string client;
        fs::path local;
        std::string name;
        const std::string* bytes;
        const char* protocol;
    };
    const std::string host = "127.0.0.1:" + std::to_string(sshd.port());
    // The third argument of the constructor is the password and the fourth the key, so the key row
    // passes nil in between. The rows point at big and small, which must outlive them.
    const std::vector<Row> rows = {
        {"zorv.recovery.sftp(" + lua_quote(host) + ", " + lua_quote(sshd.user()) + ", " +
             lua_quote(sshd.password()) + ")",
         big_path, "sftp-password", &big, "SFTP"},
        {"zorv.recovery.sftp(" + lua_quote(host) + ", " + lua_quote(sshd.user()) + ", nil, " +
             lua_quote(key.private_text) + ")",
         small_path, "sftp-key", &small, "SFTP"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // home() is the path as the server knows it and home_on_host() the same directory as this
        // process reaches it: uploads name the first, checks read the second.
        const std::string remote = (sshd.home() / row.name).native();
        // Both results go through tostring, so a missing error shows as nil: "true|nil" means true
        // and no error text.
        EXPECT_EQ(eval(state, "(function() local v, e = " + row.client + ":upload_file(" +
                                  lua_quote(row.local.native()) + ", " + lua_quote(remote) +
                                  ") return tostring(v) .. '|' .. tostring(e) end)()"),
                  "true|nil");
        // Compared as a bool so that a mismatch doesn't print megabytes of random bytes.
        EXPECT_TRUE(read_all(sshd.home_on_host() / row.name) == *row.bytes);
        struct stat st {};
        ASSERT_EQ(::stat((sshd.home_on_host() / row.name).c_str(), &st), 0);
        // The mask drops the file type and keeps the permission bits, which must be exactly 0644.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    // The lines of both rows are gathered from the one log and compared as a whole list, so an
    // extra line, a missing one or another order fails.
    std::vector<std::string> lines;
    for (const auto& r : log.records()) {
        if (r.target == "response::recovery::ssh") lines.push_back(r.message);
    }
    const std::string home = sshd.home().native();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Attempting to upload " + big_path.native() + " to 127.0.0.1:" + home +
                             "/sftp-password via SFTP",
                         "Uploaded " + big_path.native() + " (" + std::to_string(big.size()) + " bytes)",
                         "Attempting to upload " + small_path.native() + " to 127.0.0.1:" + home +
                             "/sftp-key via SFTP",
                         "Uploaded " + small_path.native() + " (1000 bytes)",
                     }));
    // SCP by key and by password, with the declared size in its debug line.
    for (const bool by_key : {true, false}) {
        // These go through the C++ call and not a script, because the target can carry the rig's
        // port while scp's host text can't. The key sends the small file and the password the big
        // one.
        SCOPED_TRACE(by_key ? "scp key" : "scp password");
        CaptureLog scp_log(Level::Debug);
        const std::string name = by_key ? "scp-key" : "scp-password";
        const auto target = by_key ? key_target(sshd, SshProtocol::SCP, key.private_text)
                                   : password_target(sshd, SshProtocol::SCP);
        EXPECT_EQ(upload(target, by_key ? small_path : big_path, (sshd.home() / name).native()), "");
        EXPECT_TRUE(read_all(sshd.home_on_host() / name) == (by_key ? small : big));
        const fs::path& local = by_key ? small_path : big_path;
        EXPECT_TRUE(scp_log.contains(Level::Debug, "Uploaded " + local.native() + " (" +
                                                       std::to_string(by_key ? small.size() : big.size()) +
                                                       " bytes)"));
    }
}

TEST_F(SshUpload, KeysOfEachKindAndTheLibrarysRefusals) {
    // Two servers that differ in whether ssh-rsa signatures are accepted, so the same RSA key can
    // be shown refused by one and accepted by the other.
    rig::Sshd plain;
    rig::Sshd with_rsa(rig::SshdOptions{.allow_ssh_rsa = true});
    const auto ed25519 = rig::make_ssh_key("ed25519");
    const auto locked = rig::make_ssh_key("ed25519", "s3cret phrase");
    const auto ecdsa = rig::make_ssh_key("ecdsa");
    const auto rsa_pem = rig::make_ssh_key("rsa-pem");
    const auto rsa_locked = rig::make_ssh_key("rsa", "rsa phrase");
    // Left out of the loop below on purpose: it is a good key that neither server has been told
    // about.
    const auto stranger = rig::make_ssh_key("ed25519");
    for (const rig::Sshd* sshd : {&plain, &with_rsa}) {
        // Each server knows all five keys, so a refusal of the RSA key by the plain one comes from
        // its signature and not from a missing entry.
        for (const auto* key : {&ed25519, &locked, &ecdsa, &rsa_pem, &rsa_locked}) {
            sshd->authorize(key->public_line);
        }
    }
    const fs::path local = tmp.write("f", random_bytes(70'000, 3));
    // An empty optional leaves that credential unset in the target, which is not the same as an
    // empty text.
    struct Row {
        const char* name;
        const rig::Sshd* server;
        std::optional<std::string> key;
        std::optional<std::string> passphrase;
        std::optional<std::string> password;
        std::string expected;  // "" for success
    };
    // Every row runs over both protocols with one expected text, because login is over before SFTP
    // or SCP begins.
    const std::vector<Row> rows = {
        {"ed25519", &plain, ed25519.private_text, std::nullopt, std::nullopt, ""},
        {"ed25519 with its passphrase", &plain, locked.private_text, "s3cret phrase", std::nullopt, ""},
        {"ecdsa", &plain, ecdsa.private_text, std::nullopt, std::nullopt, ""},
        // The key wins over a wrong password.
        {"key and a wrong password", &plain, ed25519.private_text, std::nullopt, "wrong", ""},
        // Debian's libssh2 signs RSA with ssh-rsa (SHA-1) only.
        {"rsa pem, default server", &plain, rsa_pem.private_text, std::nullopt, std::nullopt,
         "Username/PublicKey combination invalid"},
        {"rsa pem, server allowing ssh-rsa", &with_rsa, rsa_pem.private_text, std::nullopt, std::nullopt, ""},
        {"rsa in OpenSSH form with its passphrase, server allowing ssh-rsa", &with_rsa, rsa_locked.private_text,
         "rsa phrase", std::nullopt, ""},
        {"a key the server does not know", &plain, stranger.private_text, std::nullopt, std::nullopt,
         "Username/PublicKey combination invalid"},
        {"encrypted key without its passphrase", &plain, locked.private_text, std::nullopt, std::nullopt,
         "SSH library error -48"},
        {"encrypted key with a wrong passphrase", &plain, locked.private_text, "wrong", std::nullopt,
         "Private key unpack failed (correct password?)"},
        {"garbage key text", &plain, "not a key at all\n", std::nullopt, std::nullopt,
         "Error parsing PEM: offset out of bounds"},
        {"wrong password", &plain, std::nullopt, std::nullopt, "wrong",
         "Authentication failed (username/password)"},
        {"no password: the empty one", &plain, std::nullopt, std::nullopt, std::nullopt,
         "Authentication failed (username/password)"},
    };
    // Counts uploads and not rows, so each gets a remote name of its own (k0 and k1 for the first
    // row) and can't pass on a file left by an earlier one.
    int n = 0;
    for (const auto& row : rows) {
        for (const auto protocol : {SshProtocol::SFTP, SshProtocol::SCP}) {
            SCOPED_TRACE(std::string(row.name) + " " + std::string(response::recovery::protocol_text(protocol)));
            SshTarget target = password_target(*row.server, protocol);
            // All three credentials are overwritten, also with nothing, so the right password set
            // by password_target can't help a row that should fail.
            target.password = row.password;
            target.private_key = row.key;
            target.passphrase = row.passphrase;
            const std::string name = "k" + std::to_string(n++);
            std::optional<LibraryLeakAllowance> allowance;
            // Only the row with the ECDSA key gets the allowance. It is ended by the reset right
            // after the upload, so leaks elsewhere are still found.
            if (row.key == ecdsa.private_text) allowance.emplace();
            const std::string text = upload(target, local, (row.server->home() / name).native());
            allowance.reset();
            if (row.expected.empty()) {
                EXPECT_EQ(text, "");
                EXPECT_TRUE(read_all(row.server->home_on_host() / name) == read_all(local));
            } else {
                EXPECT_EQ(text, row.expected);
            }
        }
    }
}

TEST_F(SshUpload, AServerWithOnlyAnRsaHostKeyFailsTheKeyExchange) {
    // In SSH the key exchange comes before the login, so the right password makes no difference
    // and both protocols fail with the same text.
    rig::Sshd sshd(rig::SshdOptions{.rsa_host_key_only = true});
    const fs::path local = tmp.write("f", "data");
    for (const auto protocol : {SshProtocol::SFTP, SshProtocol::SCP}) {
        EXPECT_EQ(upload(password_target(sshd, protocol), local, (sshd.home() / "x").native()),
                  "Unable to exchange encryption keys");
    }
}

TEST_F(SshUpload, AFullRemoteDiskAndAMissingDirectoryAreFailures) {
    rig::Sshd sshd;
    const fs::path local = tmp.write("f", random_bytes(1000, 4));
    CaptureLog log(Level::Debug);
    struct Row {
        SshProtocol protocol;
        std::string remote;
        std::string expected;
    };
    // On Linux each write to /dev/full fails with "No space left on device", which stands in for a
    // full disk. SFTP reports it as a bare status, SCP passes on the server's own message. The
    // missing directory fails earlier, when the remote file is opened.
    const std::vector<Row> rows = {
        {SshProtocol::SFTP, "/dev/full", "FXP write failed (SFTP status 4: failure)"},
        {SshProtocol::SCP, "/dev/full", "scp: /dev/full: No space left on device"},
        {SshProtocol::SFTP, (sshd.home() / "no/such/dir/x").native(),
         "Failed opening remote file (SFTP status 2: no such file)"},
        {SshProtocol::SCP, (sshd.home() / "no/such/dir/x").native(), "failed to send file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(upload(password_target(sshd, row.protocol), local, row.remote), row.expected);
    }
    // The line that reports success may be logged only after the server has accepted the whole
    // transfer, so none of the four failures may have one.
    for (const auto& r : log.records()) EXPECT_THAT(r.message, ::testing::Not(HasSubstr("Uploaded")));
}

TEST_F(SshUpload, EmptyFilesAndAnOverwrittenLargerFileArriveExactly) {
    rig::Sshd sshd;
    const fs::path empty = tmp.write("empty", "");
    const std::string bytes = random_bytes(300'000, 5);
    const fs::path local = tmp.write("f", bytes);
    // Remote files owned by the user, larger than what replaces them.
    for (const char* name : {"old-sftp-empty", "old-scp-empty", "old-sftp"}) {
        const fs::path path = sshd.home_on_host() / name;
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before its owner is changed.
        std::ofstream(path, std::ios::binary) << random_bytes(1'000'000, 6);
        // The login user must own the file to overwrite it; as created it belongs to the user
        // running the test.
        ASSERT_EQ(::chown(path.c_str(), rig::SSHD_TEST_UID, rig::SSHD_TEST_UID), 0);
    }
    CaptureLog log(Level::Debug);
    // An empty file still has to cut the old one from 1000000 bytes to 0, though no data is sent
    // that would touch it.
    EXPECT_EQ(upload(password_target(sshd, SshProtocol::SFTP), empty, (sshd.home() / "old-sftp-empty").native()), "");
    EXPECT_EQ(upload(password_target(sshd, SshProtocol::SCP), empty, (sshd.home() / "old-scp-empty").native()), "");
    // With nothing there before, the file must be created even though it gets no bytes.
    EXPECT_EQ(upload(password_target(sshd, SshProtocol::SCP), empty, (sshd.home() / "new-scp-empty").native()), "");
    // Without truncation the last 700000 old bytes would remain behind the 300000 new ones.
    EXPECT_EQ(upload(password_target(sshd, SshProtocol::SFTP), local, (sshd.home() / "old-sftp").native()), "");
    for (const char* name : {"old-sftp-empty", "old-scp-empty", "new-scp-empty"}) {
        SCOPED_TRACE(name);
        // A file that is absent would read as "<missing>" and fail here.
        EXPECT_EQ(read_all(sshd.home_on_host() / name), "");
    }
    EXPECT_TRUE(read_all(sshd.home_on_host() / "old-sftp") == bytes);
    // Each match adds 1. Three of the four uploads send the empty file, and each must log its own
    // line with 0 bytes.
    int zero_lines = 0;
    for (const auto& r : log.records()) zero_lines += r.message == "Uploaded " + empty.native() + " (0 bytes)";
    EXPECT_EQ(zero_lines, 3);
}

TEST_F(SshUpload, HostileScpNamesRunNoCommandOnTheServer) {
    rig::Sshd sshd;
    const fs::path local = tmp.write("f", "payload");
    // The names are relative and so land in the login directory. Three of them would create a file
    // y if a shell on the server ran their command part; the others try a lone quote and a space.
    for (const std::string name : {"x$(touch y)", "c;touch y", "q'z", "`touch y`", "a b"}) {
        SCOPED_TRACE(name);
        const std::string text = upload(password_target(sshd, SshProtocol::SCP), local, name);
        // Either a file of exactly that name or the server's refusal.
        if (text.empty()) {
            EXPECT_EQ(read_all(sshd.home_on_host() / name), "payload");
        }
        // y is looked for in the login directory and in the root, the places where a command could
        // have left it. This holds for refused names as well as accepted ones.
        EXPECT_FALSE(fs::exists(sshd.home_on_host() / "y"));
        EXPECT_FALSE(fs::exists(fs::path("/") / "y"));
    }
}

TEST_F(SshUpload, EightUploadsAtOnceEachArriveByteExact) {
    rig::Sshd sshd;
    constexpr int COUNT = 8;
    std::vector<std::string> bytes;
    std::vector<fs::path> locals;
    for (int i = 0; i < COUNT; ++i) {
        // Size and seed both depend on i (3145728 bytes for 0, 3152728 for 7), so data that
        // crossed from one upload to another would show.
        bytes.push_back(random_bytes((3u << 20) + 1000 * i, 100 + i));
        locals.push_back(tmp.write("f" + std::to_string(i), bytes.back()));
    }
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<std::string> texts(COUNT);
    {
        // The jthreads join when this scope ends, so all texts and files are complete before the
        // checks.
        std::vector<std::jthread> threads;
        for (int i = 0; i < COUNT; ++i) {
            // i is captured by value because the loop goes on changing it while the thread runs.
            threads.emplace_back([&, i] {
                // Even numbers use SFTP and odd ones SCP, so both run at the same time.
                const auto protocol = i % 2 == 0 ? SshProtocol::SFTP : SshProtocol::SCP;
                texts[i] = upload(password_target(sshd, protocol), locals[i],
                                  (sshd.home() / ("t" + std::to_string(i))).native());
            });
        }
    }
    for (int i = 0; i < COUNT; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(texts[i], "");
        EXPECT_TRUE(read_all(sshd.home_on_host() / ("t" + std::to_string(i))) == bytes[i]);
    }
}

TEST_F(SshUpload, TheNextAddressIsTriedAfterARefusedOne) {
    rig::Sshd sshd;
    UploadSettings settings = ssh_settings();
    // The free port has no listener and refuses the connection; sshd's comes second, so the upload
    // succeeds only by going on to the next address.
    settings.resolver = std::make_shared<LoopbackPorts>(std::vector<int>{rig::free_port(), sshd.port()});
    const fs::path local = tmp.write("f", "two addresses");
    EXPECT_EQ(upload(password_target(sshd, SshProtocol::SFTP), local, (sshd.home() / "x").native(), settings), "");
    EXPECT_EQ(read_all(sshd.home_on_host() / "x"), "two addresses");
}

TEST_F(SshUpload, AStopMidUploadEndsItAndRaisesTheStopErrorWithinASecond) {
    rig::Sshd sshd;
    // Large enough to take far longer than the stop's delay, sparse so it
    // costs no disk; it goes to /dev/null on the server.
    const fs::path local = tmp / "huge";
    {
        // Creates the file for truncate, which needs it to exist; the stream is closed by the end
        // of the statement.
        std::ofstream(local).put('x');
    }
    // 64 GiB, nearly all of it a hole that reads as zeros.
    ASSERT_EQ(::truncate(local.c_str(), off_t{64} << 30), 0);
    const std::string host = "127.0.0.1:" + std::to_string(sshd.port());
    for (const char* constructor : {"sftp", "scp"}) {
        SCOPED_TRACE(constructor);
        // A new source for each constructor, because a stop once requested can't be taken back.
        std::stop_source stop;
        response::StateOptions options;
        // The state gets the token before it is created; the stopper thread below signals through
        // the source.
        options.stop = stop.get_token();
        options.host.web_limits = ssh_limits();
        // scp takes no port in its host text: the resolver answers with sshd's.
        options.host.resolver = std::make_shared<LoopbackPorts>(std::vector<int>{sshd.port()});
        auto state = api_state(std::move(options));
        // Atomic because the stopper thread writes it and the test thread reads it.
        std::atomic<std::int64_t> stopped_at{0};
        std::jthread stopper([&] {
            // Past the handshake and well into the copy.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            // Noted before the request, so the measured time covers the whole reaction to the
            // stop.
            stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
            stop.request_stop();
        });
        // pcall does not help: the call returns nothing and the hook stops the script.
        const std::string failure = response_testing::outcome(
            state, std::string("local c = zorv.recovery.") + constructor + "(" + lua_quote(host) + ", " +
                       lua_quote(sshd.user()) + ", " + lua_quote(sshd.password()) +
                       ")\nlocal ok, v, e = pcall(c.upload_file, c, " + lua_quote(local.native()) +
                       ", '/dev/null')\ngot = tostring(ok) .. tostring(v) .. tostring(e)");
        // Taken as soon as the script returns and before the join, so waiting for the thread
        // doesn't count. It uses the same clock and ticks as stopped_at.
        const auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
        // After the join stopped_at is surely set, even if the script failed before the stop;
        // until then it could still be 0.
        stopper.join();
        EXPECT_THAT(failure, HasSubstr(response::RUN_TIME_EXCEEDED));
        // got is assigned right after pcall, so nil shows that the script ended there and pcall
        // couldn't catch the stop and carry on.
        EXPECT_EQ(lua_getglobal(state.get(), "got"), LUA_TNIL);
        // lua_getglobal pushed a value even for nil; this takes it off the stack again.
        lua_pop(state.get(), 1);
        // Both counts are ticks of steady_clock, so their difference is turned into its duration
        // first and then into seconds.
        const double after_stop = std::chrono::duration<double>(std::chrono::steady_clock::duration(ended - stopped_at))
                                      .count();
        EXPECT_LT(after_stop, 1.0);
    }
}

}  // namespace ssh_upload_testing
