/*
 * Turns the text of /proc/modules into driver records by asking modinfo for the file of each
 * module. collect_driver_entries reads the whole file first and then drains a DriverEntries
 * sequence. For each line that sequence extracts the module name, runs the command and takes the
 * path from its output. A line that fails at one of these steps is skipped and the sequence goes
 * on with the next.
 */
#include "platforms/linux/drivers.hpp"

#include <utility>

#include "support/log.hpp"
#include "support/text.hpp"

namespace linux_survey::drivers {

namespace {

constexpr std::string_view TARGET = "linux_survey::drivers";

// The first word of `line` at Unicode white space (invalid bytes are part of
// a word); empty when the line holds none.
std::string_view first_word(std::string_view line) {
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < line.size()) {
        // next_code_point moves `pos` past the character, so its starting offset is kept first. A
        // word can then end exactly before a white space character that takes several bytes.
        const std::size_t here = pos;
        const bool white = support::is_unicode_whitespace(support::next_code_point(line, pos));
        if (!white && start == std::string_view::npos) start = here;
        if (white && start != std::string_view::npos) return line.substr(start, here - start);
    }
    return start == std::string_view::npos ? std::string_view{} : line.substr(start);
}

}  // namespace

std::optional<std::string_view> module_name_of_line(std::string_view line) {
    std::string_view name = first_word(line);
    if (name.empty() || name.front() == '-' || name.find('\0') != std::string_view::npos) return std::nullopt;
    return name;
}

std::optional<std::string> module_path_of_output(std::string_view output) {
    if (output.empty() || !support::is_valid_utf8(output)) return std::nullopt;
    std::string_view line = output.substr(0, output.find('\n'));
    // The line is shorter than the output only when a newline was found, so the '\r' is dropped
    // only as part of a "\r\n" ending. "a.ko\r\n" gives "a.ko", while "a.ko\r" with no newline
    // keeps its last byte.
    if (line.size() < output.size() && line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    return std::string(line);
}

DriverEntries::DriverEntries(std::string modules_text, support::CommandDeadline deadline, support::HostRoot root)
    : text_(std::move(modules_text)), deadline_(deadline), root_(std::move(root)) {}

std::optional<DriverEntry> DriverEntries::next() {
    while (pos_ < text_.size()) {
        const std::string_view rest = std::string_view(text_).substr(pos_);
        const std::size_t eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        // The position moves on before any of the `continue` statements, so a skipped line is not
        // read again. For "a\nb" it goes from 0 to 2, and then to 3, the end of the text, as the
        // last line has no newline.
        pos_ = eol == std::string_view::npos ? text_.size() : pos_ + eol + 1;

        auto name = module_name_of_line(line);
        if (!name) continue;
        // The same deadline_ is passed to each run, so it is not renewed from one module to the
        // next.
        auto output = support::run_command({"modinfo", "-n", std::string(*name)}, root_,
                                           support::DEFAULT_OUTPUT_LIMIT, deadline_);
        if (!output) continue;
        auto path = module_path_of_output(output->out);
        if (!path) continue;
        DriverEntry entry = agent_types::survey::driver::new_driver_record();
        entry.path = std::filesystem::path(std::move(*path));
        return entry;
    }
    return std::nullopt;
}

DriverEntries driver_entries_next(std::string modules_text, const support::CommandDeadline& deadline,
                                  const support::HostRoot& root) {
    return DriverEntries(std::move(modules_text), deadline, root);
}

DriverEntries driver_entries_next(std::string modules_text, const support::HostRoot& root) {
    return driver_entries_next(std::move(modules_text), support::CommandDeadline{}, root);
}

std::vector<DriverEntry> collect_driver_entries(const support::CommandDeadline& deadline,
                                                const support::HostRoot& root) {
    support::log::info(TARGET, "Enumerating drivers...");
    auto file = support::open_host_file(root.path("/proc/modules"));
    if (!file) {
        support::log::warn(TARGET, "Unable to read /proc/modules: {}", file.error().display());
        return {};
    }
    std::string text;
    // A failed read keeps the lines read before it.
    (void)file->read_to_end(text);
    std::vector<DriverEntry> entries;
    auto sequence = driver_entries_next(std::move(text), deadline, root);
    while (auto entry = sequence.next()) entries.push_back(std::move(*entry));
    return entries;
}

std::vector<DriverEntry> collect_driver_entries(const support::HostRoot& root) {
    return collect_driver_entries(support::CommandDeadline{}, root);
}

}  // namespace linux_survey::drivers
