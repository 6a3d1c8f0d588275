// The line editor's UTF-8 locale on hosts with and without locale files: a
// child in a private mount namespace, where an empty tmpfs over
// /usr/lib/locale holds only the locales a case puts there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <langinfo.h>
#include <stdlib.h>
#include <unistd.h>

#include <clocale>
#include <iostream>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/config/line_editor.hpp"
#include "support/command.hpp"
#include "support/testing/test_support.hpp"
#include "tests/rig/namespace.hpp"

namespace line_editor_locale_test {

namespace fs = std::filesystem;
using support::testing::slurp;
using support::testing::TempDir;

const std::string NOTICE = "No UTF-8 locale on this host: the prompt handles ASCII only\n";
constexpr const char* LOCALE_DIR = "/usr/lib/locale";

struct LocaleCase {
    const char* name;
    bool hide_locales;  // an empty tmpfs over /usr/lib/locale
    // Locales put into the (hidden) folder: its name there, and the folder
    // under the scratch space it is copied from.
    std::vector<std::pair<std::string, std::string>> installed;
    std::vector<std::pair<const char*, const char*>> env;  // of the caller; LOCPATH and the LC_ variables cleared
    std::string expected;  // "<LC_CTYPE while open>|<its codeset>|<LC_CTYPE after>|<standard error>"
};

// In the child: opens and closes two editors and reports what the first one
// set, what is left after both, and what they wrote on standard error.
std::string two_editors(const fs::path& scratch) {
    const fs::path err_file = scratch / "stderr";
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) return "cannot redirect standard error";
    std::setlocale(LC_ALL, "C");
    std::string open_name, open_codeset;
    for (int i = 0; i < 2; ++i) {
        auto editor = agent::config::open_terminal_editor();
        if (!editor) return "no editor: " + editor.error().display();
        if (i == 0) {
            open_name = std::setlocale(LC_CTYPE, nullptr);
            open_codeset = ::nl_langinfo(CODESET);
        }
    }
    const std::string after = std::setlocale(LC_CTYPE, nullptr);
    return open_name + "|" + open_codeset + "|" + after + "|" + slurp(err_file);
}

TEST(LineEditorLocale, TheFirstUtf8LocaleTheHostHasOrOneNotice) {
    TempDir scratch;
    // A copy of the host's C.utf8 (to stand for a UTF-8 locale of another
    // name) and a Latin-1 locale built from the C source.
    const fs::path host_c_utf8 = fs::path(LOCALE_DIR) / "C.utf8";
    if (!fs::is_directory(host_c_utf8)) GTEST_SKIP() << "this host has no " << host_c_utf8;
    fs::copy(host_c_utf8, scratch / "utf8", fs::copy_options::recursive);
    auto localedef = support::find_program("localedef", support::default_search_path());
    const bool latin1 = localedef && support::run_command({*localedef, "-i", "C", "-f", "ISO-8859-1",
                                                          (scratch / "latin1").native()})
                                         .has_value() &&
                        fs::exists(scratch / "latin1/LC_CTYPE");

    const LocaleCase cases[] = {
        {"the host's C.UTF-8", false, {}, {}, "C.UTF-8|UTF-8|C|"},
        {"no locale files", true, {}, {}, "C|ANSI_X3.4-1968|C|" + NOTICE},
        {"no locale files, the caller's names none", true, {}, {{"LANG", "xx_YY.UTF-8"}},
         "C|ANSI_X3.4-1968|C|" + NOTICE},
        {"only C.utf8 under its file name", true, {{"C.utf8", "utf8"}}, {}, "C.UTF-8|UTF-8|C|"},
        {"only the caller's UTF-8 locale", true, {{"xx_YY.utf8", "utf8"}}, {{"LANG", "xx_YY.UTF-8"}},
         "xx_YY.UTF-8|UTF-8|C|"},
        {"the caller's LC_CTYPE before LANG", true, {{"xx_YY.utf8", "utf8"}},
         {{"LANG", "zz_ZZ.UTF-8"}, {"LC_CTYPE", "xx_YY.UTF-8"}}, "xx_YY.UTF-8|UTF-8|C|"},
        {"only the caller's Latin-1 locale", true, {{"xx_YY", "latin1"}}, {{"LC_ALL", "xx_YY"}},
         "C|ANSI_X3.4-1968|C|" + NOTICE},
    };
    for (const LocaleCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!latin1 && std::string(c.name).find("Latin-1") != std::string::npos) {
            std::cout << "passed over without localedef: " << c.name << "\n";
            continue;
        }
        rig::NamespaceSetup setup;
        if (c.hide_locales) setup.fresh_dirs.push_back(LOCALE_DIR);
        const auto ns = rig::in_namespace(setup, scratch.path(), [&] {
            for (const auto& [name, from] : c.installed) {
                std::error_code ec;
                fs::copy(scratch / from, fs::path(LOCALE_DIR) / name, fs::copy_options::recursive, ec);
                if (ec) return std::pair{1, "cannot put " + name + " in place: " + ec.message()};
            }
            for (const char* v : {"LOCPATH", "LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"}) ::unsetenv(v);
            for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
            return std::pair{0, two_editors(scratch.path())};
        });
        if (ns.skipped) GTEST_SKIP() << "mount namespace not available: " << ns.text;
        EXPECT_EQ(ns.status, 0) << ns.text;
        EXPECT_EQ(ns.text, c.expected);
    }
}

}  // namespace line_editor_locale_test
