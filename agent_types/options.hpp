#pragma once
// Survey options: which survey steps run, where the archive goes and how long
// an extension may run. The same 28 arguments serve the `survey` sub-command of
// the command line and the argument lists of scan jobs.
//
// The arguments are defined on a CLI11 application; parsing goes through
// `parse_strict`, which reads the arguments itself so that every rejection has
// one fixed wording, and then hands CLI11 a normalised argument list to fill
// its matches.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace agent_types::options {

struct SurveyOptions {
    std::optional<std::filesystem::path> output_file;
    std::optional<std::uint64_t> max_extension_run_time;
    bool only_applications = false;
    bool only_artifacts = false;
    bool only_autostarts = false;
    bool only_connections = false;
    bool only_drivers = false;
    bool only_events = false;
    bool only_memscan = false;
    bool only_modules = false;
    bool only_processes = false;
    bool only_users = false;
    bool only_host_info = false;
    bool only_extensions = false;
    bool no_artifacts = false;
    bool no_autostarts = false;
    bool no_connections = false;
    bool no_drivers = false;
    bool no_events = false;
    bool no_hooks = false;
    bool no_installed = false;
    bool no_memscan = false;
    bool no_modules = false;
    bool no_processes = false;
    bool no_users = false;
    bool no_extensions = false;
    bool no_compress = false;
    bool no_log_file = false;

    // Reads the matches of an application made by `add_survey_args`.
    static SurveyOptions from_matches(const CLI::App& app);

    friend bool operator==(const SurveyOptions&, const SurveyOptions&) = default;
};

// Sets the application's help flag to `--help` alone (`-h` is `no-hooks`) and
// adds the 28 survey arguments in their fixed order. Returns `app`.
CLI::App& add_survey_args(CLI::App& app);

// ---- Numbers -------------------------------------------------------------

// The three messages of the unsigned number reader.
inline constexpr std::string_view EMPTY_NUMBER = "cannot parse integer from empty string";
inline constexpr std::string_view INVALID_DIGIT = "invalid digit found in string";
inline constexpr std::string_view NUMBER_TOO_LARGE = "number too large to fit in target type";

// Unsigned decimal: one optional leading '+', then ASCII digits only, read
// left to right; the first failing character decides the message.
[[nodiscard]] std::expected<std::uint64_t, std::string_view> parse_unsigned(std::string_view text,
                                                                           std::uint64_t max);
[[nodiscard]] std::expected<std::uint64_t, std::string_view> parse_u64(std::string_view text);
[[nodiscard]] std::expected<std::uint32_t, std::string_view> parse_u32(std::string_view text);

// ---- Value kinds ---------------------------------------------------------
// Every value option carries one validator whose name tells its kind.

inline constexpr std::string_view KIND_TEXT = "text";    // any UTF-8 text
inline constexpr std::string_view KIND_BYTES = "bytes";  // any bytes (raw paths)
inline constexpr std::string_view KIND_U64 = "u64";
inline constexpr std::string_view KIND_U32 = "u32";

CLI::Validator text_value();
CLI::Validator bytes_value();
CLI::Validator u64_value();
CLI::Validator u32_value();

// ---- Strict parsing --------------------------------------------------------

enum class OutputStream { Stdout, Stderr };

// What a parse that does not yield matches wants printed, and the status.
struct ParseExit {
    std::string text;
    OutputStream stream = OutputStream::Stderr;
    int status = 2;
    friend bool operator==(const ParseExit&, const ParseExit&) = default;
};

// Asked when a help or version option is met: the text to print on standard
// output, or nothing when the option is an ordinary flag. `name` is the form
// used on the command line ("-V", "--version").
using PrintHook = std::function<std::optional<std::string>(const CLI::App& app, const CLI::Option& option,
                                                           std::string_view name)>;

// The program name shown in usage lines.
inline constexpr std::string_view PROGRAM_NAME = "agent.exe";

// Parses `args` (the program name excluded) against `app` and its
// sub-commands. Rejected: unknown options, positional words other than a
// sub-command name, an option given twice, a value given to a flag, a missing
// value, a value that is not UTF-8 (except for options of kind "bytes") and a
// value its validator refuses. The app's help option (and whatever `hook`
// answers) ends the parse with the text on standard output and status 0.
// Rejections are "error: <detail>\nTry '--help' for more information.\n"
// on standard error with status 2. Nothing is printed here.
[[nodiscard]] std::expected<void, ParseExit> parse_strict(CLI::App& app, std::span<const std::string> args,
                                                        const PrintHook& hook = {});

// The help text of `app` (a root or a sub-command): usage, visible options in
// definition order, then sub-commands with their descriptions. `title` is the
// first line (empty: the app's description is used).
std::string help_text(const CLI::App& app, std::string_view title = {});

// How an option is named in messages: its first long form, else its first
// short form.
std::string option_display_name(const CLI::Option& option);

// The job runner's parse of a scan job's argument list: an application named
// "agent-types" with the survey arguments, `argv[0]` is the program name
// ("agent.exe"). Never prints and never exits: help and every rejection come
// back as the error value.
[[nodiscard]] std::expected<SurveyOptions, ParseExit> parse_survey_args(std::span<const std::string> argv);

}  // namespace agent_types::options
