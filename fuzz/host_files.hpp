#pragma once
// A fixture host root for targets whose parser reads host files: one temp
// directory per process, its files rewritten for every input.
#include <filesystem>
#include <string_view>

#include "support/host.hpp"

namespace zorv::fuzz {

class HostFiles {
public:
    // The process's fixture root (made on first use, removed at exit).
    static HostFiles& instance();

    // Replaces the file at `absolute` (e.g. "/etc/passwd") under the root.
    void write(const std::filesystem::path& absolute, std::string_view bytes) const;
    // Removes it (nothing when absent).
    void remove(const std::filesystem::path& absolute) const;

    const support::HostRoot& root() const { return root_; }

private:
    HostFiles();
    support::HostRoot root_;
};

}  // namespace zorv::fuzz
