/*
 * Defines the survey command line on top of CLI11 and turns the arguments into a SurveyOptions.
 * parse_survey_args() registers the options, has parse_strict() check the arguments, then reads
 * the matches with from_matches(); that order is required. parse_strict() does its own scan first,
 * rejecting repeats, unknown names and bad values, and rewrites what it accepts into one plain
 * spelling that CLI11 then records. Rejections and printed texts such as help come back as a
 * ParseExit, so the caller decides how to print and leave. Validators serve twice, since their
 * names also mark the kind of value.
 */
#include "agent_types/options.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "support/text.hpp"

namespace agent_types::options {

namespace {

// One row of the table below. `takes_value` chooses between a flag and an option with a value. The
// array size must equal the number of rows, as a spare slot would hold null pointers, and a new
// row also needs a line in from_matches() to have an effect.
struct SurveyArg {
    const char* names;  // CLI11 name list
    const char* help;
    bool takes_value;
};

// The survey arguments in the order they are added (and listed in help).
constexpr std::array<SurveyArg, 28> SURVEY_ARGS{{
    {"--only-applications,-B", "only collection installed applications", false},
    {"--only-artifacts,-T", "only collect artifacts", false},
    {"--only-autostarts,-A", "only collect autostarts", false},
    {"--only-connections,-C", "only collect network connections", false},
    {"--only-drivers,-D", "only collect drivers", false},
    {"--only-events,-E", "only collect event logs", false},
    {"--only-memscan,-Z", "only collect memory scanning data", false},
    {"--only-modules,-M", "only collect shared modules", false},
    {"--only-processes,-P", "only collect process information", false},
    {"--only-users,-U", "only collect user information", false},
    {"--only-host-info", "only collect host information", false},
    {"--only-extensions", "only run extensions", false},
    {"--no-artifacts,-t", "do not collect artifacts", false},
    {"--no-autostarts,-a", "do not collect autostarts", false},
    {"--no-connections,-c", "do not collect network connection information", false},
    {"--no-drivers,-d", "do not collect driver information", false},
    {"--no-events,-e", "do not collect event log data", false},
    {"--no-hooks,-h", "do not collect api hooks", false},
    {"--no-installed,-b", "do not collect installed applications", false},
    {"--no-memscan,-z", "do not collect memory scans", false},
    {"--no-modules,-m", "do not collect module information", false},
    {"--no-processes,-p", "do not collect process information", false},
    {"--no-users,-u", "do not collect user information", false},
    {"--no-extensions", "do not run extensions", false},
    {"--no-compress", "do not compress results file(s)", false},
    {"--output-file", "optional output file name, defaults to `HostSurvey.tar`", true},
    {"-l", "placeholder for backwards compatibility", false},
    {"--max-extension-run-time", "Max number of seconds an extension can run", true},
}};

// CLI11 throws for a name that was never registered, so the names used here must match the table
// exactly. value_of() differs: an unregistered name just gives no value.
bool present(const CLI::App& app, const char* name) { return app.count(name) > 0; }

std::optional<std::string> value_of(const CLI::App& app, const char* name) {
    const CLI::Option* opt = app.get_option_no_throw(name);
    if (opt == nullptr || opt->results().empty()) return std::nullopt;
    return opt->results().front();
}

// Length of the UTF-8 sequence led by `lead` (1 for stray bytes).
std::size_t utf8_length(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return 3;
    // The bytes 0x80 to 0xC1 cannot lead a sequence, so they fall through to a length of 1.
    if (lead >= 0xC2 && lead < 0xE0) return 2;
    return 1;
}

// Arguments may hold bytes that are not valid UTF-8, so they pass through here before entering a
// message.
std::string shown(std::string_view text) { return support::utf8_lossy(text); }

ParseExit rejection(const std::string& detail) {
    // Rejections go to standard error with 2; help and hook texts go to standard output with 0.
    return ParseExit{"error: " + detail + "\nTry '--help' for more information.\n", OutputStream::Stderr, 2};
}

// CLI11 gives flags an expected value count of 0.
bool is_flag(const CLI::Option& opt) { return opt.get_expected_max() == 0; }

// Whether the option's value may be any bytes (raw paths); all others must be UTF-8.
bool accepts_any_bytes(CLI::Option& opt) {
    try {
        // The validator's name serves as a type tag, so the kind validator must be the option's
        // first. An option without validators makes CLI11 throw, which is taken as "must be
        // UTF-8".
        return opt.get_validator(0)->get_name() == KIND_BYTES;
    } catch (const CLI::Error&) {
        return false;
    }
}

// Returns the error text, empty when the value is accepted; an option without validators accepts
// everything. The value is taken by copy because a validator receives a reference and could change
// it.
std::string run_validator(CLI::Option& opt, std::string value) {
    try {
        return (*opt.get_validator(0))(value);
    } catch (const CLI::Error&) {
        return {};
    }
}

// Looks only at the options of `app` itself, not those of a parent or subcommand. The name comes
// without its dashes.
CLI::Option* find_long(CLI::App& app, const std::string& name) {
    for (CLI::Option* opt : app.get_options()) {
        if (opt->check_lname(name)) return opt;
    }
    return nullptr;
}

CLI::Option* find_short(CLI::App& app, const std::string& name) {
    for (CLI::Option* opt : app.get_options()) {
        if (opt->check_sname(name)) return opt;
    }
    return nullptr;
}

CLI::App* find_subcommand(CLI::App& app, std::string_view name) {
    // The filter that accepts everything asks for all defined subcommands; the overload without
    // one lists only those already parsed, which is none at this stage.
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
        if (sub->get_name() == name) return sub;
    }
    return nullptr;
}

// The canonical spelling handed to CLI11 once the arguments passed our checks.
std::string canonical_flag(const CLI::Option& opt) {
    // Needs an option with at least one name. That holds here because options are found by their
    // long or short name.
    if (!opt.get_lnames().empty()) return "--" + opt.get_lnames().front();
    return "-" + opt.get_snames().front();
}

// An empty value is handed over as an argument of its own (CLI11 refuses
// "--name="); any other value is glued with '=' so it can never be taken for
// an option.
void push_canonical_value(std::vector<std::string>& out, const CLI::Option& opt, const std::string& value) {
    const std::string name =
        opt.get_lnames().empty() ? "-" + opt.get_snames().front() : "--" + opt.get_lnames().front();
    if (value.empty()) {
        out.push_back(name);
        out.emplace_back();
    } else if (opt.get_lnames().empty()) {
        out.push_back(name + value);
    } else {
        // Example: the value "-x" for the output file is handed over as "--output-file=-x".
        out.push_back(name + "=" + value);
    }
}

// "-d, --debug", "    --no-rts", "-l", with " <value-name>" for value options.
std::string option_names_column(const CLI::Option& opt) {
    std::vector<std::string> names;
    for (const auto& s : opt.get_snames()) names.push_back("-" + s);
    for (const auto& l : opt.get_lnames()) names.push_back("--" + l);
    // Four spaces take the place of "-x, ", so long names line up whether or not a short form
    // exists.
    std::string out = opt.get_snames().empty() ? "    " : "";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "" : ", ") + names[i];
    if (!is_flag(opt)) {
        std::string placeholder = opt.get_type_name();
        // The placeholder is the type name if one was set, otherwise the first long name,
        // otherwise the first short one.
        if (placeholder.empty()) {
            placeholder = opt.get_lnames().empty() ? opt.get_snames().front() : opt.get_lnames().front();
        }
        out += " <" + placeholder + ">";
    }
    return out;
}

}  // namespace

