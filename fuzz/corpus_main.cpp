// The corpus regression program: `fuzz_corpus_tests <target> <corpus dir>`
// runs every file of the directory through the target's entry. A fault
// ends the process (or is reported by the sanitizers); an unknown target or
// an empty corpus fails.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.hpp"

namespace zorv::fuzz {

namespace {

std::map<std::string, Entry, std::less<>>& registry() {
    static std::map<std::string, Entry, std::less<>> targets;
    return targets;
}

}  // namespace

bool register_target(std::string_view name, Entry entry) {
    registry().emplace(std::string(name), entry);
    return true;
}

}  // namespace zorv::fuzz

int main(int argc, char** argv) {
    auto& targets = zorv::fuzz::registry();
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <target> <corpus dir>\ntargets:", argv[0]);
        for (const auto& [name, entry] : targets) std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    auto target = targets.find(std::string_view(argv[1]));
    if (target == targets.end()) {
        std::fprintf(stderr, "unknown target %s\n", argv[1]);
        return 2;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(argv[2])) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "no inputs in %s\n", argv[2]);
        return 1;
    }
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        std::fprintf(stderr, "%s\n", path.filename().c_str());
        target->second(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("%s: %zu inputs\n", argv[1], files.size());
    return 0;
}
