/*
 * Turns the text of a passwd file into a table from uid to account name and answers lookups from
 * it. An object built from a root stays empty until its first lookup, which loads the table; one
 * built from text starts out loaded and never touches the file. A failed read also counts as
 * loaded, so it is not retried and each uid then gives NoAccount.
 */
#include "platforms/linux/processes/owners.hpp"

#include <charconv>

#include "support/text.hpp"

namespace linux_survey::processes {

std::unordered_map<std::uint32_t, PasswdOwners::Owner> PasswdOwners::parse(std::string_view bytes) {
    std::unordered_map<std::uint32_t, Owner> table;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        const bool has_lf = end != std::string_view::npos;
        if (!has_lf) end = bytes.size();
        std::string_view line = bytes.substr(start, end - start);
        start = has_lf ? end + 1 : bytes.size();
        if (has_lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);

        // Fields 1 and 3, and whether there are at least 7.
        std::string_view name;
        std::string_view uid_text;
        std::size_t fields = 1;
        std::size_t field_start = 0;
        for (std::size_t i = 0; i <= line.size(); ++i) {
            if (i < line.size() && line[i] != ':') continue;
            std::string_view field = line.substr(field_start, i - field_start);
            if (fields == 1) name = field;
            if (fields == 3) uid_text = field;
            if (i < line.size()) ++fields;
            field_start = i + 1;
        }
        if (fields < 7 || uid_text.empty()) continue;
        std::uint32_t uid = 0;
        auto [ptr, ec] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid, 10);
        // A uid such as "12x" or 4294967296 skips the whole line, leaving the uid open to later
        // lines.
        if (ec != std::errc() || ptr != uid_text.data() + uid_text.size()) continue;
        if (table.contains(uid)) continue;  // the first line wins
        if (support::is_valid_utf8(name)) {
            table.emplace(uid, Owner{Outcome::Found, std::string(name)});
        } else {
            // The uid is still claimed, so a later line with a valid name cannot replace it.
            table.emplace(uid, Owner{Outcome::InvalidName, {}});
        }
    }
    return table;
}

const PasswdOwners::Owner& PasswdOwners::lookup(std::uint32_t uid) {
    static const Owner none{};
    if (!loaded_) {
        // Set before the read, so a failure is remembered too.
        loaded_ = true;
        if (auto bytes = support::read_host_file(root_.path("/etc/passwd"))) table_ = parse(*bytes);
    }
    auto it = table_.find(uid);
    return it == table_.end() ? none : it->second;
}

}  // namespace linux_survey::processes