// ---- Numbers ---------------------------------------------------------------

std::expected<std::uint64_t, std::string_view> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.empty()) return std::unexpected(EMPTY_NUMBER);
    std::size_t i = 0;
    // One leading plus is allowed, so "+5" is 5 while "++5" and "-5" are invalid digits. Leading
    // zeros are accepted and white space is not.
    if (text[0] == '+') {
        i = 1;
        // "+" alone has no digit after the sign.
        if (text.size() == 1) return std::unexpected(INVALID_DIGIT);
    }
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::unexpected(INVALID_DIGIT);
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, since the product itself could wrap. With max 255
        // and value 25, digit 5 gives (255 - 5) / 10 = 25 and passes, while digit 6 gives 24 and
        // fails. `max` must be at least 9, or the subtraction could wrap.
        if (value > (max - digit) / 10) return std::unexpected(NUMBER_TOO_LARGE);
        value = value * 10 + digit;
    }
    return value;
}

std::expected<std::uint64_t, std::string_view> parse_u64(std::string_view text) {
    return parse_unsigned(text, std::numeric_limits<std::uint64_t>::max());
}

std::expected<std::uint32_t, std::string_view> parse_u32(std::string_view text) {
    auto v = parse_unsigned(text, std::numeric_limits<std::uint32_t>::max());
    if (!v) return std::unexpected(v.error());
    // The cast loses nothing, because the limit passed above is the 32-bit maximum.
    return static_cast<std::uint32_t>(*v);
}

