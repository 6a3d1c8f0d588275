// A signed upload of 256 MiB to the rig's verifying S3 mode: accepted by the
// independent signature check, with the digest of `sha256sum`, streamed in
// bounded memory (the uploading child's peak RSS, measured by wait4, stays
// under 64 MiB; the sanitizer builds do not run this file).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "response/recovery/s3/s3.hpp"
#include "response/tests/s3_test_support.hpp"
#include "support/command.hpp"
#include "support/testing/test_support.hpp"

// Named, not anonymous: unity builds put test files together.
namespace s3_slow_tests {

using nlohmann::json;
using namespace s3_testing;

// The upload runs in a forked child so that wait4 reports the peak RSS of that process alone; the
// parent keeps the server and checks what it recorded.
TEST(S3SignedLarge, StreamedInBoundedMemoryAndAcceptedByTheVerifier) {
    support::testing::TempDir dir;
    const auto path = dir / "big.bin";
    constexpr std::uint64_t SIZE = 256ull << 20;
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string block(1u << 20, '\0');
        // An xorshift state must not be zero, or every later value would be zero too. The state
        // carries over from block to block, so the blocks differ.
        std::uint64_t x = 88172645463325252ull;
        // SIZE is a multiple of the block, so 256 writes of 1 MiB give exactly 256 MiB.
        for (std::uint64_t done = 0; done < SIZE; done += block.size()) {
            for (std::size_t i = 0; i < block.size(); i += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                std::memcpy(block.data() + i, &x, 8);
            }
            ASSERT_TRUE(support::write_all(fd, block).has_value());
        }
        ::close(fd);
    }
    const auto summed = support::run_command({"sha256sum", path.string()});
    ASSERT_TRUE(summed.has_value());
    // sha256sum prints 64 hex digits first and the file name after them.
    const std::string expected = summed->out.substr(0, 64);

    TrustTestCa trust;
    rig::Server server(s3_rig(json::array(), true));
    ConnectTo to(server.port());

    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so no destructor of the objects it shares with the parent
    // runs twice. Its failure text goes back through the pipe.
    if (pid == 0) {
        ::close(pipe_fds[0]);
        auto result =
            response::recovery::upload_s3(signed_target("bkt", "useast1"), path.string(), "big.bin", short_settings());
        if (!result) {
            const std::string text = result.error().display();
            (void)::write(pipe_fds[1], text.data(), text.size());
        }
        ::_exit(result ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string child_error;
    char buffer[512];
    // Reading to the end comes before wait4, so a child with much to say can't block on a full
    // pipe. The end is seen only because the parent has closed its own write end.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) child_error.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child_error;
    RecordProperty("peak_rss_kib", static_cast<int>(usage.ru_maxrss));
    // Linux gives ru_maxrss in KiB, so 64 * 1024 is 64 MiB, a quarter of the file.
    EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "peak RSS in KiB";

    const auto requests = server.requests();
    // One request means the upload was neither split into parts nor sent again.
    ASSERT_EQ(requests.size(), 1u);
    const json& r = requests[0];
    EXPECT_EQ(r["s3_check"], "ok");
    EXPECT_EQ(r["size"], SIZE);
    EXPECT_EQ(r["sha256"], expected);
    EXPECT_EQ(header(r, "x-amz-content-sha256"), expected);
    EXPECT_EQ(header(r, "host"), "bkt.s3.us-east-1.amazonaws.com");
    EXPECT_NE(header(r, "authorization").find("/us-east-1/s3/aws4_request, "), std::string::npos);
}

}  // namespace s3_slow_tests
