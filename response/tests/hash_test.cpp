// zorv.hash: digests of files and bytes tables against the coreutils and
// ssdeep tools, the path forms' failures as result pairs, and the run's stop
// while a huge file is read.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "response/tests/extra_test_support.hpp"
#include "support/command.hpp"
#include "support/host.hpp"

namespace hash_testing {

namespace fs = std::filesystem;
using extra_testing::api_state;
using extra_testing::eval;
using extra_testing::raised;
using extra_testing::seconds_since;
using support::testing::TempDir;
using ::testing::HasSubstr;

// Each name serves three times: as the Lua function, with "_data" as its bytes table form, and,
// apart from "fuzzy", with "sum" as the command-line tool.
const char* const PATH_FORMS[] = {"md5", "sha1", "sha256", "fuzzy"};

// The digest a command-line tool prints for `path`.
std::string oracle(const std::string& form, const fs::path& path) {
    // A tool that cannot be run records a failure and gives an empty text, so callers should check
    // for that before comparing.
    std::vector<std::string> argv;
    if (form == "fuzzy") {
        // -b prints the bare file name and -s silences ssdeep's error messages, which keeps the
        // output to the two lines parsed below.
        argv = {"ssdeep", "-s", "-b", path.string()};
    } else {
        argv = {form + "sum", path.string()};
    }
    auto out = support::run_command(argv);
    EXPECT_TRUE(out.has_value()) << argv[0];
    if (!out) return {};
    EXPECT_EQ(out->exit_code(), 0) << argv[0] << ": " << out->err;
    // The sum tools print the digest, then spaces and the name, so the text up to the first space
    // is the digest.
    if (form != "fuzzy") return out->out.substr(0, out->out.find(' '));
    // ssdeep: a header line, then "<hash>,\"<name>\"".
    const auto line = out->out.find('\n');
    // The search starts after the header's newline because the header has commas of its own. With
    // the newline at 10 and the comma at 20, the hash is the 9 characters from 11 to 19.
    const auto comma = out->out.find(',', line + 1);
    return out->out.substr(line + 1, comma - line - 1);
}

// The standard fixes the sequence of mt19937_64 for a given seed, so the same size and seed give
// the same bytes on each run and a failing digest can be reproduced.
std::string seeded_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng() & 0xff);
    return out;
}

// A Lua literal of a bytes table holding `bytes`.
std::string bytes_literal(std::string_view bytes) {
    // The cast matters where char is signed: byte 0xff would print as -1, which the u8 conversion
    // refuses. "abc" gives {97,98,99,}, and Lua accepts the trailing comma.
    std::string out = "{";
    for (const char c : bytes) {
        out += std::to_string(static_cast<unsigned char>(c));
        out += ',';
    }
    return out + "}";
}

using extra_testing::lua_quote;

// "<digest>|<error>" of a call, tostring'd.
std::string pair_of(response::LuaState& state, const std::string& call) {
    // A digest shows as "<digest>|nil" and a failure as "nil|<text>", so a single comparison
    // checks both results and catches a call that fills both.
    return eval(state, "(function() local v, e = " + call + " return tostring(v) .. '|' .. tostring(e) end)()");
}

TEST(HashFunctions, TableHoldsTheEightFunctions) {
    auto state = api_state();
    // pairs has no fixed order, so the names are sorted before joining. Comparing the whole text
    // also catches an extra entry, not just a missing one.
    EXPECT_EQ(eval(state, R"((function()
      local names = {}
      for k, v in pairs(zorv.hash) do names[#names + 1] = k .. ":" .. type(v) end
      table.sort(names)
      return table.concat(names, " ")
    end)())"),
              "fuzzy:function fuzzy_data:function md5:function md5_data:function sha1:function "
              "sha1_data:function sha256:function sha256_data:function");
}

