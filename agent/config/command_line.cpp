/*
 * Defines the command line through the CLI library and turns an argument list into one plain
 * record. A table of options drives a parser that is built anew for every parse, and the matches
 * are then copied field by field into the record. The printing entry points first keep the
 * argument list behind a mutex, so a later restart can ask for it, and end the process when
 * parsing yields text to print instead of a record. For the entry point without parameters, the
 * process arguments must be recorded beforehand. A separate filter walks an argument list by the
 * same option definitions to drop the authenticator.
 */
#include "agent/config/command_line.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "agent/version.hpp"
#include "support/fatal.hpp"
#include "support/host.hpp"

namespace agent::config::command_line {

namespace opts = agent_types::options;

namespace {

// Decides how an option is registered: the two flag kinds take no value, and the other four attach
// a validator that checks the value during parsing. The kind has to agree with the reader used in
// read_matches, as with "--interval", which is U64 here and read by u64 there.
enum class Kind { Flag, HiddenFlag, Bytes, Text, U64, U32 };

// One row of the option table. Adding a row only makes the parser accept the option; its value
// reaches the program once read_matches copies it too.
struct OptionDef {
    // The long form comes first, then the short one after a comma, in the CLI library's own
    // syntax. read_matches looks options up by the long form, so renaming one here means renaming
    // it there.
    const char* names;
    Kind kind;
    const char* help;
    // The option's id where it differs from the long form; a value option
    // shows it in help as the name of its value.
    const char* id = "";
};

// The main command's options in their fixed order.
constexpr OptionDef OPTIONS[] = {
    {"--debug,-d", Kind::Flag, "Turn on debug logging"},
    {"--verbose,-v", Kind::Flag, "Turn on verbose logging"},
    {"--no-rts", Kind::Flag, "Do not run in RTS mode, only normal scans"},
    {"--config,-c", Kind::Bytes, "Use this as the configuration file"},
    {"--generate-config,-g", Kind::Bytes, "Create a new configuration file", "generate"},
    {"--url,-u", Kind::Text,
     "Sets the API URL (ex: https://192.168.1.1) to use for either generating a file or API communication",
     "api-url"},
    {"--proxy", Kind::Text, "Sets the optional HTTP proxy to use (ex: user:password@192.168.1.1:8080)"},
    {"--interval,-i", Kind::U64, "Sets the interval (in seconds) to use when pinging the API"},
    {"--log-dir,-l", Kind::Text, "Sets the directory in which to store log files"},
    {"--enforce-https-certs,-s", Kind::Flag, "Use TLS certificate validation (only use if providing own cert!)",
     "enforce-https"},
    {"--quiet,-q", Kind::Flag, "Do not send output to console (only log file)"},
    {"--no-install", Kind::Flag, "Do not install the agent, default = install"},
    {"--service", Kind::Flag, "Run as a service"},
    {"--key", Kind::Text, "Registration key (optional)", "server-key"},
    {"--install-dir", Kind::Bytes, "Specify directory in which to install ZORV Agent"},
    {"--uninstall", Kind::Flag, "Remove ZORV Agent that was installed via --install"},
    {"--friendly", Kind::Text, "Set a friendly name for this agent on the ZORV Server"},
    {"--database-name", Kind::Text, "Name of database to use for persistent storage"},
    {"--auth", Kind::Text, "Authenticator to use for auto-registration (optional)"},
    {"--no-intense-io", Kind::Flag, "Don't do any io-intensive file operations"},
    {"--no-verify", Kind::Flag, "Don't verify the remote api is reachable"},
    {"--no-extensions", Kind::Flag, "Don't run custom extensions"},
    {"--ignore-versioning", Kind::Flag, "Don't update local binary to match server"},
    {"--fake-service", Kind::HiddenFlag, ""},
    {"--repl", Kind::Flag, "Launch lua repl with built in runtime extensions"},
    {"--run", Kind::Text, "Run lua script with built in runtime extensions"},
    {"--extension", Kind::Text, "Path to an extension or directory containing extensions"},
    {"--extension-globals", Kind::Text, "Path to a json file describing globals to be sent to extension(s)"},
    {"--extension-globals-json", Kind::Text,
     "Raw json describing arguments to be sent to extension(s) If supplied with --extension-globals, these values "
     "will take precedence if there are conflicts"},
    {"--extension-args", Kind::Text, "Path to a json file describing arguments to be sent to extension(s)"},
    {"--extension-args-json", Kind::Text,
     "Raw json describing arguments to be sent to extension(s). If supplied with --extension-args, these values "
     "will take precedence if there are conflicts"},
    {"--max-extension-run-time", Kind::U64, "Max number of seconds an extension can run"},
    {"--max-total-runtime", Kind::U64,
     "Max total seconds the application is allowed to run, this only applies for temporary mode. default is 4 "
     "hours"},
    {"--worker", Kind::HiddenFlag, "Whether or not this is a worker instance"},
    {"--retention", Kind::U32, "how long to retain items in the cache (in hours, 30 days default)"},
    {"--ignore-admin", Kind::HiddenFlag, "Ignores the admin permissions check at start, useful for testing"},
};

constexpr const char* HELP_TEXT = "Print help information";
constexpr const char* VERSION_TEXT = "Print version information";

// Shared by the main help text and the answer to "-V", so both show the same name and version.
std::string main_title() { return std::string(APP_NAME) + " " + std::string(VERSION); }

// The application with its options and the survey sub-command.
struct Definition {
    CLI::App app{"", std::string(APP_NAME)};
    // Points into `app`, which owns the sub-command, so it is valid only as long as this
    // Definition lives.
    CLI::App* survey = nullptr;