// ---- Validators --------------------------------------------------------------

CLI::Validator text_value() {
    // Accepts every value; an empty result means success to CLI11. Only the kind name matters, as
    // it leaves the UTF-8 check in parse_strict() switched on, unlike bytes_value().
    return CLI::Validator([](std::string&) { return std::string{}; }, "", std::string(KIND_TEXT));
}

CLI::Validator bytes_value() {
    return CLI::Validator([](std::string&) { return std::string{}; }, "", std::string(KIND_BYTES));
}

CLI::Validator u64_value() {
    return CLI::Validator(
        [](std::string& v) {
            // The number is parsed only to test it, and the text stays as given. A failure's text
            // ends up after "invalid value ... for ..." in parse_strict().
            auto r = parse_u64(v);
            return r ? std::string{} : std::string(r.error());
        },
        "", std::string(KIND_U64));
}

CLI::Validator u32_value() {
    return CLI::Validator(
        [](std::string& v) {
            auto r = parse_u32(v);
            return r ? std::string{} : std::string(r.error());
        },
        "", std::string(KIND_U32));
}

// ---- Survey arguments ----------------------------------------------------------

CLI::App& add_survey_args(CLI::App& app) {
    // `-h` belongs to no-hooks: help is reached through `--help` only.
    app.set_help_flag("--help", "Print help information");
    // The order of registration is also the order of the help listing.
    for (const SurveyArg& arg : SURVEY_ARGS) {
        if (!arg.takes_value) {
            app.add_flag(arg.names, arg.help);
        } else if (std::string_view(arg.names) == "--output-file") {
            // The path may hold any bytes, so it gets the bytes kind, which exempts it from the
            // UTF-8 check.
            app.add_option(arg.names, arg.help)->type_name("output-file")->check(bytes_value());
        } else {
            app.add_option(arg.names, arg.help)->type_name("max-extension-run-time")->check(u64_value());
        }
    }
    return app;
}

// Expects an app filled by add_survey_args() and already parsed. Options with a value that were
// not given leave the member's default untouched.
SurveyOptions SurveyOptions::from_matches(const CLI::App& app) {
    SurveyOptions o;
    o.only_applications = present(app, "--only-applications");
    o.only_artifacts = present(app, "--only-artifacts");
    o.only_autostarts = present(app, "--only-autostarts");
    o.only_connections = present(app, "--only-connections");
    o.only_drivers = present(app, "--only-drivers");
    o.only_events = present(app, "--only-events");
    o.only_memscan = present(app, "--only-memscan");
    o.only_modules = present(app, "--only-modules");
    o.only_processes = present(app, "--only-processes");
    o.only_users = present(app, "--only-users");
    o.only_host_info = present(app, "--only-host-info");
    o.only_extensions = present(app, "--only-extensions");
    o.no_artifacts = present(app, "--no-artifacts");
    o.no_autostarts = present(app, "--no-autostarts");
    o.no_connections = present(app, "--no-connections");
    o.no_drivers = present(app, "--no-drivers");
    o.no_events = present(app, "--no-events");
    o.no_hooks = present(app, "--no-hooks");
    o.no_installed = present(app, "--no-installed");
    o.no_memscan = present(app, "--no-memscan");
    o.no_modules = present(app, "--no-modules");
    o.no_processes = present(app, "--no-processes");
    o.no_users = present(app, "--no-users");
    o.no_extensions = present(app, "--no-extensions");
    o.no_compress = present(app, "--no-compress");
    if (auto v = value_of(app, "--output-file")) o.output_file = std::filesystem::path(*v);
    o.no_log_file = present(app, "-l");
    // CLI11 kept the value as text, so it is parsed a second time here.
    if (auto v = value_of(app, "--max-extension-run-time")) {
        // Validated before the matches exist.
        if (auto n = parse_u64(*v)) o.max_extension_run_time = *n;
    }
    return o;
}

// ---- Strict parsing ------------------------------------------------------------

std::string option_display_name(const CLI::Option& option) {
    // Gives one name per option however it was typed, so a message about "-t" speaks of
    // "--no-artifacts".
    if (!option.get_lnames().empty()) return "--" + option.get_lnames().front();
    if (!option.get_snames().empty()) return "-" + option.get_snames().front();
    return option.get_name();
}

