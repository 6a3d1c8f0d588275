// zorv.recovery without an SSH server: the group and its client, the
// constructors' conversions, the sftp host text against scp's, and the SSH
// upload's failures up to the handshake, seen through a recording resolver
// (which host and port were looked up, or that nothing was).
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_web/tests/rig.hpp"
#include "response/env/net.hpp"
#include "response/recovery/recovery.hpp"
#include "response/tests/extra_test_support.hpp"
#include "support/testing/test_support.hpp"

namespace recovery_client_testing {

namespace fs = std::filesystem;
using extra_testing::api_state;
using extra_testing::eval;
using extra_testing::raised;
using extra_testing::seconds_since;
using response::env::net::Endpoint;
using response::env::net::IpAddress;
using response::recovery::HostAndPort;
using response::recovery::split_sftp_host;
using support::testing::CaptureLog;
using support::testing::TempDir;

// Answers every lookup of host and port with `answer` (a failure code by
// default) and keeps what was asked.
class RecordingResolver final : public response::env::net::Resolver {
public:
    // This override and host_name fail without recording anything, so a lookup made through either
    // of them would leave asked() empty; only endpoints writes to asked_.
    [[nodiscard]] std::expected<std::vector<IpAddress>, int> addresses(const std::string&) const override {
        return std::unexpected(EAI_NONAME);
    }
    [[nodiscard]] std::expected<std::string, int> host_name(const IpAddress&) const override {
        return std::unexpected(EAI_NONAME);
    }
    // Notes the request before answering, so a lookup that fails is seen by the test just as one
    // that succeeds. The port arrives already reduced to 16 bits, so a larger number has to be
    // refused before this call.
    [[nodiscard]] std::expected<std::vector<Endpoint>, int> endpoints(const std::string& host,
                                                                      std::uint16_t port) const override {
        // The guard lives until the return value has been copied, so the entry and the answer
        // belong to one locked step. asked() takes the same lock.
        std::lock_guard guard(lock_);
        asked_.emplace_back(host, port);
        return answer;
    }
    // Returns a copy made under the lock, so the caller can compare it while later lookups append
    // to the original.
    std::vector<std::pair<std::string, std::uint16_t>> asked() const {
        std::lock_guard guard(lock_);
        return asked_;
    }