    // Registers the options in table order, then the version flag and the survey sub-command with
    // its own arguments. The version flag is added to both levels because the sub-command answers
    // it with a different text.
    Definition() {
        app.set_help_flag("-h,--help", HELP_TEXT);
        for (const OptionDef& def : OPTIONS) {
            CLI::Option* opt = nullptr;
            switch (def.kind) {
                case Kind::Flag: opt = app.add_flag(def.names, def.help); break;
                // An empty group name keeps the option out of the help text while the parser still
                // accepts it.
                case Kind::HiddenFlag: opt = app.add_flag(def.names, def.help)->group(""); break;
                case Kind::Bytes: opt = app.add_option(def.names, def.help)->check(opts::bytes_value()); break;
                case Kind::Text: opt = app.add_option(def.names, def.help)->check(opts::text_value()); break;
                case Kind::U64: opt = app.add_option(def.names, def.help)->check(opts::u64_value()); break;
                case Kind::U32: opt = app.add_option(def.names, def.help)->check(opts::u32_value()); break;
            }
            // Only options with a value show an id: "--url" appears with "api-url" as its value
            // name, while the id on the flag "--enforce-https-certs" is passed over.
            if (*def.id != '\0' && def.kind != Kind::Flag) opt->type_name(def.id);
        }
        app.add_flag("-V,--version", VERSION_TEXT);
        survey = app.add_subcommand("survey", std::string(SURVEY_DESCRIPTION));
        opts::add_survey_args(*survey);
        survey->add_flag("-V,--version", VERSION_TEXT);
    }
};

// Counts occurrences, so a repeated flag reads the same as a single one. The name must be
// registered, as the CLI library throws for an unknown one.
bool flag(const CLI::App& app, const char* name) { return app.count(name) > 0; }

// Gives the first stored value, or nothing when the option was not given. An unregistered name
// also gives nothing, so a misspelt name here shows up as an option that never has a value.
std::optional<std::string> text(const CLI::App& app, const char* name) {
    const CLI::Option* opt = app.get_option_no_throw(name);
    if (opt == nullptr || opt->results().empty()) return std::nullopt;
    return opt->results().front();
}

// Builds on text, so an option that was not given stays distinct from one given with an empty
// value.
std::optional<std::filesystem::path> path(const CLI::App& app, const char* name) {
    auto t = text(app, name);
    if (!t) return std::nullopt;
    return std::filesystem::path(*t);
}

// Parses the stored text again, because the validator set up in Definition only checks it. Text
// that does not parse reads as if the option were absent; u32 below works the same way.
std::optional<std::uint64_t> u64(const CLI::App& app, const char* name) {
    auto t = text(app, name);
    if (!t) return std::nullopt;
    auto v = opts::parse_u64(*t);
    return v ? std::optional<std::uint64_t>(*v) : std::nullopt;
}

std::optional<std::uint32_t> u32(const CLI::App& app, const char* name) {
    auto t = text(app, name);
    if (!t) return std::nullopt;
    auto v = opts::parse_u32(*t);
    return v ? std::optional<std::uint32_t>(*v) : std::nullopt;
}

// Must run after a successful parse, since it reads the results held in the Definition. The values
// are copied out, so the record outlives the parser.
CommandLineOptions read_matches(const Definition& d) {
    const CLI::App& a = d.app;
    CommandLineOptions o;
    o.config = path(a, "--config");
    o.generate = path(a, "--generate-config");
    o.api_url = text(a, "--url");
    o.proxy = text(a, "--proxy");
    o.interval = u64(a, "--interval");
    o.log_dir = path(a, "--log-dir");
    o.server_key = text(a, "--key");
    o.install_dir = path(a, "--install-dir");
    o.friendly = text(a, "--friendly");
    o.database_name = path(a, "--database-name");
    o.auth = text(a, "--auth");
    o.run = path(a, "--run");
    o.extension = path(a, "--extension");
    o.extension_globals = path(a, "--extension-globals");
    o.extension_globals_json = text(a, "--extension-globals-json");
    o.extension_args = path(a, "--extension-args");
    o.extension_args_json = text(a, "--extension-args-json");
    o.max_extension_run_time = u64(a, "--max-extension-run-time");
    o.max_total_runtime = u64(a, "--max-total-runtime");
    o.retention = u32(a, "--retention");
    // The record's survey field is set only when the sub-command was really given, so its presence
    // alone tells a survey run from a normal one.
    if (d.survey->parsed()) o.survey = agent_types::options::SurveyOptions::from_matches(*d.survey);
    o.debug = flag(a, "--debug");
    o.verbose = flag(a, "--verbose");
    o.no_rts = flag(a, "--no-rts");
    o.enforce_https = flag(a, "--enforce-https-certs");
    o.quiet = flag(a, "--quiet");
    o.no_install = flag(a, "--no-install");
    o.service = flag(a, "--service");
    o.uninstall = flag(a, "--uninstall");
    o.no_intense_io = flag(a, "--no-intense-io");
    o.no_verify = flag(a, "--no-verify");
    o.no_extensions = flag(a, "--no-extensions");
    o.ignore_versioning = flag(a, "--ignore-versioning");
    o.fake_service = flag(a, "--fake-service");
    o.repl = flag(a, "--repl");
    o.worker = flag(a, "--worker");
    o.ignore_admin = flag(a, "--ignore-admin");
    return o;
}

// Returns only for a successful parse. Otherwise it writes the text to the chosen stream's
// descriptor and ends the process with the status that came with it.
CommandLineOptions finish(std::expected<CommandLineOptions, ParseExit> result) {
    if (result) return std::move(*result);
    const ParseExit& exit = result.error();
    (void)support::write_all(exit.stream == OutputStream::Stdout ? STDOUT_FILENO : STDERR_FILENO, exit.text);
    // Ends the process at once, without running exit handlers or static destructors and without
    // flushing stdio buffers. The text above is unaffected, as it is written to the descriptor
    // directly.
    std::_Exit(exit.status);
}

// The arguments as `parse` last read them, for a re-start of this program.
struct StartedArguments {
    // Guards `args`, which keep_and_parse replaces and started_arguments copies.
    std::mutex mutex;
    std::vector<std::string> args;
};

// A function-local static is built on first use, and the language makes that first use
// thread-safe. It starts with an empty list, which is what started_arguments gives before any
// parse.
StartedArguments& started() {
    static StartedArguments kept;
    return kept;
}

// Flags are registered with an expected count of zero, so anything else consumes a value.
bool takes_value(const CLI::Option& opt) { return opt.get_expected_max() != 0; }

// Whether the parser takes `arg` as the value of the option before it: any
// argument but one that starts with '-' and is more than "-".
bool can_be_value(const std::string& arg) { return !(arg.size() > 1 && arg[0] == '-'); }

}  // namespace

std::string main_help() {
    Definition d;
    return opts::help_text(d.app, main_title());
}

// Builds a fresh Definition per call, so results of an earlier parse cannot leak into this one.
// The hook supplies the texts for help and version, telling the main command from the sub-command
// by address.
std::expected<CommandLineOptions, ParseExit> parse_args(std::span<const std::string> args) {
    Definition d;
    const CLI::App* main_app = &d.app;
    const auto hook = [&](const CLI::App& app, const CLI::Option& opt,
                          std::string_view name) -> std::optional<std::string> {
        // Options other than version are left to the parser, except the main command's help, which
        // gets the title line with name and version. The check for an empty list comes first
        // because front() needs at least one long name.
        if (opt.get_lnames().empty() || opt.get_lnames().front() != "version") {
            if (&app == main_app && &opt == app.get_help_ptr()) return opts::help_text(app, main_title());
            return std::nullopt;
        }
        if (&app == main_app) {
            // The spelling matters on the main command: "--version" prints the long version, "-V"
            // the short one. The sub-command gives one answer for both, with its own name between
            // the program name and the version.
            if (name == "--version") return std::string(APP_NAME) + " " + std::string(LONG_VERSION) + "\n";
            return main_title() + "\n";
        }
        return std::string(APP_NAME) + " " + app.get_name() + " " + std::string(VERSION) + "\n";
    };
    if (auto r = opts::parse_strict(d.app, args, hook); !r) return std::unexpected(r.error());
    return read_matches(d);
}

namespace {

// Parses before moving `args` into the kept list, since parse_args only views them. The list is
// stored before finish runs, because finish may not return.
CommandLineOptions keep_and_parse(std::vector<std::string> args) {
    auto result = parse_args(args);
    {
        auto& kept = started();
        // The inner block releases the lock before finish, so the mutex is not held while text is
        // written or the process ends.
        std::lock_guard lock(kept.mutex);
        kept.args = std::move(args);
    }
    return finish(std::move(result));
}

}  // namespace

CommandLineOptions parse(int argc, char** argv) {
    std::vector<std::string> args;
    // Starts at 1 to leave out the program name; an argc of 0 or 1 gives an empty list.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return keep_and_parse(std::move(args));
}

namespace {

// The process's arguments as main received them; set once, before any thread.
std::optional<std::vector<std::string>>& process_arguments() {
    static std::optional<std::vector<std::string>> args;
    return args;
}

}  // namespace

void set_process_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    // Keeps argv[0], unlike the parse over a given argv. A null entry becomes an empty string,
    // because a std::string cannot be built from a null pointer.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    process_arguments() = std::move(args);
}

