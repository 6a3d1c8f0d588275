#pragma once
// A host for the installer tests: the shared fake host of the test rig
// (tests/rig/fake_host.hpp) and the installer's golden files.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/testing/test_support.hpp"
#include "tests/rig/fake_host.hpp"

namespace install_testing {

namespace fs = std::filesystem;

using rig::FakeCommand;
using rig::FakeHost;
using rig::sh_quote;

inline unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline std::string golden(const std::string& name) {
    return support::testing::slurp(fs::path(ZORV_TEST_DATA_DIR) / name);
}

}  // namespace install_testing
