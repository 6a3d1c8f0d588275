#pragma once
// The agent's command line: the options of the main command and the `survey`
// sub-command, read into the plain record `CommandLineOptions`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent_types/options.hpp"

namespace agent::config::command_line {

inline constexpr std::string_view APP_NAME = "DIZ Oruzi";
inline constexpr std::string_view SURVEY_DESCRIPTION =
    "performs only survey actions, saving data to disk and exiting";

struct CommandLineOptions {
    std::optional<std::filesystem::path> config;    // raw bytes
    std::optional<std::filesystem::path> generate;  // raw bytes
    std::optional<std::string> api_url;
    std::optional<std::string> proxy;
    std::optional<std::uint64_t> interval;
    std::optional<std::filesystem::path> log_dir;
    std::optional<std::string> server_key;
    std::optional<std::filesystem::path> install_dir;  // raw bytes
    std::optional<std::string> friendly;
    std::optional<std::filesystem::path> database_name;
    std::optional<std::string> auth;
    std::optional<std::filesystem::path> run;
    std::optional<std::filesystem::path> extension;
    std::optional<std::filesystem::path> extension_globals;
    std::optional<std::string> extension_globals_json;
    std::optional<std::filesystem::path> extension_args;
    std::optional<std::string> extension_args_json;
    std::optional<std::uint64_t> max_extension_run_time;
    std::optional<std::uint64_t> max_total_runtime;
    std::optional<std::uint32_t> retention;
    // Present exactly when the `survey` sub-command was given.
    std::optional<agent_types::options::SurveyOptions> survey;
    bool debug = false;
    bool verbose = false;
    bool no_rts = false;
    bool enforce_https = false;
    bool quiet = false;
    bool no_install = false;
    bool service = false;
    bool uninstall = false;
    bool no_intense_io = false;
    bool no_verify = false;
    bool no_extensions = false;
    bool ignore_versioning = false;
    bool fake_service = false;
    bool repl = false;
    bool worker = false;
    bool ignore_admin = false;

    friend bool operator==(const CommandLineOptions&, const CommandLineOptions&) = default;
};

using agent_types::options::OutputStream;
using agent_types::options::ParseExit;

// The core: parses `args` (the program name excluded) and returns the record,
// or what to print (help and version on standard output with status 0,
// rejections on standard error with status 2). Never prints, never exits.
[[nodiscard]] std::expected<CommandLineOptions, ParseExit> parse_args(std::span<const std::string> args);

// The main command's help text.
std::string main_help();

// Records the process's own arguments (argv[0] is the program), as main
// received them. main calls it first: `parse()` reads nothing else.
void set_process_arguments(int argc, char** argv);

// Parses the arguments recorded by `set_process_arguments`, prints what the
// parser asks for and ends the process for help, version and rejections.
// Never read from /proc/self/cmdline: under a user-mode emulator that file is
// the emulator's own stand-in, and a failed read would look like no arguments
// at all (the interactive installation). Without recorded arguments the
// process stops (status 70).
CommandLineOptions parse();
// The same over a given argv (argv[0] is the program).
CommandLineOptions parse(int argc, char** argv);

// The arguments this process was started with (the program name excluded),
// verbatim and in order, as the last `parse` read them; empty before any.
std::vector<std::string> started_arguments();

// `args` without "--auth" and its value, in each form the parser takes.
std::vector<std::string> without_auth(std::span<const std::string> args);

}  // namespace agent::config::command_line
