#pragma once
// The script hosts of the survey step tests' fixture roots.
#include <string>
#include <vector>

#include "agent_types/survey/artifact.hpp"
#include "support/testing/test_support.hpp"

namespace survey_testing {

// Under the root: /usr/bin/python3.11 (its content "x"), /usr/bin/bash,
// /usr/bin/sleep and the script /tmp/a.py.
inline void write_script_hosts(const support::testing::TempDir& root) {
    root.write("usr/bin/python3.11", "x", 0755);
    root.write("usr/bin/bash", "bash", 0755);
    root.write("usr/bin/sleep", "sleep", 0755);
    root.write("tmp/a.py", "print(1)\n");
}

// The candidates' paths ("<none>" for a candidate without one), each
// followed by a blank and its kind when `with_kind`.
inline std::vector<std::string> candidate_paths(
    const std::vector<agent_types::survey::artifact::ArtifactEntry>& candidates, bool with_kind = false) {
    std::vector<std::string> paths;
    for (const auto& c : candidates) {
        paths.push_back(c.path ? c.path->native() : "<none>");
        if (with_kind) paths.back() += " " + c.kind.value_or("");
    }
    return paths;
}

}  // namespace survey_testing
