/*
 * Checks how the system's name, version, word size and domain are put together from os-release and
 * the output of lsb_release, uname and hostname. Each test builds a temporary root and a command
 * folder, writes the file and scripts it needs, and only then calls the function with that root;
 * whatever is not written counts as missing. A table runs describe_os from end to end, and
 * narrower tests cover the word size, the lsb text and the host record. The last test uses the
 * real machine and skips itself unless it is a Debian 12 x86_64 host.
 */
#include "platforms/linux/os_description.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command.hpp"
#include "support/testing/test_support.hpp"

namespace {

using linux_survey::describe_os;
using linux_survey::lsb_description;
using linux_survey::machine_bits;
using support::testing::TempDir;
using support::testing::write_script;

// A fixture root with its own command folder as the whole search path, so
// only the fakes a test writes exist.
struct FakeHost {
    TempDir dir;
    support::HostRoot root;
    FakeHost() {
        std::filesystem::create_directories(dir / "bin");
        // The root is a sibling of the command folder and is created empty, so a test that writes
        // no os-release meets a missing file.
        root.prefix = dir.path() / "root";
        std::filesystem::create_directories(root.prefix);
        root.search_path = (dir / "bin").string();
    }
    void os_release(std::string_view text) const { dir.write("root/etc/os-release", text); }
    void command(const std::string& name, const std::string& body) const { write_script(dir / "bin", name, body); }
    // The name is placed inside single quotes in the script, so it must not contain one itself.
    // The script ignores its arguments and prints the same for any option.
    void uname(std::string_view machine) const { command("uname", "printf '%s\\n' '" + std::string(machine) + "'"); }
    // The text becomes part of a printf format in single quotes: "\\t" in a test reaches the shell
    // as \t and is printed as a tab, while a percent sign or a quote would break the script. The
    // first message goes to stderr, as a distraction that must not show up in the result.
    void lsb(const std::string& description_line) const {
        command("lsb_release",
                "printf 'No LSB modules are available.\\n' >&2\n"
                "printf 'Distributor ID:\\tX\\n" + description_line + "\\nRelease:\\t1\\n'");
    }
};

// A null pointer means that the file or command does not exist, which differs from one that is
// there but gives nothing useful.
struct OsCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique in the table.
    const char* label;
    const char* os_release;   // nullptr: no file
    const char* lsb_line;     // nullptr: no lsb_release
    const char* machine;      // nullptr: no uname
    const char* expected;
    const char* architecture;
};

// Carries no state; it exists so that every row of the table runs and is reported as a test of its
// own.
class OsDescriptionCases : public ::testing::TestWithParam<OsCase> {};

TEST_P(OsDescriptionCases, BuildsTheOsVersion) {
    const OsCase& c = GetParam();
    FakeHost host;
    if (c.os_release) host.os_release(c.os_release);
    if (c.lsb_line) host.lsb(c.lsb_line);
    if (c.machine) host.uname(c.machine);
    auto os = describe_os(host.root);
    EXPECT_EQ(os.osVersion, c.expected);
    EXPECT_EQ(os.architecture, c.architecture);
}