std::expected<void, ParseExit> parse_strict(CLI::App& app, std::span<const std::string> args,
                                            const PrintHook& hook) {
    // The command whose options are looked up. It starts at the top level and moves once, to a
    // subcommand.
    CLI::App* current = &app;
    // Holds options rather than spellings, so "-t --no-artifacts" counts as a repeat.
    std::set<const CLI::Option*> seen;
    std::vector<std::string> canonical;

    // Handles one option; `attached` is a value given with '=' or glued to a
    // short form. A value option without one takes the next argument (`i`
    // advances).
    auto handle = [&](CLI::Option& opt, std::string_view used, std::optional<std::string> attached,
                      std::size_t& i) -> std::expected<void, ParseExit> {
        const std::string name = option_display_name(opt);
        if (is_flag(opt)) {
            if (attached) return std::unexpected(rejection("'" + name + "' takes no value"));
            // Runs as soon as the flag is met: a text from the hook ends the parse at once, ahead
            // of the repeat check and with later arguments unread. Coming before the help test,
            // the hook can also replace the help text.
            if (hook) {
                if (auto text = hook(*current, opt, used)) {
                    return std::unexpected(ParseExit{*text, OutputStream::Stdout, 0});
                }
            }
            // Help takes effect at its position: "--help --bogus" prints help, while "--bogus
            // --help" is rejected.
            if (&opt == current->get_help_ptr()) {
                return std::unexpected(ParseExit{help_text(*current), OutputStream::Stdout, 0});
            }
            if (!seen.insert(&opt).second) return std::unexpected(rejection("'" + name + "' was given more than once"));
            canonical.push_back(canonical_flag(opt));
            return {};
        }
        if (seen.contains(&opt)) return std::unexpected(rejection("'" + name + "' was given more than once"));
        std::string value;
        if (attached) {
            value = std::move(*attached);
        } else {
            // A following argument that starts with a dash is not taken as the value, so
            // "--output-file --no-events" reports a missing value. A lone "-" and an empty
            // argument are accepted; a value like "-x" has to be attached with '='.
            if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
                return std::unexpected(rejection("'" + name + "' needs a value"));
            }
            // `i` is the main loop's own index, so advancing it keeps the value from being read
            // again as an argument.
            value = args[++i];
        }
        // Comes before the validator, so a text or number value quoted in the message below is
        // known to be valid UTF-8.
        if (!accepts_any_bytes(opt) && !support::is_valid_utf8(value)) {
            return std::unexpected(rejection("the value of '" + name + "' is not valid UTF-8"));
        }
        if (std::string msg = run_validator(opt, value); !msg.empty()) {
            return std::unexpected(rejection("invalid value '" + value + "' for '" + name + "': " + msg));
        }
        seen.insert(&opt);
        push_canonical_value(canonical, opt, value);
        return {};
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A bare "--" fails this test and the next one, so it is not a separator for positional
        // arguments: with no subcommand of that name it ends as an unknown argument.
        if (arg.size() > 2 && arg.starts_with("--")) {
            // The first '=' splits name from value, so "--output-file=a=b" gives the value "a=b".
            const std::size_t eq = arg.find('=');
            const std::string lname = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            CLI::Option* opt = find_long(*current, lname);
            if (opt == nullptr) return std::unexpected(rejection("unknown argument '" + shown("--" + lname) + "'"));
            std::optional<std::string> attached;
            // "--name=" attaches an empty value, which differs from no value: the next argument is
            // then left alone.
            if (eq != std::string::npos) attached = arg.substr(eq + 1);
            if (auto r = handle(*opt, "--" + lname, std::move(attached), i); !r) return r;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
            // One or more short forms: flags may be grouped; a value option
            // takes the rest of the argument (after an optional '=') or the
            // next argument.
            std::size_t j = 1;
            while (j < arg.size()) {
                // Takes a whole character so that an error shows it complete. The minimum stops a
                // cut-off sequence at the end of the argument.
                const std::size_t len = std::min(utf8_length(static_cast<unsigned char>(arg[j])), arg.size() - j);
                const std::string sname = arg.substr(j, len);
                // Short names are a single byte, so a longer character is unknown without a
                // search.
                CLI::Option* opt = len == 1 ? find_short(*current, sname) : nullptr;
                if (opt == nullptr) return std::unexpected(rejection("unknown argument '" + shown("-" + sname) + "'"));
                j += len;
                std::optional<std::string> attached;
                if (is_flag(*opt)) {
                    // Catches "-t=1": the attached text makes handle() report that the flag takes
                    // no value, instead of '=' being looked up as a short name.
                    if (j < arg.size() && arg[j] == '=') attached = arg.substr(j + 1);
                } else if (j < arg.size()) {
                    // For a value option -x, "-x5" and "-x=5" both give "5". Only one '=' is
                    // dropped, so "-x==5" gives "=5". With nothing left in the group, the next
                    // argument is used.
                    attached = arg.substr(arg[j] == '=' ? j + 1 : j);
                }
                // Noted before `attached` is moved away. Once the rest has served as a value, it
                // must not be scanned for more short forms.
                const bool rest_taken = attached.has_value();
                if (auto r = handle(*opt, "-" + sname, std::move(attached), i); !r) return r;
                if (rest_taken) break;
            }
        } else if (CLI::App* sub = current == &app ? find_subcommand(app, arg) : nullptr; sub != nullptr) {
            current = sub;
            seen.clear();
            // Stored in sequence with the options, so that CLI11 assigns those that follow to the
            // subcommand.
            canonical.push_back(arg);
        } else {
            return std::unexpected(rejection("unknown argument '" + shown(arg) + "'"));
        }
    }

    // Every argument passed our checks; let CLI11 record the matches. It wants
    // the arguments in reverse order.
    std::vector<std::string> reversed(canonical.rbegin(), canonical.rend());
    // CLI11 can still refuse the rewritten arguments under rules not tested above, such as a
    // required option. Its exception becomes an ordinary rejection.
    try {
        app.parse(reversed);
    } catch (const CLI::Error& e) {
        return std::unexpected(rejection(e.what()));
    }
    return {};
}

