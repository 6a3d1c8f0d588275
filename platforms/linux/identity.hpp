#pragma once
// The agent's identity file: <root>/var/lib/quelnor/rts.toml, one TOML key,
// `agent_id = "<id>"`, kept outside the install directory so that a
// reinstalled agent keeps its identity.
//
// Writes are atomic (`install::replace_file`): a temporary file beside it
// (created exclusively, never through a symbolic link), synced, renamed over
// rts.toml, then the directory synced; every step's failure is returned. A
// regular rts.toml holding other bytes is kept as rts.toml.bak (one
// generation) by hard-linking it just before the rename, so nothing is read
// through a link.
// None of these functions logs: the first log line reads the identity.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/host.hpp"
#include "support/io_error.hpp"

namespace linux_survey {

inline constexpr std::string_view AGENT_ID_DIR = "/var/lib/quelnor";
inline constexpr std::string_view AGENT_ID_FILE_NAME = "rts.toml";
inline constexpr std::string_view AGENT_ID_BACKUP_NAME = "rts.toml.bak";

// Reads the agent id: the read error as it is (a FIFO or device is refused at
// once), the TOML reader's message as an invalid-data error, or
// "No agentId found" when the key is missing, not a string, empty or holds a
// control character.
[[nodiscard]] std::expected<std::string, support::IoError> read_agent_id(
    const support::HostRoot& root = support::HostRoot::real());

// Writes the identity file with `id`, or with a new UUID version 4 when none
// is given, and returns the id written. An empty id, or one holding '"', '\',
// a control character or invalid UTF-8, is refused with an invalid-data error
// and nothing is written.
[[nodiscard]] std::expected<std::string, support::IoError> write_agent_id(
    std::optional<std::string_view> id = std::nullopt,
    const support::HostRoot& root = support::HostRoot::real());

// A source of random bytes: fills the whole span or fails.
using RandomFill = std::function<std::expected<void, support::IoError>(std::span<unsigned char>)>;

// The operating system's random source (getrandom); its failure is returned,
// never replaced by a weaker source.
[[nodiscard]] std::expected<void, support::IoError> system_random(std::span<unsigned char> out);

// A new UUID version 4 from 16 bytes of `fill`: lowercase 8-4-4-4-12.
[[nodiscard]] std::expected<std::string, support::IoError> new_agent_id(const RandomFill& fill = system_random);

// The UUID text of 16 bytes with the version 4 and RFC 4122 variant bits set.
std::string format_uuid_v4(std::array<unsigned char, 16> bytes);

// Whether an id can be stored: non-empty, valid UTF-8, no '"', '\' or control
// character (C0, DEL, C1).
bool is_storable_agent_id(std::string_view id);

}  // namespace linux_survey
