// The arguments of a process as it was started: the items of
// /proc/<pid>/cmdline, as bytes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platforms/linux/processes.hpp"
#include "support/testing/test_support.hpp"

namespace linux_survey::processes {
namespace {

using namespace std::string_literals;

// Items end at NUL bytes and are kept as raw bytes, with no decoding, trimming or joining. An
// empty file gives the same absent result as a missing one, not an empty list.
TEST(ProcessArgv, ItemsOfTheCmdlineFileAsBytes) {
    support::testing::TempDir tmp;
    const support::HostRoot root{.prefix = tmp.path()};
    struct Case {
        std::string name;
        std::optional<std::string> bytes;  // none: no file
        std::optional<std::vector<std::string>> expected;
    };
    // The s suffix keeps the embedded NULs, which a plain literal would lose. A digit placed right
    // after \0 would be read as part of the octal escape.
    const std::vector<Case> cases = {
        {"items with a blank and an apostrophe", "bash\0/srv/my script.sh\0it's\0"s,
         std::vector<std::string>{"bash", "/srv/my script.sh", "it's"}},
        {"last item without its NUL", "python3\0a.py"s, std::vector<std::string>{"python3", "a.py"}},
        {"empty items stay", "a\0\0b\0"s, std::vector<std::string>{"a", "", "b"}},
        {"a rewritten title is one item", "nginx: worker process"s,
         std::vector<std::string>{"nginx: worker process"}},
        {"bytes that are not UTF-8", "perl\0caf\xe9\0"s, std::vector<std::string>{"perl", "caf\xe9"}},
        {"empty file", ""s, std::nullopt},
        {"no file", std::nullopt, std::nullopt},
    };
    std::uint32_t pid = 4'194'700;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pid for each case means that the "no file" case cannot find a file left by an
        // earlier one.
        ++pid;
        if (c.bytes) tmp.write("proc/" + std::to_string(pid) + "/cmdline", *c.bytes);
        EXPECT_EQ(read_process_argv(pid, root), c.expected);
    }
}

}  // namespace
}  // namespace linux_survey::processes