CommandLineOptions parse() {
    const auto& recorded = process_arguments();
    // The optional separates "never recorded" from "recorded but empty": only the first stops the
    // process, the second parses as no arguments.
    if (!recorded) support::fatal_stop("the process arguments were not recorded");
    // Works on a copy, so the record stays whole and a second call parses the same arguments.
    std::vector<std::string> args = *recorded;
    if (!args.empty()) args.erase(args.begin());
    return keep_and_parse(std::move(args));
}

std::vector<std::string> started_arguments() {
    auto& kept = started();
    std::lock_guard lock(kept.mutex);
    // The copy is made while the lock is held, so the caller gets a list that later parses do not
    // change.
    return kept.args;
}

// Reads the arguments as `parse_args` does, so that a value is never taken
// for an option nor an option for a value: "--friendly=--auth" and
// "--auth survey" stay what they were. "--auth" has no short form, and long
// forms are never abbreviated.
std::vector<std::string> without_auth(std::span<const std::string> args) {
    const Definition d;
    // The command whose options apply at this point of the list. It moves to the sub-command once
    // its name is met, and options are looked up there from then on.
    const CLI::App* current = &d.app;
    const CLI::Option* auth = d.app.get_option_no_throw("--auth");
    std::vector<std::string> out;
    out.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The option this argument names, when it waits for its value in the next one.
        const CLI::Option* named = nullptr;
        bool value_follows = false;
        if (arg.size() > 2 && arg.starts_with("--")) {
            // For "--auth=x" the name ends at '=' and the value is part of the same argument, so
            // nothing follows. For "--auth" there is no '=', and substr with npos takes the whole
            // argument as the name.
            const std::size_t eq = arg.find('=');
            named = current->get_option_no_throw(arg.substr(0, eq));
            value_follows = named != nullptr && eq == std::string::npos && takes_value(*named);
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
            // Grouped short flags; a value option takes the rest, or the next
            // argument when it ends the group. (Multi-byte letters match no option.)
            for (std::size_t j = 1; j < arg.size(); ++j) {
                const CLI::Option* opt = current->get_option_no_throw(std::string("-") + arg[j]);
                if (opt == nullptr) break;
                if (takes_value(*opt)) {
                    // In "-du" the value option u is the last letter, so the next argument is its
                    // value. In "-uabc" the rest, "abc", is the value and nothing follows. Either
                    // way the scan stops, as later letters are no flags.
                    value_follows = j + 1 == arg.size();
                    break;
                }
            }
        } else if (current == &d.app) {
            // The filter accepts every sub-command, whereas the library's call without one lists
            // only those already parsed, and nothing has been parsed here.
            for (const CLI::App* sub : d.app.get_subcommands([](const CLI::App*) { return true; })) {
                if (sub->get_name() == arg) current = sub;
            }
        }
        const bool has_value = value_follows && i + 1 < args.size() && can_be_value(args[i + 1]);
        // Drops the option together with its value: "--auth", "survey", "--debug" leaves just
        // "--debug", and "survey" does not switch the command. In "--auth", "--debug" the second
        // cannot be a value, so only the first is dropped.
        if (named != nullptr && named == auth) {
            if (has_value) ++i;
            continue;
        }
        out.push_back(arg);
        // Copies the value along with its option, so the loop never examines it as an option or a
        // sub-command name.
        if (has_value) out.push_back(args[++i]);
    }
    return out;
}

}  // namespace agent::config::command_line
