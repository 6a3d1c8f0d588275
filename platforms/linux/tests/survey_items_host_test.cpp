// The collectors, the builders and the real package verifier together on this
// host: a live child's mapped libraries and a crontab's programs become items,
// vouched for by dpkg when their content is the packaged one.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_types/survey/autostart.hpp"
#include "agent_types/survey/hash_cache.hpp"
#include "agent_types/survey/module.hpp"
#include "crontab_parser/crontab_parser.hpp"
#include "platforms/linux/autostarts.hpp"
#include "platforms/linux/modules.hpp"
#include "platforms/linux/package_manager.hpp"
#include "support/command.hpp"
#include "support/host.hpp"
#include "support/testing/test_support.hpp"

namespace linux_survey::survey_items_host {
namespace {

namespace fs = std::filesystem;
using agent_types::survey::HashCache;
using agent_types::survey::Package;
using agent_types::survey::PackageManager;
using agent_types::survey::autostart::SurveyAutoStart;
using agent_types::survey::module::SurveyModule;
using support::testing::Child;
using support::testing::TempDir;

// A Deb verifier of this host, or a reason to skip.
std::unique_ptr<package_manager::PackageVerifier> deb_verifier(std::string& why_not) {
    // Each return of nullptr sets why_not first, since the callers print it as the reason for the
    // skip.
    if (!support::find_program("dpkg", support::default_search_path())) {
        why_not = "dpkg is not installed";
        return nullptr;
    }
    // An installed dpkg is not enough: the detection decides for itself which package manager the
    // host counts as having, and the tests expect packages of kind Deb.
    auto verifier = package_manager::detect_package_manager();
    if (verifier->kind() != PackageManager::Deb) {
        why_not = "this host is not treated as a dpkg host";
        return nullptr;
    }
    return verifier;
}


// Follows one child's mappings from the path list through the entries to the finished items. It
// compares a library deleted while mapped, which must carry an error and no file data, with the C
// library, which must be hashed and attributed to its package.
TEST(SurveyItemsOnHost, DeletedPreloadIsNeverOpenedAndTheCLibraryIsVouchedFor) {
    std::string why_not;
    auto verifier = deb_verifier(why_not);
    if (!verifier) GTEST_SKIP() << why_not;
    const auto sleep = support::find_program("sleep", support::default_search_path());
    std::optional<fs::path> library;
    // The first path that exists wins. Both are x86_64 Debian-style locations, so on another
    // layout the test skips.
    for (const char* p : {"/usr/lib/x86_64-linux-gnu/libz.so.1", "/lib/x86_64-linux-gnu/libz.so.1"}) {
        if (!library && fs::exists(p)) library = p;
    }
    if (!sleep || !library) GTEST_SKIP() << "needs sleep and libz.so.1";

    TempDir tmp;
    const fs::path copy = tmp / "libzorv-items.so.1";
    // The preload is a private copy, so it can be deleted without touching the system's library.
    // copy_file follows the symbolic link libz.so.1 and copies the library's contents.
    fs::copy_file(*library, copy);
    Child child(*sleep, {"sleep", "30"}, {"LD_PRELOAD=" + copy.native()});
    ASSERT_GT(child.pid(), 0);
    // The child needs time to start and load. Removing the copy before the loader has mapped it
    // would leave no deleted mapping to find.
    ASSERT_TRUE(support::testing::wait_for_mapping(child.pid(), copy.native()));
    // The loader maps a preload before the libraries the program needs.
    ASSERT_TRUE(support::testing::wait_for_mapping(child.pid(), "/libc.so"));
    // The mapping keeps the inode alive after the name is gone, and the kernel then shows the path
    // in the process's maps with " (deleted)" appended.
    fs::remove(copy);
    // A file planted under the marker's exact name must not stand in for the
    // deleted library.
    const std::string deleted = copy.native() + " (deleted)";
    // The planted file has contents and a modification time of its own, so opening it by name
    // would show in the empty hash and times expected below.
    tmp.write("libzorv-items.so.1 (deleted)", "planted");

    const auto pid = static_cast<std::uint32_t>(child.pid());
    auto paths = modules::mapped_module_paths(pid);
    ASSERT_TRUE(paths.contains(deleted));
    std::vector<agent_types::survey::module::ModuleEntry> entries;
    auto sequence = modules::module_entries_next(paths, pid);
    while (auto entry = sequence.next()) entries.push_back(std::move(*entry));

    HashCache cache;
    // The builder gets a plain pointer; the verifier stays owned by this test and has to live
    // until the last item is drawn.
    auto builder = agent_types::survey::module::build_modules(std::move(entries), false, cache, verifier.get());
    std::optional<SurveyModule> deleted_item;
    std::optional<SurveyModule> libc_item;
    while (auto item = builder.next()) {
        const std::string& p = item->entry.path->native();
        if (p == deleted) deleted_item = *item;
        // The second condition passes over a C library that was itself replaced on disk while
        // still mapped, since such an item could not be vouched for.
        if (p.find("/libc.so.6") != std::string::npos && !p.ends_with(" (deleted)")) libc_item = *item;
    }
    // Both must be found before the checks below dereference them.
    ASSERT_TRUE(deleted_item && libc_item);

    EXPECT_EQ(deleted_item->hashes.error, "mapped file was deleted");
    EXPECT_EQ(deleted_item->hashes.sha256, "");
    EXPECT_EQ(deleted_item->times.created, std::nullopt);
    EXPECT_EQ(deleted_item->times.modified, std::nullopt);
    EXPECT_EQ(deleted_item->package, std::nullopt);
    EXPECT_EQ(deleted_item->managed, false);
    EXPECT_EQ(deleted_item->entry.pid, pid);

    EXPECT_EQ(libc_item->hashes.error, std::nullopt);
    EXPECT_EQ(libc_item->package, (Package{"libc6", PackageManager::Deb}));
    EXPECT_EQ(libc_item->managed, true);
}

// Takes three crontab lines through the same chain: a bare program name, a copy of a packaged
// program under an unowned path, and a path with a NUL byte inside. Only the first may end up with
// a package.
TEST(SurveyItemsOnHost, CrontabProgramsResolveAndVerifyOnlyWhenPackaged) {
    std::string why_not;
    auto verifier = deb_verifier(why_not);
    if (!verifier) GTEST_SKIP() << why_not;
    const auto ls = support::find_program("ls", support::default_search_path());
    if (!ls) GTEST_SKIP() << "needs ls";

    TempDir tmp;
    const fs::path copy = tmp / "ls-copy";
    fs::copy_file(*ls, copy);
    fs::permissions(copy, fs::perms::owner_all);
    // The third command needs the explicit length 13: 11 characters of /usr/bin/ls, the NUL and
    // the x. Without it the string would end at the NUL and name the real ls.
    const std::vector<crontab_parser::CrontabEntry> crontab = {
        {"/var/spool/cron/crontabs/root", "ls -la /tmp"},
        {"/var/spool/cron/crontabs/root", copy.native() + " -la"},
        {"/var/spool/cron/crontabs/root", std::string("/usr/bin/ls\0x", 13) + " -la"},
    };
    std::vector<agent_types::survey::autostart::AutostartEntry> entries;
    auto sequence = autostarts::crontab_autostarts(crontab, fs::path("/"));
    while (auto entry = sequence.next()) entries.push_back(std::move(*entry));
    // Three entries from three lines: the one with the NUL is carried along, not dropped. The
    // check must stop the test, as the lines below index by position.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].path, fs::path(*ls));

    HashCache cache;
    auto builder = agent_types::survey::autostart::build_autostarts(std::move(entries), false, cache, verifier.get());
    std::vector<SurveyAutoStart> items;
    while (auto item = builder.next()) items.push_back(std::move(*item));
    ASSERT_EQ(items.size(), 3u);

    EXPECT_EQ(items[0].package, (Package{"coreutils", PackageManager::Deb}));
    EXPECT_EQ(items[0].managed, true);
    // The bare name is replaced by the resolved path and the arguments stay, so "ls -la /tmp"
    // becomes, for example, "/usr/bin/ls -la /tmp".
    EXPECT_EQ(items[0].entry.commandLine, *ls + " -la /tmp");

    // Same bytes as a packaged file, but no package owns this path.
    EXPECT_EQ(items[1].hashes.sha256, items[0].hashes.sha256);
    EXPECT_EQ(items[1].package, std::nullopt);
    EXPECT_EQ(items[1].managed, false);

    // The word holding a NUL never describes the file named before it.
    EXPECT_EQ(items[2].hashes.error, "path contains a NUL byte");
    // A C call given this path would stop at the NUL and describe /usr/bin/ls, so a hash, a time
    // or a package here would belong to the wrong file.
    EXPECT_EQ(items[2].hashes.sha256, "");
    EXPECT_EQ(items[2].times.modified, std::nullopt);
    EXPECT_EQ(items[2].package, std::nullopt);
    EXPECT_EQ(items[2].managed, false);
}

}  // namespace
}  // namespace linux_survey::survey_items_host
