#pragma once
// Owner names of uids, read from <root>/etc/passwd by this program itself
// (the system account lookup ignores the root prefix).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/host.hpp"

namespace linux_survey::processes {

// The first line of 7 or more ':'-separated fields whose third field, read as
// a decimal number, is the uid. Lines are split on bytes; a carriage return
// before the line feed is dropped.
class PasswdOwners {
public:
    enum class Outcome {
        Found,        // `name` is the account name
        InvalidName,  // the line's name is not valid UTF-8
        NoAccount,    // no line for the uid (or no readable file)
    };
    struct Owner {
        Outcome outcome = Outcome::NoAccount;
        std::string name;
    };

    // Reads and parses <root>/etc/passwd once, on first use.
    explicit PasswdOwners(support::HostRoot root) : root_(std::move(root)) {}
    // The table of a passwd text already read; none: no readable file.
    explicit PasswdOwners(const std::optional<std::string>& bytes) : loaded_(true) {
        if (bytes) table_ = parse(*bytes);
    }

    const Owner& lookup(std::uint32_t uid);

    // The table of a passwd text (exposed for tests).
    static std::unordered_map<std::uint32_t, Owner> parse(std::string_view bytes);

private:
    support::HostRoot root_;
    bool loaded_ = false;
    std::unordered_map<std::uint32_t, Owner> table_;
};

}  // namespace linux_survey::processes
