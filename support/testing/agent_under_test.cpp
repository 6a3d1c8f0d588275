/*
 * Reads the environment to tell tests which agent to start and whether it runs emulated.
 */
#include "support/testing/agent_under_test.hpp"

#include <cstdlib>
#include <string_view>

namespace support::testing {

const std::string& agent_exe() {
    // The static keeps the first answer, so later changes to the variable have no effect.
    static const std::string exe = [] {
        const char* named = std::getenv("ZORV_AGENT_EXE");
        return named != nullptr && *named != '\0' ? std::string(named) : std::string(ZORV_BUILT_AGENT_EXE);
    }();
    return exe;
}

bool agent_emulated() {
    const char* flag = std::getenv("ZORV_AGENT_EMULATED");
    return flag != nullptr && std::string_view(flag) == "1";
}

}  // namespace support::testing