    // Written by the tests directly and without the lock, so set it before the upload starts. With
    // the default, an upload that passes its own checks stops at the lookup with "Name or service
    // not known" and no address to connect to.
    std::expected<std::vector<Endpoint>, int> answer = std::unexpected(EAI_NONAME);

private:
    // Both members are mutable because endpoints is const in the interface it overrides, yet has
    // to lock and append.
    mutable std::mutex lock_;
    mutable std::vector<std::pair<std::string, std::uint16_t>> asked_;
};

// The cast keeps only the low 16 bits, so pass a port in 0 to 65535; the callers use literals,
// ports the system assigned and the rig's ports.
Endpoint loopback(int port) { return Endpoint{IpAddress::v4({127, 0, 0, 1}), static_cast<std::uint16_t>(port)}; }

// Tests hold their own shared_ptr to the resolver and read asked() through it after the upload;
// the state gets its share by move. Passing nullptr leaves the lookup to the system's resolver.
// The limits default to the rig's short ones, which keeps the silent-server test to seconds.
response::LuaState recovery_state(std::shared_ptr<RecordingResolver> resolver,
                                  agent_web::modern::Limits limits = rig::short_limits()) {
    response::StateOptions options;
    options.host.resolver = std::move(resolver);
    options.host.web_limits = limits;
    return api_state(std::move(options));
}

using extra_testing::lua_quote;

// "<first>|<second>" of `client:upload_file(local, remote)`.
std::string upload_pair(response::LuaState& state, const std::string& client, std::string_view local,
                        std::string_view remote) {
    // An immediately called Lua function folds the method's two results into the one expression
    // that eval takes, and tostring turns nil into "nil" so that the join cannot raise. The client
    // text is evaluated inside it, so each call builds a fresh client. Local and remote go through
    // lua_quote because rows pass NUL bytes and line feeds.
    return eval(state, "(function() local v, e = (" + client + "):upload_file(" + lua_quote(local) + ", " +
                           lua_quote(remote) + ") return tostring(v) .. '|' .. tostring(e) end)()");
}

TEST(RecoveryClient, GroupHoldsTheThreeConstructorsAndTheClientItsOneMethod) {
    auto state = api_state();
    // pairs gives no fixed order, so the names are sorted before they are joined; otherwise the
    // comparison could fail by chance.
    EXPECT_EQ(eval(state, R"((function()
      local names = {}
      for k, v in pairs(zorv.recovery) do names[#names + 1] = k .. ":" .. type(v) end
      table.sort(names)
      return table.concat(names, " ")
    end)())"),
              "s3:function scp:function sftp:function");
    for (const char* made : {"zorv.recovery.s3(nil, nil, 'eu-west-1', 'b')", "zorv.recovery.sftp('h', 'u')",
                             "zorv.recovery.scp('h', 'u', 'p', 'k', 'x')"}) {
        SCOPED_TRACE(made);
        // The loop goes over the metatable's __index table, so a second method would lengthen the
        // joined text and fail the test. No sort is needed while a single name is expected.
        EXPECT_EQ(eval(state, std::string("(function() local c = ") + made + R"(
          local names = {}
          for k in pairs(getmetatable(c).__index) do names[#names + 1] = k end
          return type(c) .. " " .. table.concat(names, " ")
        end)())"),
                  "userdata upload_file");
    }
}

// The host is the text before the first colon and the port the piece between the first and the
// second; the rest is dropped. So "a:1:2" gives "a" and 1, while "[::1]:22" gives "[" and an empty
// port piece, and its 22 is never reached.
TEST(RecoveryClient, HostTextOfSftpSplitsAtEveryColon) {
    // A port piece counts when it is decimal digits, with at most one leading plus, and fits 32
    // bits: 4294967295 is kept, 4294967296 becomes no port. 70000 is kept too, as the split does
    // not apply the 65535 limit; the upload refuses it later.
    const std::vector<std::pair<std::string, HostAndPort>> rows = {
        {"backup", {"backup", std::nullopt}},
        {"backup:2222", {"backup", 2222}},
        {"backup:abc", {"backup", std::nullopt}},
        {"a:1:2", {"a", 1}},
        {"backup:+22", {"backup", 22}},
        {"backup:", {"backup", std::nullopt}},
        {"backup:0022", {"backup", 22}},
        {"backup:4294967295", {"backup", 4294967295u}},
        {"backup:4294967296", {"backup", std::nullopt}},
        {"backup:70000", {"backup", 70000}},
        {"backup:-1", {"backup", std::nullopt}},
        {"backup:+", {"backup", std::nullopt}},
        {"backup:++1", {"backup", std::nullopt}},
        {"backup: 22", {"backup", std::nullopt}},
        {"backup:22 ", {"backup", std::nullopt}},
        {"backup:0x16", {"backup", std::nullopt}},
        {":22", {"", 22}},
        {"", {"", std::nullopt}},
        {"::1", {"", std::nullopt}},
        {"[::1]:22", {"[", std::nullopt}},
    };
    for (const auto& [text, expected] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(split_sftp_host(text), expected);
    }
}

TEST(RecoveryClient, SftpLooksUpTheSplitHostAndScpTheWholeText) {
    TempDir tmp;
    const fs::path local = tmp.write("f", "data");
    struct Row {
        std::string client;
        std::string host;
        std::uint16_t port;
    };
    // A port that is absent or unreadable falls back to 22. 99999999999 does not fit 32 bits, so
    // it counts as unreadable and also gives 22, unlike 70000, which is read and then refused. For
    // scp the colon stays part of the host name and the port is 22.
    const std::vector<Row> rows = {
        {"zorv.recovery.sftp('backup:2222', 'u', 'p')", "backup", 2222},
        {"zorv.recovery.sftp('backup:abc', 'u', 'p')", "backup", 22},
        {"zorv.recovery.sftp('a:1:2', 'u', 'p')", "a", 1},
        {"zorv.recovery.sftp('backup:+22', 'u', 'p')", "backup", 22},
        {"zorv.recovery.sftp('backup:', 'u', 'p')", "backup", 22},
        {"zorv.recovery.sftp('backup:99999999999', 'u', 'p')", "backup", 22},
        {"zorv.recovery.scp('backup:2222', 'u', 'p')", "backup:2222", 22},
        {"zorv.recovery.scp('backup', 'u')", "backup", 22},
        // Numbers are texts, as Lua's tostring writes them.
        {"zorv.recovery.sftp(12, 34, 56)", "12", 22},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.client);
        // A new resolver and state for each row keep the lookups of earlier rows out of asked().
        auto resolver = std::make_shared<RecordingResolver>();
        auto state = recovery_state(resolver);
        EXPECT_EQ(upload_pair(state, row.client, local.native(), "/r"), "nil|Name or service not known");
        // Comparing with a one-element list also checks that the upload looked up once and did not
        // retry after the failure.
        EXPECT_EQ(resolver->asked(), (std::vector<std::pair<std::string, std::uint16_t>>{{row.host, row.port}}));
    }
}