std::string help_text(const CLI::App& app, std::string_view title) {
    std::string out;
    // A given title replaces the app's description.
    std::string head = title.empty() ? app.get_description() : std::string(title);
    if (!head.empty()) out += head + "\n\n";

    std::string usage = "Usage: " + std::string(PROGRAM_NAME);
    // An app with a parent is a subcommand, so its name follows the program's in the usage line.
    if (app.get_parent() != nullptr) usage += " " + app.get_name();
    usage += " [OPTIONS]";
    const auto subs = app.get_subcommands([](const CLI::App*) { return true; });
    if (!subs.empty()) usage += " [COMMAND]";
    out += usage + "\n\nOptions:\n";

    // Visible options in definition order, help last.
    std::vector<const CLI::Option*> shown_opts;
    for (const CLI::Option* opt : app.get_options()) {
        // An empty group is how CLI11 marks a hidden option. Help is skipped here as well and
        // added after the loop, so it appears once and last.
        if (opt->get_group().empty() || opt == app.get_help_ptr()) continue;
        shown_opts.push_back(opt);
    }
    if (app.get_help_ptr() != nullptr) shown_opts.push_back(app.get_help_ptr());
    std::size_t width = 0;
    // A first pass finds the widest names column; the second pads each entry to it so the
    // descriptions line up. The commands below get a width of their own.
    for (const CLI::Option* opt : shown_opts) width = std::max(width, option_names_column(*opt).size());
    for (const CLI::Option* opt : shown_opts) {
        std::string names = option_names_column(*opt);
        names.resize(width, ' ');
        out += "  " + names + "  " + opt->get_description() + "\n";
    }
    if (!subs.empty()) {
        std::size_t sub_width = 0;
        for (const CLI::App* sub : subs) sub_width = std::max(sub_width, sub->get_name().size());
        out += "\nCommands:\n";
        for (const CLI::App* sub : subs) {
            std::string name = sub->get_name();
            name.resize(sub_width, ' ');
            out += "  " + name + "  " + sub->get_description() + "\n";
        }
    }
    return out;
}

std::expected<SurveyOptions, ParseExit> parse_survey_args(std::span<const std::string> argv) {
    CLI::App app("", "agent-types");
    add_survey_args(app);
    // Drops the program name. An empty list is passed on as it is, because subspan(1) requires at
    // least one element.
    const std::span<const std::string> args = argv.empty() ? argv : argv.subspan(1);
    if (auto r = parse_strict(app, args); !r) return std::unexpected(r.error());
    return SurveyOptions::from_matches(app);
}

}  // namespace agent_types::options
