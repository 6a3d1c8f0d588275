// The installer's copy of the running executable: the image at
// /proc/self/exe is opened and the open file judged, never stat'ed by name
// first (under a user-mode emulator the name's stat describes the emulator,
// so a check of stat against the open file would refuse every copy). The
// calls are recorded by the file-call trace linked into this test executable.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fcntl.h>
#include <future>

#include "install_fixture.hpp"
#include "platforms/linux/install/install.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/fs_trace.hpp"

namespace install_self_read_test {

using namespace install_testing;
using namespace linux_survey::install;
using support::testing::FsTrace;
using support::testing::IsOk;
using support::testing::slurp;

InstallOptions self_read_options() {
    InstallOptions o;
    o.install_directory = "/opt/quelnor/agent";
    o.interval = 120;
    o.log_level = "info";
    return o;
}

TEST(InstallSelfRead, TheImageIsOpenedOnceAndNeverStatedByName) {
    FakeHost host;
    const fs::path image = host.path("/proc/self/exe");
    ASSERT_EQ(::chmod(image.c_str(), 0750), 0);
    FsTrace trace;
    auto dir = setup_install_directory(self_read_options(), host.root());
    ASSERT_TRUE(dir.has_value()) << dir.error().display();
    EXPECT_EQ(trace.stats_of(image), 0u);
    EXPECT_EQ(trace.opens_of(image), 1u);
    const fs::path copy = host.path("/opt/quelnor/agent/agent.exe");
    EXPECT_EQ(slurp(copy), slurp(image));
    // The image's mode, without group and other write, and always owner rwx.
    EXPECT_EQ(install_testing::mode_of(copy), 0750u);
}

// A FIFO in place of the image is refused at once: nothing waits for a writer.
TEST(InstallSelfRead, AFifoInPlaceOfTheImageIsNotARegularFile) {
    FakeHost host;
    const fs::path image = host.path("/proc/self/exe");
    fs::remove(image);
    ASSERT_EQ(::mkfifo(image.c_str(), 0755), 0);
    auto pending = std::async(std::launch::async,
                              [&] { return setup_install_directory(self_read_options(), host.root()); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the copy still waits after 10 s";
        const int writer = ::open(image.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        (void)pending.get();
        if (writer >= 0) ::close(writer);
        return;
    }
    auto r = pending.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Cannot copy files: Not a regular file");
}

}  // namespace install_self_read_test