TEST(RecoveryClient, TwoCallsOnOneClientAreTwoUploads) {
    TempDir tmp;
    const fs::path local = tmp.write("f", "data");
    auto resolver = std::make_shared<RecordingResolver>();
    auto state = recovery_state(resolver);
    // Both calls go through the same object c, which upload_pair could not do. The errors are
    // joined without tostring, so a nil error would raise in Lua instead of passing unnoticed.
    EXPECT_EQ(eval(state, "(function() local c = zorv.recovery.sftp('backup:2222', 'u', 'p')\n"
                          "local a, e1 = c:upload_file(" + lua_quote(local.native()) + ", '/a')\n"
                          "local b, e2 = c:upload_file(" + lua_quote(local.native()) + ", '/b')\n"
                          "return tostring(a) .. tostring(b) .. '|' .. e1 .. '|' .. e2 end)()"),
              "nilnil|Name or service not known|Name or service not known");
    // The same pair twice shows that the second call does its own lookup and does not reuse the
    // first call's failure.
    EXPECT_EQ(resolver->asked(),
              (std::vector<std::pair<std::string, std::uint16_t>>{{"backup", 2222}, {"backup", 2222}}));
}

TEST(RecoveryClient, ConstructorsAndTheMethodRaiseOnlyForTheirArguments) {
    auto state = api_state();
    // An argument left out reads as nil, which fails for a required text and passes for an
    // optional one such as the first two of s3. In 'h\\255' C++ leaves \255 for Lua to read as one
    // byte, which is invalid UTF-8 at index 1, right after the h. Rows expecting "ok" are those
    // where nothing is raised.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"zorv.recovery.s3(nil, nil, nil, 'b')", "error converting Lua nil to String (expected string or number)"},
        {"zorv.recovery.s3({}, nil, 'r', 'b')", "error converting Lua table to String (expected string or number)"},
        {"zorv.recovery.s3('a', 's', 'r')", "error converting Lua nil to String (expected string or number)"},
        {"zorv.recovery.sftp(nil, 'u')", "error converting Lua nil to String (expected string or number)"},
        {"zorv.recovery.sftp('h')", "error converting Lua nil to String (expected string or number)"},
        {"zorv.recovery.scp('h', 'u', true)", "error converting Lua boolean to String (expected string or number)"},
        {"zorv.recovery.scp('h', 'u', nil, nil, {})",
         "error converting Lua table to String (expected string or number)"},
        {"zorv.recovery.sftp('h\\255', 'u')",
         "error converting Lua string to &str (invalid utf-8 sequence of 1 bytes from index 1)"},
        // Nothing is checked when a client is made.
        {"zorv.recovery.s3(nil, nil, 'no such region', '')", "ok"},
        {"zorv.recovery.sftp('', '', nil, 'not a key')", "ok"},
        // The method: one argument, no object, another type's object.
        {"zorv.recovery.sftp('h', 'u'):upload_file('/x')",
         "error converting Lua nil to String (expected string or number)"},
        {"zorv.recovery.sftp('h', 'u').upload_file()", "error converting Lua missing argument to userdata"},
        {"local c = zorv.recovery.sftp('h', 'u'); c.upload_file(zorv.re.new(), '/x', '/y')",
         "userdata is not expected type"},
    };
    // One state serves all rows, so an error raised by one row must leave it fit for the next.
    for (const auto& [code, expected] : rows) {
        SCOPED_TRACE(code);
        EXPECT_EQ(raised(state, code), expected);
    }
}

