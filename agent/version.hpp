#pragma once
// The build's version texts.
#include <string_view>

namespace agent {

inline constexpr std::string_view VERSION = "2.2.1";
inline constexpr std::string_view BUILD_NUMBER = "230";
inline constexpr std::string_view BUILD_VERSION = "2.2.1.230";
inline constexpr std::string_view BUILD_DATE = "2022-01-03 17:55:10";

// The commit the executable was built from: 40 lowercase hexadecimal digits,
// all zeros when the source was not a git checkout. Generated at build time.
extern const std::string_view BUILD_COMMIT;

// Four lines: the version, then "Build Number: ", "Build Date:   " and
// "Build Commit: " with their values.
extern const std::string_view LONG_VERSION;

}  // namespace agent
