#pragma once
// The captured log lines of one level, each as "target: message".
#include <string>
#include <vector>

#include "support/testing/test_support.hpp"

namespace agent::test_util {

inline std::vector<std::string> log_lines(const support::testing::CaptureLog& log, support::log::Level level) {
    std::vector<std::string> out;
    for (const auto& r : log.records())
        if (r.level == level) out.push_back(r.target + ": " + r.message);
    return out;
}

}  // namespace agent::test_util
