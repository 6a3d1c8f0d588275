#include "agent/version.hpp"

// Set by the build from the checked-out commit.
#ifndef ZORV_BUILD_COMMIT
#define ZORV_BUILD_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace agent {

std::string_view build_commit() { return ZORV_BUILD_COMMIT; }

// Built from literals only, so it is constant-initialised and safe to read
// from any static initialiser.
extern const std::string_view LONG_VERSION =
    "2.2.1"
    "\nBuild Number: 230"
    "\nBuild Date:   2022-01-03 17:55:10"
    "\nBuild Commit: " ZORV_BUILD_COMMIT;

}  // namespace agent