// In the first row NAME is Ubuntu, so "Ubuntu 20.04.3 LTS" gains the word Linux after that name
// and then the word size: "Ubuntu Linux 20.04.3 LTS 64-bit". Rows whose text already has the word,
// in any case, do not end up with it twice. Double quotes are removed but single quotes stay.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, OsDescriptionCases,
    ::testing::Values(
        OsCase {"ubuntu", "NAME=\"Ubuntu\"\nVERSION=\"20.04.3 LTS (Focal Fossa)\"\nPRETTY_NAME=\"Ubuntu 20.04.3 LTS\"\n",
                nullptr, "x86_64", "Ubuntu Linux 20.04.3 LTS 64-bit", "64-bit"},
        OsCase {"debian11", "PRETTY_NAME=\"Debian GNU/Linux 11 (bullseye)\"\nNAME=\"Debian GNU/Linux\"\n", nullptr,
                "aarch64", "Debian GNU/Linux 11 (bullseye) 64-bit", "64-bit"},
        OsCase {"repeated_words", "NAME=Foo\nPRETTY_NAME=\"Foo Linux Linux 2\"\n", nullptr, "x86_64",
                "Foo Linux 2 64-bit", "64-bit"},
        OsCase {"unquoted", "NAME=Arch\nPRETTY_NAME=Arch Linux\n", nullptr, "x86_64", "Arch Linux 64-bit", "64-bit"},
        OsCase {"single_quotes", "NAME='Alpine Linux'\nPRETTY_NAME='Alpine Linux v3.18'\n", nullptr, "x86_64",
                "'Alpine Linux v3.18' 64-bit", "64-bit"},
        // An empty NAME replaces nothing; the missing word is appended at the end.
        OsCase {"empty_name", "NAME=\nPRETTY_NAME=\"Solaris 11\"\n", nullptr, "x86_64", "Solaris 11 64-bit Linux",
                "64-bit"},
        // Only the second '='-piece counts: "Foo=Bar 1" leaves Foo.
        OsCase {"equals_in_value", "NAME=Foo\nPRETTY_NAME=\"Foo=Bar 1\"\n", nullptr, "x86_64", "Foo Linux 64-bit",
                "64-bit"},
        OsCase {"crlf", "NAME=\"Debian GNU/Linux\"\r\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\r\n", nullptr,
                "x86_64", "Debian GNU/Linux 12 (bookworm) 64-bit", "64-bit"},
        OsCase {"upper_case_linux", "NAME=Foo\nPRETTY_NAME=\"FOO LINUX 3\"\n", nullptr, "x86_64",
                "FOO LINUX 3 64-bit", "64-bit"},
        // Words split at any Unicode white space (here a no-break space) and join with one blank.
        OsCase {"unicode_blank", "NAME=Foo\nPRETTY_NAME=\"Foo\xc2\xa0Linux  1\"\n", nullptr, "x86_64",
                "Foo Linux 1 64-bit", "64-bit"},
        OsCase {"later_key_wins", "PRETTY_NAME=\"Old Linux\"\nPRETTY_NAME=\"New Linux 2\"\n", nullptr, "x86_64",
                "New Linux 2 64-bit", "64-bit"},
        OsCase {"blanks_around_lines", "  NAME=Bar  \n\tPRETTY_NAME=\"Bar 9\"\t\n", nullptr, "i686",
                "Bar Linux 9 32-bit", "32-bit"},
        // No PRETTY_NAME: the lsb description, then NAME gains " Linux".
        OsCase {"centos_by_lsb_with_release", "NAME=\"CentOS\"\n", "Description:\\tCentOS release 6.10 (Final)",
                "x86_64", "CentOS Linux release 6.10 (Final) 64-bit", "64-bit"},
        OsCase {"no_pretty_no_lsb", "NAME=\"Thing\"\n", nullptr, "x86_64", "Unknown Linux 64-bit", "64-bit"},
        // No os-release: the lsb text as it stands (no de-duplication), " Linux" at the end.
        OsCase {"centos_by_lsb", nullptr, "Description:\\tCentOS release 6.10 (Final)", "x86_64",
                "CentOS release 6.10 (Final) 64-bit Linux", "64-bit"},
        OsCase {"lsb_path_keeps_repeats", nullptr, "Description:\\tFoo Foo 1", "x86_64", "Foo Foo 1 64-bit Linux",
                "64-bit"},
        OsCase {"non_utf8_os_release_uses_lsb", "NAME=\"Caf\xe9\"\nPRETTY_NAME=\"Caf\xe9 1\"\n",
                "Description:\\tCentOS release 6.10 (Final)", "x86_64", "CentOS release 6.10 (Final) 64-bit Linux",
                "64-bit"},
        OsCase {"nothing_at_all", nullptr, nullptr, nullptr, "Unknown Linux 32-bit", "32-bit"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(OsDescription, ArchitectureComesFromASecondUnameRun) {
    FakeHost host;
    host.os_release("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    // The fake uname keeps its state in this file: the first run creates it and prints x86_64, and
    // later runs find it and print i686.
    const auto marker = host.dir / "uname-ran";
    host.command("uname", "if [ -e '" + marker.string() + "' ]; then echo i686; else : > '" + marker.string() +
                              "'; echo x86_64; fi");
    auto os = describe_os(host.root);
    // The version text takes its word size from the first run and the architecture field from the
    // second, so the two disagree here. Sharing one result, or swapping the calls, would fail this
    // test.
    EXPECT_EQ(os.osVersion, "Debian GNU/Linux 12 (bookworm) 64-bit");
    EXPECT_EQ(os.architecture, "32-bit");
}

TEST(OsDescription, FillsTheHostRecord) {
    FakeHost host;
    host.os_release("NAME=\"Ubuntu\"\nPRETTY_NAME=\"Ubuntu 20.04.3 LTS\"\n");
    host.uname("x86_64");
    host.command("hostname", "echo WEB01.Corp.Example.COM");
    agent_types::HostInfo info = linux_survey::os_description(host.root);
    EXPECT_EQ(info.osVersion, "Ubuntu Linux 20.04.3 LTS 64-bit");
    EXPECT_EQ(info.architecture, "64-bit");
    // The domain is what follows the first dot of the hostname output, in lower case.
    EXPECT_EQ(info.domain, "corp.example.com");
    // Compared with what HostInfo::create gives for the same root, so the test asserts that the
    // name is carried over and not how it is found.
    EXPECT_EQ(info.hostname, agent_types::HostInfo::create(host.root).hostname);
    EXPECT_EQ(info.cpe23Uri, std::nullopt);
    EXPECT_EQ(info.ip, std::nullopt);
    EXPECT_EQ(info.agentId, std::nullopt);

    // With no files and no commands the record is still filled with the fallback texts, and the
    // domain stays unset.
    FakeHost bare;
    agent_types::HostInfo nothing = linux_survey::os_description(bare.root);
    EXPECT_EQ(nothing.osVersion, "Unknown Linux 32-bit");
    EXPECT_EQ(nothing.architecture, "32-bit");
    EXPECT_EQ(nothing.domain, std::nullopt);
}

TEST(MachineBits, FollowsUnameOutput) {
    struct Case {
        const char* body;
        unsigned bits;
    };
    // What counts is "64" in the output, so ppc64le qualifies and i686 does not. The printf row
    // puts byte 0xFF between the 6 and the 4, which keeps them apart. The exit status does not
    // matter: x86_64 followed by exit 1 still gives 64, while exit 3 with no output gives 32.
    const Case cases[] = {
        {"echo x86_64", 64}, {"echo aarch64", 64}, {"echo ppc64le", 64},     {"echo i686", 32},
        {"echo armv7l", 32}, {"printf '6\\3774'", 32}, {"exit 3", 32},          {"echo x86_64; exit 1", 64},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.command("uname", c.body);
        EXPECT_EQ(machine_bits(host.root), c.bits) << c.body;
    }
    // A missing command gives the same answer as one without useful output.
    FakeHost without_uname;
    EXPECT_EQ(machine_bits(without_uname.root), 32);
}

TEST(LsbDescription, TakesTheTextAfterTheLastColon) {
    struct Case {
        const char* body;
        // An empty string means the line was there without text; nullopt means no usable line was
        // found.
        std::optional<std::string> expected;
    };
    // "Acme: Server: 7" leaves "7", because the cut is at the last colon and the blanks and
    // carriage return around the rest are trimmed. The first Description line wins, and it has to
    // start at the beginning of the line. Output with the lone byte 0xE9 is not valid UTF-8 and
    // gives nothing, whereas a failing exit status does not discard what was printed.
    const Case cases[] = {
        {"printf 'Distributor ID:\\tDebian\\nDescription:\\tDebian GNU/Linux 12 (bookworm)\\n'",
         "Debian GNU/Linux 12 (bookworm)"},
        {"printf 'Description:\\tAcme: Server: 7 \\r\\n'", "7"},
        {"printf 'Description:\\n'", ""},
        {"printf 'Description:\\tFirst\\nDescription:\\tSecond\\n'", "First"},
        {"printf ' Description:\\tIndented\\n'", std::nullopt},
        {"printf 'Release:\\t12\\n'", std::nullopt},
        {"printf 'Description:\\tCaf\\351\\n'", std::nullopt},
        {"printf 'Description:\\tStill read\\n'; exit 1", "Still read"},
        {"echo 'Description: on stderr' >&2", std::nullopt},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.command("lsb_release", c.body);
        EXPECT_EQ(lsb_description(host.root), c.expected) << c.body;
    }
    FakeHost without;
    EXPECT_EQ(lsb_description(without.root), std::nullopt);
}

TEST(OsDescription, LogsNothing) {
    support::testing::CaptureLog log;
    FakeHost host;
    // With os-release and hostname left out, the calls below also pass through the cases of a
    // missing file and a missing command, and these have to stay silent too.
    host.uname("x86_64");
    host.lsb("Description:\\tX 1");
    (void)describe_os(host.root);
    (void)linux_survey::os_description(host.root);
    (void)lsb_description(host.root);
    (void)machine_bits(host.root);
    EXPECT_TRUE(log.records().empty());
}

TEST(OsDescription, RealHost) {
    if (!support::find_program("uname", support::default_search_path())) GTEST_SKIP() << "uname is not installed";
    auto release = support::read_host_text("/etc/os-release");
    auto machine = support::run_command({"uname", "-m"});
    // The tests for a missing value come first in each pair, so neither release nor machine is
    // dereferenced when it is empty.
    if (!release || release->find("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"") == std::string::npos ||
        !machine || machine->out != "x86_64\n")
        GTEST_SKIP() << "not a Debian 12 x86_64 host";
    auto os = describe_os();
    EXPECT_EQ(os.osVersion, "Debian GNU/Linux 12 (bookworm) 64-bit");
    EXPECT_EQ(os.architecture, "64-bit");
    auto info = linux_survey::os_description();
    EXPECT_EQ(info.osVersion, "Debian GNU/Linux 12 (bookworm) 64-bit");
    EXPECT_EQ(info.architecture, "64-bit");
    EXPECT_EQ(machine_bits(), 64);
    // lsb_release is optional even on a matching host, so its text is checked only where the
    // command is found.
    if (support::find_program("lsb_release", support::default_search_path())) {
        EXPECT_EQ(lsb_description(), "Debian GNU/Linux 12 (bookworm)");
    }
}

}  // namespace