TEST(RecoveryClient, LocalFileAndRefusedTextsFailBeforeAnyLookup) {
    TempDir tmp;
    const fs::path local = tmp.write("f", "data");
    // No process opens the other end of this FIFO, so an ordinary blocking open for reading would
    // hang here. The row that uses it therefore also checks that the upload gets to its refusal
    // without waiting for a writer.
    const fs::path fifo = tmp / "fifo";
    // Mode 0600 lets the owner read it, so the refusal expected below comes from the file's type
    // and not from its permissions.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string file = lua_quote(local.native());
    struct Row {
        std::string client;
        std::string local;
        std::string remote;
        std::string text;
    };
    const std::string missing = (tmp / "missing").native();
    // Texts with a NUL are built with an explicit length, since a plain literal would end at the
    // NUL: "/r\0x" needs 4. In the client column "\\0" is Lua's own escape. In the line feed row,
    // the text after the break has the form of an SCP file header: mode 0644, size 1, name y.
    // 65536 is the first number past the port range.
    const std::vector<Row> rows = {
        {"zorv.recovery.sftp('h', 'u', 'p')", missing, "/r", "No such file or directory (os error 2)"},
        {"zorv.recovery.scp('h', 'u', 'p')", missing, "/r", "No such file or directory (os error 2)"},
        {"zorv.recovery.sftp('h', 'u', 'p')", fifo.native(), "/r", "Not a regular file"},
        {"zorv.recovery.scp('h', 'u', 'p')", "/dev/zero", "/r", "Not a regular file"},
        {"zorv.recovery.sftp('h', 'u', 'p')", tmp.path().native(), "/r", "Is a directory (os error 21)"},
        {"zorv.recovery.scp('h', 'u', 'p')", local.native() + std::string("\0x", 2), "/r",
         "path contains a NUL byte"},
        // The local file opens first: a missing file wins over a refused text.
        {"zorv.recovery.sftp('h:70000', 'u', 'p')", missing, "/r", "No such file or directory (os error 2)"},
        {"zorv.recovery.sftp('h', 'u', nil, 'key\\0tail')", local.native(), "/r", "private key holds a NUL byte"},
        {"zorv.recovery.scp('h', 'u', nil, 'key', 'pass\\0word')", local.native(), "/r",
         "passphrase holds a NUL byte"},
        {"zorv.recovery.sftp('h', 'u', nil, nil, 'pass\\0word')", local.native(), "/r",
         "passphrase holds a NUL byte"},
        {"zorv.recovery.sftp('h', 'u', 'p')", local.native(), std::string("/r\0x", 4),
         "remote name holds a NUL byte"},
        {"zorv.recovery.scp('h', 'u', 'p')", local.native(), std::string("/r\0x", 4),
         "remote name holds a NUL byte"},
        {"zorv.recovery.sftp('127.0.0.1\\0x', 'u', 'p')", local.native(), "/r", "host holds a NUL byte"},
        {"zorv.recovery.scp('127.0.0.1\\0x:22', 'u', 'p')", local.native(), "/r", "host holds a NUL byte"},
        {"zorv.recovery.scp('h', 'u', 'p')", local.native(), "/r\nC0644 1 y", "remote name holds a line feed"},
        {"zorv.recovery.sftp('h:70000', 'u', 'p')", local.native(), "/r", "invalid port value"},
        {"zorv.recovery.sftp('h:65536', 'u', 'p')", local.native(), "/r", "invalid port value"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.client + " " + row.text);
        auto resolver = std::make_shared<RecordingResolver>();
        auto state = recovery_state(resolver);
        EXPECT_EQ(upload_pair(state, row.client, row.local, row.remote), "nil|" + row.text);
        // The error text alone would not show when the upload failed; the empty list shows that
        // the checks ran before the resolver was asked.
        EXPECT_TRUE(resolver->asked().empty());
    }
    // A line feed is no trouble for SFTP, and 65535 is a port.
    for (const std::string client : {"zorv.recovery.sftp('h', 'u', 'p')", "zorv.recovery.sftp('h:65535', 'u')"}) {
        SCOPED_TRACE(client);
        auto resolver = std::make_shared<RecordingResolver>();
        auto state = recovery_state(resolver);
        // Reaching the resolver's failure is the sign of success here: the remote name and the
        // port passed each check that comes before the lookup.
        EXPECT_EQ(upload_pair(state, client, local.native(), "/r\nx"), "nil|Name or service not known");
        EXPECT_EQ(resolver->asked().size(), 1u);
    }
}

