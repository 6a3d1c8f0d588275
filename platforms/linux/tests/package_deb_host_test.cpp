// The package verifier against this host's own dpkg and database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "multi_hasher/multi_hasher.hpp"
#include "platforms/linux/package_manager.hpp"
#include "support/command.hpp"
#include "support/host.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace linux_survey::package_manager {
namespace {

namespace fs = std::filesystem;
using support::testing::IsOk;

// The path of the C library this process maps, as the kernel names it.
std::string deb_host_mapped_libc() {
    // An unreadable maps file or one with no matching line both give an empty string, which the
    // callers have to check for.
    auto maps = support::read_host_file("/proc/self/maps");
    if (!maps) return {};
    std::size_t start = 0;
    while (start < maps->size()) {
        // A last line without a newline makes find return npos; clamping to size() keeps the view
        // in bounds, and start then passes the end and stops the loop.
        const std::size_t end = std::min(maps->find('\n', start), maps->size());
        const std::string_view line(maps->data() + start, end - start);
        // The columns before the path hold no slash, so the first one starts the path, and taking
        // the rest of the line keeps blanks in it.
        const std::size_t slash = line.find('/');
        if (slash != std::string_view::npos && line.ends_with("/libc.so.6")) return std::string(line.substr(slash));
        start = end + 1;
    }
    return {};
}

// Digests come in the order md5, sha1, sha256. A failed hash is reported here and gives an empty
// vector, so check the size before indexing.
std::vector<std::string> deb_host_digests(const std::string& path) {
    auto hashes = multi_hasher::hash_file(path);
    EXPECT_THAT(hashes, IsOk()) << path;
    if (!hashes) return {};
    return {hashes->md5, hashes->sha1, hashes->sha256};
}

class DebHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!support::find_program("dpkg", support::default_search_path()))
            GTEST_SKIP() << "dpkg is not installed";
        if (!fs::is_directory("/var/lib/dpkg/info")) GTEST_SKIP() << "no dpkg database on this host";
        verifier = detect_package_manager();
        // Detection can settle on another manager even where dpkg is installed.
        if (verifier->kind() != PackageManager::Deb) GTEST_SKIP() << "this host is not treated as a dpkg host";
    }
    std::unique_ptr<PackageVerifier> verifier;
};

TEST_F(DebHostTest, MappedCLibraryIsLibc6UntilADigestChanges) {
    const std::string libc = deb_host_mapped_libc();
    ASSERT_FALSE(libc.empty()) << "no libc.so.6 in /proc/self/maps";
    auto hashes = deb_host_digests(libc);
    ASSERT_EQ(hashes.size(), 3u);
    EXPECT_EQ(verify_package_file(*verifier, libc, hashes),
              (PackageMatch{{"libc6", PackageManager::Deb}, true}));

    // Swaps one hex digit of the md5 for a different one and leaves both SHA digests right, so the
    // md5 alone must break the match.
    hashes[0][0] = hashes[0][0] == '0' ? '1' : '0';
    EXPECT_EQ(verify_package_file(*verifier, libc, hashes), std::nullopt);
}

TEST_F(DebHostTest, LsIsCoreutilsButNotACopyOfIt) {
    const std::string ls = fs::canonical("/bin/ls").native();
    const auto hashes = deb_host_digests(ls);
    ASSERT_EQ(hashes.size(), 3u);
    EXPECT_EQ(verify_package_file(*verifier, ls, hashes), (PackageMatch{{"coreutils", PackageManager::Deb}, true}));

    const support::testing::TempDir tmp;
    const fs::path copy = tmp / "ls";
    fs::copy_file(ls, copy);
    // Equal digests show that the refusal below comes from the path and not from the content.
    EXPECT_EQ(deb_host_digests(copy.native()), hashes);
    EXPECT_EQ(verify_package_file(*verifier, copy.native(), hashes), std::nullopt);
}

TEST_F(DebHostTest, PrefetchChangesNoAnswer) {
    const std::string ls = fs::canonical("/bin/ls").native();
    const std::vector<std::string> paths = {deb_host_mapped_libc(), ls, "/bin/ls", "/usr/bin/dpkg", "/etc/hostname"};
    std::vector<std::vector<std::string>> digests;
    std::vector<std::optional<PackageMatch>> single;
    for (const auto& path : paths) {
        digests.push_back(deb_host_digests(path));
        single.push_back(verifier->verify(path, digests.back()));
    }
    // Without these two known matches the loop below could pass with every answer empty.
    EXPECT_TRUE(single[0].has_value());
    EXPECT_TRUE(single[1].has_value());

    // A new verifier shares no kept answers with the first, so its answers have to build on the
    // prefetch.
    auto batched = detect_package_manager();
    batched->prefetch(paths);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(batched->verify(paths[i], digests[i]), single[i]) << paths[i];
    }
}

}  // namespace
}  // namespace linux_survey::package_manager
