#pragma once
// The build's version texts.
#include <string_view>

namespace agent {

// The release version.
inline constexpr std::string_view VERSION = "2.2.1";
// The version, a point and the build number.
inline constexpr std::string_view BUILD_VERSION = "2.2.1.230";
inline constexpr std::string_view BUILD_NUMBER = "230";
inline constexpr std::string_view BUILD_DATE = "2022-01-03 17:55:10";

// The commit id (40 lowercase hexadecimal digits) of the source this program
// was built from, recorded when the build was configured.
std::string_view build_commit();

// The long version text: the version and three aligned lines of build data.
extern const std::string_view LONG_VERSION;

}  // namespace agent