TEST(RecoveryClient, TheLookupsOwnTextOrNoAddress) {
    TempDir tmp;
    const fs::path local = tmp.write("f", "data");
    {
        auto resolver = std::make_shared<RecordingResolver>();
        // An empty list is a lookup that succeeded without addresses. It has a text of its own,
        // apart from the failure codes.
        resolver->answer = std::vector<Endpoint>{};
        auto state = recovery_state(resolver);
        EXPECT_EQ(upload_pair(state, "zorv.recovery.sftp('h', 'u')", local.native(), "/r"),
                  "nil|could not resolve to any addresses");
    }
    {
        auto resolver = std::make_shared<RecordingResolver>();
        // A code other than the default, so the expected text can only come from translating the
        // code the resolver returned. It is taken from gai_strerror at run time to match the C
        // library in use.
        resolver->answer = std::unexpected(EAI_AGAIN);
        auto state = recovery_state(resolver);
        EXPECT_EQ(upload_pair(state, "zorv.recovery.scp('h', 'u')", local.native(), "/r"),
                  "nil|" + std::string(::gai_strerror(EAI_AGAIN)));
    }
    // The system's lookup: glibc refuses a label of 64 characters without
    // asking a name server.
    const std::string label(64, 'a');
    // With no resolver given, the state uses the system's lookup. DNS allows 63 characters in a
    // label, so 64 is the shortest that is refused.
    auto state = recovery_state(nullptr);
    // sftp cuts ":2222" off and looks up 64 characters; scp keeps it and looks up 69 as one label.
    // Both are too long, so the text is the same.
    for (const std::string& client : {"zorv.recovery.sftp('" + label + "', 'u')",
                                     "zorv.recovery.sftp('" + label + ":2222', 'u')",
                                     "zorv.recovery.scp('" + label + ":2222', 'u')"}) {
        SCOPED_TRACE(client);
        EXPECT_EQ(upload_pair(state, client, local.native(), "/r"), "nil|Name or service not known");
    }
}

TEST(RecoveryClient, TheSystemLookupGivesAddressLiteralsWithTheirPort) {
    const auto& system = response::env::net::Resolver::system();
    // The expected value holds the plain number 2222, so the lookup has to turn the port from
    // network into host byte order.
    EXPECT_EQ(system.endpoints("127.0.0.1", 2222), (std::vector<Endpoint>{loopback(2222)}));
    std::array<std::uint8_t, 16> one{};
    // Address bytes are in network order: ::1 is fifteen zero bytes and then a 1 in the last
    // place.
    one[15] = 1;
    EXPECT_EQ(system.endpoints("::1", 65535), (std::vector<Endpoint>{{IpAddress::v6(one), 65535}}));
    // A link-local literal keeps its interface.
    const auto link_local = system.endpoints("fe80::1%lo", 22);
    // These two are ASSERTs because the lines after them dereference the result and take its first
    // element, which needs a value and a non-empty list.
    ASSERT_TRUE(link_local.has_value());
    ASSERT_EQ(link_local->size(), 1u);
    EXPECT_EQ(link_local->front().scope_id, ::if_nametoindex("lo"));
    // if_nametoindex gives 0 when it finds no such interface, so without this check a lost scope
    // and a failed name lookup would compare equal as 0.
    EXPECT_NE(link_local->front().scope_id, 0u);
    const auto refused = system.endpoints(std::string(64, 'a'), 22);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(response::env::net::lookup_error_text(refused.error()), "Name or service not known");
}

