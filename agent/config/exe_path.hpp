#pragma once
// The running program's own path, read through one seam so tests can place
// the program anywhere.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

#include "support/io_error.hpp"

namespace agent::config {

// The link the kernel keeps to the running program.
inline constexpr std::string_view SELF_EXE_LINK = "/proc/self/exe";

// The program's path: the target of /proc/self/exe, or the override.
[[nodiscard]] std::expected<std::filesystem::path, support::IoError> current_exe();

// A file beside the program: its path with the last component replaced by `name`.
[[nodiscard]] std::expected<std::filesystem::path, support::IoError> beside_exe(const std::filesystem::path& name);

// Makes `current_exe` answer `path` (nothing: back to /proc/self/exe). For tests.
void override_current_exe(std::optional<std::filesystem::path> path);

// The identity of a file: its device and inode.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The running image's identity: the fstat of /proc/self/exe opened through
// support::open_own_executable, or the override.
[[nodiscard]] std::expected<FileIdentity, support::IoError> running_image();

// Makes `running_image` answer `identity` (nothing: the running image
// again). For tests that name a copy as the running program.
void override_running_image(std::optional<FileIdentity> identity);

}  // namespace agent::config
