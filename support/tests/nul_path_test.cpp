// A path holding a NUL byte names, for the system, only its part before that
// byte: every path call refuses it before asking the system, so it can never
// describe or run that other file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/command.hpp"
#include "support/host.hpp"
#include "support/io_error.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

using support::IoError;
using support::testing::IsOk;
using support::testing::TempDir;

namespace {

// `path` with "\0x" appended, the NUL kept.
std::filesystem::path with_nul_suffix(const std::filesystem::path& path) {
    std::string text = path.string();
    // The explicit length of 2 matters: built from the bare literal, the string would end at the
    // NUL and nothing would be appended.
    text.append(std::string("\0x", 2));
    return std::filesystem::path(text);
}

// The host calls return different value types. Dropping the value and keeping the error unchanged
// lets them share one function signature in the table below.
template <class T>
std::expected<void, IoError> without_value(std::expected<T, IoError> r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace

TEST(NulInPath, HostCallsRefuseItBeforeTheSystemSeesIt) {
    TempDir dir;
    const auto file = dir.write("file", "content");
    // read_link needs a symbolic link, since reading a regular file as a link fails and its
    // control call would not pass.
    std::filesystem::create_symlink(file, dir / "link");
    struct Call {
        std::string name;
        std::filesystem::path valid;  // the part before the NUL, which exists
        std::function<std::expected<void, IoError>(const std::filesystem::path&)> call;
    };
    const std::vector<Call> calls = {
        {"stat_path", file, [](const auto& p) { return without_value(support::stat_path(p)); }},
        {"lstat_path", file, [](const auto& p) { return without_value(support::lstat_path(p)); }},
        {"open_host_file", file, [](const auto& p) { return without_value(support::open_host_file(p)); }},
        {"open_host_file_at", file,
         [](const std::filesystem::path& p) {
             // The NUL sits in the last component, so the parent path is intact and opens
             // normally; only the relative name carries the NUL. The result is taken before the
             // descriptor is closed.
             const int dir_fd = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             auto r = without_value(support::open_host_file_at(dir_fd, p.filename()));
             ::close(dir_fd);
             return r;
         }},
        {"read_host_file", file, [](const auto& p) { return without_value(support::read_host_file(p)); }},
        {"read_host_text", file, [](const auto& p) { return without_value(support::read_host_text(p)); }},
        {"read_link", dir / "link", [](const auto& p) { return without_value(support::read_link(p)); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        // The part before the NUL has to work by itself. Otherwise a refusal of the longer path
        // might just mean that the file was missing.
        ASSERT_THAT(c.call(c.valid), IsOk());
        const auto cut = with_nul_suffix(c.valid);
        // Makes sure that the NUL and the "x" survived the conversion to a path; had they been
        // lost, the call would be given the valid path.
        ASSERT_EQ(cut.native().size(), c.valid.native().size() + 2);
        const auto r = c.call(cut);
        if (r) {
            ADD_FAILURE() << "the file before the NUL was reached";
            // Goes on to the next call so that one failure does not hide others, and keeps error()
            // from being read on a result that holds a value.
            continue;
        }
        EXPECT_EQ(r.error(), IoError::nul_in_path());
        EXPECT_EQ(r.error().kind(), support::IoErrorKind::InvalidInput);
        EXPECT_EQ(r.error().display(), "path contains a NUL byte");
    }
}

TEST(NulInPath, ProgramSearchNeverFindsIt) {
    TempDir dir;
    const auto bin = dir / "bin";
    const auto tool = support::testing::write_script(bin, "tool", "echo ran");
    // Six bytes: "tool", the NUL and "x". Cut at the NUL it would name the script just written, so
    // a search that lost the rest would find it.
    const std::string nul_name("tool\0x", 6);
    ASSERT_TRUE(support::is_acceptable_program(tool.string()));
    EXPECT_FALSE(support::is_acceptable_program(with_nul_suffix(tool).string()));
    EXPECT_EQ(support::find_program(nul_name, bin.string()), std::nullopt);
    // A name that is itself a full path, with an empty search path, so a match could come only
    // from the path.
    EXPECT_EQ(support::find_program(with_nul_suffix(tool).string(), ""), std::nullopt);

    // The runner refuses such a name before it searches at all.
    support::HostRoot root;
    // Points the search at the folder holding the script, so a name cut to "tool" would really run
    // and print "ran".
    root.search_path = bin.string();
    for (const auto& name : {nul_name, with_nul_suffix(tool).string()}) {
        auto r = support::run_command({name}, root);
        ASSERT_FALSE(r) << "ran: " << r->out;
        EXPECT_EQ(r.error().kind(), support::IoErrorKind::InvalidInput);
        // The message speaks of an argument, not a path, because the program name is the first
        // entry of the argument list.
        EXPECT_EQ(r.error().display(), "argument contains a zero byte");
    }
}

TEST(NulInPath, AnArgumentHoldingItIsNeverPassedCut) {
    TempDir dir;
    const auto bin = dir / "bin";
    // The script prints its first argument, so if the call below did run, the failure message
    // would show what was passed.
    support::testing::write_script(bin, "tool", "printf '%s' \"$1\"");
    support::HostRoot root;
    root.search_path = bin.string();
    // Shows that the script is found and runs with an ordinary argument, which leaves the NUL as
    // the cause of the refusal below.
    ASSERT_THAT(support::run_command({"tool", "-S"}, root), IsOk());
    // Program arguments reach the system as NUL-terminated strings, so these 13 bytes would arrive
    // as the 11 of "/usr/bin/ls", a different and existing file. The runner has to refuse the
    // whole command instead.
    auto r = support::run_command({"tool", std::string("/usr/bin/ls\0x", 13)}, root);
    ASSERT_FALSE(r) << "ran with: " << r->out;
    EXPECT_EQ(r.error().kind(), support::IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().display(), "argument contains a zero byte");
}
