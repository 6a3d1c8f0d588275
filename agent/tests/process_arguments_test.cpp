// The command line comes from the arguments main received, recorded first
// thing: never read back from /proc/self/cmdline (an emulator's stand-in
// there, or a failed read, would make the agent start without arguments).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/config/command_line.hpp"

namespace process_arguments_test {

namespace command_line = agent::config::command_line;

// In a fresh process (the death test re-runs this program): nothing recorded.
TEST(ProcessArgumentsDeathTest, ParseWithoutRecordedArgumentsStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT((void)command_line::parse(), ::testing::ExitedWithCode(70),
                "the process arguments were not recorded");
}

TEST(ProcessArguments, ParseReadsTheRecordedArguments) {
    std::vector<std::string> words{"/opt/agent.exe", "--friendly", "a b", "--url=http://h:1", "-i", "30"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    command_line::set_process_arguments(static_cast<int>(words.size()), argv.data());
    // The caller's strings may go: the record is a copy.
    for (auto& w : words) w.assign(w.size(), 'x');
    const auto options = command_line::parse();
    EXPECT_EQ(options.friendly, "a b");
    EXPECT_EQ(options.api_url, "http://h:1");
    EXPECT_EQ(options.interval, 30u);
    EXPECT_EQ(command_line::started_arguments(),
              (std::vector<std::string>{"--friendly", "a b", "--url=http://h:1", "-i", "30"}));
}

}  // namespace process_arguments_test