TEST(HashFunctions, FilesEqualTheToolsAndTheirBytesTables) {
    TempDir tmp;
    // Sizes around the 1024-byte block and a file larger than one read.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""},
        {"1023", seeded_bytes(1023, 1)},
        {"1024", seeded_bytes(1024, 2)},
        {"1025", seeded_bytes(1025, 3)},
        {"large", seeded_bytes(700'000, 4)},
    };
    auto state = api_state();
    for (const auto& [name, bytes] : files) {
        const fs::path path = tmp.write(name, bytes);
        for (const std::string form : PATH_FORMS) {
            SCOPED_TRACE(name + " " + form);
            const std::string expected = oracle(form, path);
            // Stops the test when the tool failed, since an empty expectation would only add
            // misleading mismatches.
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(pair_of(state, "zorv.hash." + form + "(" + lua_quote(path.native()) + ")"), expected + "|nil");
            // The literal takes about 3.6 characters a byte, so the 700,000-byte file would need a
            // Lua source of some 2.5 million characters. It is checked by path alone.
            if (bytes.size() <= 1025) {
                EXPECT_EQ(pair_of(state, "zorv.hash." + form + "_data(" + bytes_literal(bytes) + ")"),
                          expected + "|nil");
            }
        }
    }
}

TEST(HashFunctions, KernelFilesThatReportSizeZeroAreHashedWhole) {
    // Stable texts of procfs files whose stat size is 0.
    auto state = api_state();
    for (const char* path : {"/proc/version", "/proc/filesystems"}) {
        const auto st = support::stat_path(path);
        // A reader that trusted the stat size would hash nothing here, and that is the case under
        // test. The skip leaves the whole test, including a path not yet tried.
        if (!st || st->st_size != 0) GTEST_SKIP() << path << " is not a size-0 kernel file here";
        const auto bytes = support::read_host_file(path);
        ASSERT_TRUE(bytes.has_value());
        // With no content, the digest of the whole file would equal the digest of nothing and the
        // comparison would prove nothing.
        ASSERT_FALSE(bytes->empty());
        for (const std::string form : PATH_FORMS) {
            SCOPED_TRACE(std::string(path) + " " + form);
            // ssdeep skips files that report no size: it hashes a copy of the bytes.
            TempDir tmp;
            const fs::path copy = tmp.write("copy", *bytes);
            // The path goes between quotes unescaped, which works because both fixed paths hold no
            // quote or backslash.
            EXPECT_EQ(pair_of(state, "zorv.hash." + form + "('" + path + "')"),
                      oracle(form, form == "fuzzy" ? copy : fs::path(path)) + "|nil");
        }
    }
}

TEST(HashFunctions, DataFormsTakeABytesTable) {
    auto state = api_state();
    // The bytes 97, 98, 99 are "abc". The sha256 row expects that same digest from '98' and 99.5,
    // so a numeric string is converted and a fraction is cut off: 99.5 becomes 99. In the last row
    // 100 lies behind the nil and must not count.
    const std::pair<const char*, const char*> cases[] = {
        {"zorv.hash.md5_data({})", "d41d8cd98f00b204e9800998ecf8427e|nil"},
        {"zorv.hash.sha1_data({})", "da39a3ee5e6b4b0d3255bfef95601890afd80709|nil"},
        {"zorv.hash.sha256_data({})", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855|nil"},
        {"zorv.hash.fuzzy_data({})", "3::|nil"},
        {"zorv.hash.md5_data({97, 98, 99})", "900150983cd24fb0d6963f7d28e17f72|nil"},
        {"zorv.hash.sha1_data({97, 98, 99})", "a9993e364706816aba3e25717850c26c9cd0d89d|nil"},
        {"zorv.hash.sha256_data({97, '98', 99.5})",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad|nil"},
        // The first nil ends the table.
        {"zorv.hash.md5_data({97, 98, 99, nil, 100})", "900150983cd24fb0d6963f7d28e17f72|nil"},
    };
    for (const auto& [call, expected] : cases) EXPECT_EQ(pair_of(state, call), expected) << call;
    // Bad arguments raise a Lua error, unlike a path that cannot be read, which returns nil and a
    // text. 256 and -1 lie just outside the range of a byte. The doubled backslash leaves the
    // escape to Lua, which turns it into the single byte 0xff.
    const std::pair<const char*, const char*> errors[] = {
        {"zorv.hash.md5_data({256})", "error converting Lua integer to u8 (out of range)"},
        {"zorv.hash.fuzzy_data({-1})", "error converting Lua integer to u8 (out of range)"},
        {"zorv.hash.md5_data('x')", "error converting Lua string to Vec (expected table)"},
        {"zorv.hash.sha256_data()", "error converting Lua nil to Vec (expected table)"},
        {"zorv.hash.sha1_data({'a'})",
         "error converting Lua string to u8 (expected number or string coercible to number)"},
        {"zorv.hash.md5()", "error converting Lua nil to String (expected string or number)"},
        {"zorv.hash.fuzzy({})", "error converting Lua table to String (expected string or number)"},
        {"zorv.hash.sha1('\\xff')", "error converting Lua string to &str (invalid utf-8 sequence of 1 bytes from index 0)"},
    };
    for (const auto& [call, error] : errors) EXPECT_EQ(raised(state, call), error) << call;
}

TEST(HashFunctions, PathFailuresComeBackAtOnceAndUnlogged) {
    TempDir tmp;
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would wait forever.
    // /dev/zero is the opposite case, a read that has no end.
    const fs::path fifo = tmp / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path file = tmp.write("file", "abc");
    // The string with the NUL needs its explicit length of 2, as the literal would otherwise end
    // at its first character. "file" really exists, so a path cut at the NUL would give a digest
    // and fail the comparison.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {fifo.native(), "nil|Not a regular file"},
        {"/dev/zero", "nil|Not a regular file"},
        {tmp.path().native(), "nil|Is a directory (os error 21)"},
        {(tmp / "missing").native(), "nil|No such file or directory (os error 2)"},
        {(file / "below").native(), "nil|Not a directory (os error 20)"},
        // Never the file named by the part before the NUL.
        {file.native() + std::string("\0x", 2), "nil|path contains a NUL byte"},
    };
    // Created before the state, so the capture also covers the setup, and the final check demands
    // that neither setup nor calls logged anything.
    support::testing::CaptureLog log;
    auto state = api_state();
    for (const auto& [path, expected] : cases) {
        for (const std::string form : PATH_FORMS) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(pair_of(state, "zorv.hash." + form + "(" + lua_quote(path) + ")"), expected) << path;
            EXPECT_LT(seconds_since(start), 1.0) << path;
        }
    }
    EXPECT_TRUE(log.records().empty());
}

TEST(HashFunctions, AStopEndsTheReadOfAHugeFileAndRaisesTheStopError) {
    TempDir tmp;
    const fs::path sparse = tmp / "sparse";
    {
        // truncate needs an existing file. The temporary stream is closed at the end of this
        // statement, so the byte is written before the size changes.
        std::ofstream(sparse).put('x');
    }
    // The shift is done in off_t because 1 << 40 does not fit an int. The hole reads as zeros but
    // takes almost no disk space. Even at 10 GB a second, reading it all would take well over a
    // minute, so finishing within the bound means the read was cut short.
    if (::truncate(sparse.c_str(), off_t{1} << 40) != 0) GTEST_SKIP() << "no 1 TiB sparse file on this file system";
    for (const std::string form : {"md5", "fuzzy"}) {
        SCOPED_TRACE(form);
        // A stop request cannot be withdrawn, so each form gets its own source and state.
        std::stop_source stop;
        auto state = api_state({.stop = stop.get_token()});
        const auto start = std::chrono::steady_clock::now();
        // Declared after the stop source, the thread is joined before the source it refers to is
        // destroyed.
        std::jthread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stop.request_stop();
        });
        // pcall does not help: the call returns nothing and the hook stops the script.
        const std::string failure = response_testing::outcome(
            state, "local ok, v, e = pcall(zorv.hash." + form + ", " + lua_quote(sparse.native()) +
                       ") got = tostring(ok) .. tostring(v) .. tostring(e)");
        // The clock started before the 200 ms sleep, which leaves about 800 ms for the read to
        // notice the stop and for the script to end.
        EXPECT_LT(seconds_since(start), 1.0);
        EXPECT_THAT(failure, HasSubstr(response::RUN_TIME_EXCEEDED));
        // The assignment to `got` follows the pcall, so nil shows that the script did not get to
        // run on after the stopped call.
        EXPECT_EQ(lua_getglobal(state.get(), "got"), LUA_TNIL);
    }
}

}  // namespace hash_testing
