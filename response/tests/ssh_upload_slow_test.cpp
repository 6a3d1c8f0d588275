// An SFTP upload past 4 GiB through the rig's sshd: the count of bytes in
// the final debug line is 64-bit (a 32-bit count would print 1).
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "response/recovery/recovery.hpp"
#include "support/testing/test_support.hpp"
#include "tests/rig/sshd.hpp"

namespace ssh_upload_slow_testing {

TEST(SshUploadSlow, AFileOfFourGibibytesAndOneByteIsReportedWhole) {
    if (auto reason = rig::sshd_unavailable()) GTEST_SKIP() << *reason;
    support::testing::TempDir tmp;
    const auto local = tmp / "sparse";
    {
        std::ofstream(local).put('\0');
    }
    if (::truncate(local.c_str(), off_t{1} << 32 | 1) != 0) GTEST_SKIP() << "no sparse file of 4 GiB here";
    rig::Sshd sshd;
    response::recovery::SshTarget target;
    target.host = "127.0.0.1";
    target.port = static_cast<std::uint32_t>(sshd.port());
    target.username = sshd.user();
    target.password = sshd.password();
    response::recovery::UploadSettings settings;
    settings.limits.connect = std::chrono::seconds(30);
    settings.limits.stall = std::chrono::seconds(30);
    support::testing::CaptureLog log(support::log::Level::Debug);
    // /dev/null on the server: the bytes cost no disk there.
    const auto result =
        response::recovery::upload_file(response::recovery::RecoveryTarget{target}, local.native(), "/dev/null", settings);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_TRUE(log.contains(support::log::Level::Debug, "Uploaded " + local.native() + " (4294967297 bytes)"));
}

}  // namespace ssh_upload_slow_testing
