/*
 * Builds the text that names the host's operating system, and its word size. os_text prefers
 * /etc/os-release and falls back to lsb_release; describe_os appends the bits from `uname -m` and
 * makes sure the word Linux occurs; os_description puts both results into a fresh HostInfo. A
 * missing file or a failed command leads to a default text, not to an error.
 */
#include "platforms/linux/os_description.hpp"

#include <map>
#include <string_view>
#include <vector>

#include "support/command.hpp"
#include "support/text.hpp"

namespace linux_survey {

namespace {

// Lines split at line feeds only.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t eol = text.find('\n');
        lines.push_back(text.substr(0, eol));
        if (eol == std::string_view::npos) break;
        text.remove_prefix(eol + 1);
    }
    return lines;
}

// KEY=value lines: the value is the second '='-piece, one leading and then
// one trailing double quote removed; a later key replaces an earlier one.
std::map<std::string, std::string, std::less<>> parse_os_release(std::string_view text) {
    std::map<std::string, std::string, std::less<>> values;
    for (std::string_view raw : split_lines(text)) {
        std::string_view line = support::trim(raw);
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        std::string_view value = line.substr(eq + 1);
        // Cuts at the next '=', so A=b=c gives "b"; without a further '=' the search gives npos
        // and the value stays whole.
        value = value.substr(0, value.find('='));
        if (value.starts_with('"')) value.remove_prefix(1);
        if (value.ends_with('"')) value.remove_suffix(1);
        values.insert_or_assign(std::string(key), std::string(value));
    }
    return values;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    // An empty `from` would match at every position without advancing, and the loop below would
    // not end.
    if (from.empty()) return std::string(text);
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        // Goes on behind the match in the input, not in the output, so a replacement that contains
        // `from` itself, as os_text's does, is not replaced again.
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

// Words at white space, later copies of a word dropped, joined by one blank.
std::string drop_repeated_words(std::string_view text) {
    std::vector<std::string_view> kept;
    for (std::string_view word : support::split_whitespace(text)) {
        bool seen = false;
        // Compares exactly, so "Linux" and "linux" both stay.
        for (std::string_view k : kept) seen = seen || k == word;
        if (!seen) kept.push_back(word);
    }
    std::string out;
    for (std::string_view word : kept) {
        if (!out.empty()) out += ' ';
        out.append(word);
    }
    return out;
}

bool mentions_linux(std::string_view text) { return support::to_lower(text).find("linux") != std::string::npos; }

std::string os_text(const support::HostRoot& root) {
    auto release = support::read_host_text(root.path("/etc/os-release"));
    if (!release) return lsb_description(root).value_or("Unknown Linux");

    auto values = parse_os_release(*release);
    auto name_it = values.find("NAME");
    std::string name = name_it != values.end() ? name_it->second : "Unknown";
    std::string pretty;
    if (auto it = values.find("PRETTY_NAME"); it != values.end()) {
        pretty = it->second;
    } else {
        pretty = lsb_description(root).value_or("Unknown Linux");
    }
    // NAME "Foo" with PRETTY_NAME "Foo 12" gives "Foo Linux 12". If the pretty text does not
    // contain the name, nothing changes here and describe_os adds the word at the end.
    std::string text = mentions_linux(pretty) ? pretty : replace_all(pretty, name, name + " Linux");
    return drop_repeated_words(text);
}

}  // namespace

std::optional<std::string> lsb_description(const support::HostRoot& root) {
    auto output = support::run_command({"lsb_release", "-a"}, root);
    if (!output) return std::nullopt;
    auto text = support::utf8_text(std::move(output->out));
    if (!text) return std::nullopt;
    for (std::string_view line : split_lines(*text)) {
        if (!line.starts_with("Description:")) continue;
        // The prefix just matched holds a colon, so rfind finds one. A description with a colon of
        // its own keeps only its last part: "Description: a: b" gives "b".
        std::size_t colon = line.rfind(':');
        return std::string(support::trim(line.substr(colon + 1)));
    }
    return std::nullopt;
}

std::uint8_t machine_bits(const support::HostRoot& root) {
    auto output = support::run_command({"uname", "-m"}, root);
    if (!output) return 32;
    auto text = support::utf8_text(std::move(output->out));
    // Machine names such as x86_64 and aarch64 contain "64"; i686 and armv7l do not. A failed run
    // or unreadable output also counts as 32.
    return text && text->find("64") != std::string::npos ? 64 : 32;
}

OsVersion describe_os(const support::HostRoot& root) {
    std::string text = os_text(root);
    std::string version = text + " " + std::to_string(machine_bits(root)) + "-bit";
    // Checked on the finished text, so the word follows the bits: "Foo 12" becomes "Foo 12 64-bit
    // Linux".
    if (!mentions_linux(version)) version += " Linux";
    return OsVersion {std::move(version), std::to_string(machine_bits(root)) + "-bit"};
}

agent_types::HostInfo os_description(const support::HostRoot& root) {
    agent_types::HostInfo info = agent_types::HostInfo::create(root);
    OsVersion os = describe_os(root);
    info.osVersion = std::move(os.osVersion);
    info.architecture = std::move(os.architecture);
    return info;
}

}  // namespace linux_survey
