#pragma once
// Reads back the members of a tar archive in tests: each header's name and
// size, and the data that follows it, up to the first zero block.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace support::testing {

inline std::vector<std::pair<std::string, std::string>> tar_members(const std::string& bytes) {
    std::vector<std::pair<std::string, std::string>> members;
    for (std::size_t at = 0; at + 512 <= bytes.size();) {
        const std::string header = bytes.substr(at, 512);
        if (header == std::string(512, '\0')) break;
        const std::size_t size = std::stoull(header.substr(124, 11), nullptr, 8);
        members.emplace_back(header.substr(0, header.find('\0')), bytes.substr(at + 512, size));
        at += 512 + (size + 511) / 512 * 512;
    }
    return members;
}

}  // namespace support::testing