TEST(RecoveryClient, TheDebugLineNamesTheUploadBeforeItFails) {
    TempDir tmp;
    const fs::path local = tmp.write("f", "data");
    auto resolver = std::make_shared<RecordingResolver>();
    auto state = recovery_state(resolver);
    // Capturing starts after the state is made, so the count of one below covers just the upload.
    CaptureLog log(support::log::Level::Debug);
    EXPECT_EQ(upload_pair(state, "zorv.recovery.scp('backup:2222', 'u')", local.native(), "/srv/x"),
              "nil|Name or service not known");
    const auto records = log.records();
    // Stops the test before records[0] is read from an empty list.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, support::log::Level::Debug);
    EXPECT_EQ(records[0].target, "response::recovery::ssh");
    // The line shows scp's host text unsplit, so the first colon belongs to "backup:2222" and the
    // next one separates the remote path.
    EXPECT_EQ(records[0].message, "Attempting to upload " + local.native() + " to backup:2222:/srv/x via SCP");
}

// A loopback listener that accepts connections into its backlog and never
// says a word.
class SilentListener {
public:
    // sin_port stays 0 from the zeroed struct, which asks the kernel for a free port; getsockname
    // then reads back which one it chose. Nothing calls accept: the kernel completes the TCP
    // connection for a listening socket by itself, so a client connects and then waits for a
    // banner that is not sent.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof sa;
        // The calls run left to right and stop at the first failure, so listen needs a successful
        // bind, and getsockname overwrites sa only after both.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(sa.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(RecoveryClient, EachAddressIsTriedAndASilentServerEndsAfterTheWindow) {
    TempDir tmp;
    const fs::path local = tmp.write("f", "data");
    // A port with no listener, so loopback answers a connection attempt at once with "Connection
    // refused" and the attempt costs no waiting time.
    const int refused = rig::free_port();
    {
        auto resolver = std::make_shared<RecordingResolver>();
        resolver->answer = std::vector<Endpoint>{loopback(refused)};
        auto state = recovery_state(resolver);
        EXPECT_EQ(upload_pair(state, "zorv.recovery.sftp('h', 'u')", local.native(), "/r"),
                  "nil|Connection refused (os error 111)");
    }
    // The refused address first, then one that connects and stays silent:
    // the handshake waits for the stall window (3 s here), no longer.
    SilentListener silent;
    for (const std::string client : {"zorv.recovery.sftp('h', 'u')", "zorv.recovery.scp('h', 'u', nil, 'k')"}) {
        SCOPED_TRACE(client);
        auto resolver = std::make_shared<RecordingResolver>();
        // The order matters: the timeout text can only come from the second address, so seeing it
        // shows that the refusal by the first did not end the upload.
        resolver->answer = std::vector<Endpoint>{loopback(refused), loopback(silent.port())};
        auto state = recovery_state(resolver);
        // Taken after the state is built, so the measured time is that of the upload alone.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(upload_pair(state, client, local.native(), "/r"), "nil|Timed out waiting on socket");
        const double took = seconds_since(start);
        // The lower bound leaves half a second of slack under the 3 s window and shows that the
        // upload really waited; the upper one is wide enough for a slow machine and still catches
        // a wait without end.
        EXPECT_GE(took, 2.5);
        EXPECT_LT(took, 30.0);
    }
}

TEST(RecoveryClient, AnHttpServerFailsTheHandshakeWithTheLibrarysText) {
    TempDir tmp;
    const fs::path local = tmp.write("f", "data");
    rig::Server http;
    auto resolver = std::make_shared<RecordingResolver>();
    // Unlike the silent listener, this server accepts the connection and speaks another protocol,
    // so the failure arises in the SSH handshake and its text comes from the library, not from the
    // resolver or the socket.
    resolver->answer = std::vector<Endpoint>{loopback(http.port())};
    auto state = recovery_state(resolver);
    // libssh2 1.10 reads the reply as a banner that never comes.
    EXPECT_EQ(upload_pair(state, "zorv.recovery.sftp('h', 'u', 'p')", local.native(), "/r"),
              "nil|Failed getting banner");
}

}  // namespace recovery_client_testing
