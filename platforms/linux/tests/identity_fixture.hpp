#pragma once
// A fixture root holding the identity folder, and a umask held at 022; shared
// by the identity and durability tests.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "support/host.hpp"
#include "support/testing/test_support.hpp"

namespace linux_survey::testing {

struct IdentityRoot {
    support::testing::TempDir dir;
    support::HostRoot root;
    IdentityRoot() { root.prefix = dir.path(); }
    std::filesystem::path folder() const { return dir / "var/lib/quelnor"; }
    std::filesystem::path file() const { return folder() / "rts.toml"; }
    std::filesystem::path backup() const { return folder() / "rts.toml.bak"; }
    void put(std::string_view bytes) const { dir.write("var/lib/quelnor/rts.toml", bytes); }
    // Names in the folder other than rts.toml and rts.toml.bak.
    std::set<std::string> strays() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder())) {
            auto name = e.path().filename().string();
            if (name != "rts.toml" && name != "rts.toml.bak") names.insert(name);
        }
        return names;
    }
};

// Holds the process umask at 022 for the test's duration.
struct Umask022 {
    mode_t old = ::umask(022);
    ~Umask022() { ::umask(old); }
};

}  // namespace linux_survey::testing
