/*
 * Reads the agent's TOML configuration into a record of optional fields and turns such a record
 * back into TOML lines. Loading reads the text up to a size limit, parses it into a table and
 * fetches the known keys one by one; a missing key leaves its field empty, and the first bad value
 * ends the parse with its position. A variant of loading treats a missing file as no
 * configuration. Writing goes through the installation code, which is handed this parser as its
 * test of whether a text loads as a configuration.
 */
#include "agent/config/config_file.hpp"

#include <cerrno>
#include <limits>

#include <toml++/toml.h>

#include "platforms/linux/install/install.hpp"
#include "support/host.hpp"
#include "support/text.hpp"

namespace agent::config {

namespace lsi = linux_survey::install;

// ---- LogLevel ----------------------------------------------------------------

std::string_view log_level_word(LogLevel level) {
    // Gives the word written under "log-level". The file reader takes these words back, with
    // "trace" read as Verbose.
    switch (level) {
        case LogLevel::Off: return "off";
        case LogLevel::Quiet: return "quiet";
        case LogLevel::Info: return "info";
        case LogLevel::Debug: return "debug";
        case LogLevel::Verbose: return "verbose";
        case LogLevel::Trace: return "trace";
    }
    // Reached only for a value outside the enumerators, which then counts as the default level.
    return "info";
}

// Ignores case, and an unknown word gives Info instead of an error. "warn" is a second word for
// Quiet, and "trace" and "verbose" both give Verbose.
LogLevel log_level_from_file_word(std::string_view word) {
    const std::string w = support::to_lower(word);
    if (w == "off") return LogLevel::Off;
    if (w == "quiet" || w == "warn") return LogLevel::Quiet;
    if (w == "debug") return LogLevel::Debug;
    if (w == "verbose" || w == "trace") return LogLevel::Verbose;
    return LogLevel::Info;
}

// Differs from the file's words in two places: "trace" keeps its own level, and "warn" is not
// known here, so it gives Info.
LogLevel log_level_from_legacy_word(std::string_view word) {
    const std::string w = support::to_lower(word);
    if (w == "off") return LogLevel::Off;
    if (w == "quiet") return LogLevel::Quiet;
    if (w == "debug") return LogLevel::Debug;
    if (w == "verbose") return LogLevel::Verbose;
    if (w == "trace") return LogLevel::Trace;
    return LogLevel::Info;
}

// ---- Reading -------------------------------------------------------------------

namespace {

// The wording, article included, fits after "found" in the type error message.
std::string_view type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a float";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
        case toml::node_type::array: return "an array";
        case toml::node_type::table: return "a table";
        default: return "nothing";
    }
}

// Ties a message to the place in the text where the parser found this node, so the user is led to
// the offending entry.
TomlError at(const toml::node& node, std::string message) {
    const auto& begin = node.source().begin;
    return TomlError(std::move(message), begin.line, begin.column);
}

// Typed access to the table's top-level keys. Each getter has three outcomes: an empty optional
// for a missing key, an error for a value of the wrong type, and otherwise the value. It keeps a
// reference, so the table must outlive it.
class Reader {
public:
    explicit Reader(const toml::table& table) : table_(table) {}

    [[nodiscard]] std::expected<std::optional<std::string>, TomlError> text(std::string_view key) const {
        const toml::node* node = table_.get(key);
        if (node == nullptr) return std::nullopt;
        if (!node->is_string()) return std::unexpected(wrong_type(*node, key, "a string"));
        // Copies the string, so the result does not depend on the table.
        return std::optional<std::string>(node->as_string()->get());
    }

    [[nodiscard]] std::expected<std::optional<bool>, TomlError> boolean(std::string_view key) const {
        const toml::node* node = table_.get(key);
        if (node == nullptr) return std::nullopt;
        if (!node->is_boolean()) return std::unexpected(wrong_type(*node, key, "a boolean"));
        return std::optional<bool>(node->as_boolean()->get());
    }

    // `max` is inclusive, and `expected` is the type wording used in both kinds of error. With
    // "retention = -1" the message ends in "expected an unsigned 32-bit integer, found -1".
    [[nodiscard]] std::expected<std::optional<std::uint64_t>, TomlError> unsigned_int(
        std::string_view key, std::uint64_t max, std::string_view expected) const {
        const toml::node* node = table_.get(key);
        if (node == nullptr) return std::nullopt;
        // There is no conversion between number types: 5.0 is a float and is rejected, although
        // its value is whole.
        if (!node->is_integer()) return std::unexpected(wrong_type(*node, key, expected));
        const std::int64_t v = node->as_integer()->get();
        // The sign is tested first, because a negative number cast to unsigned would turn into a
        // huge one. For a 32-bit key, 4294967295 passes and 4294967296 does not.
        if (v < 0 || static_cast<std::uint64_t>(v) > max) {
            return std::unexpected(at(*node, "invalid value for key `" + std::string(key) + "`: expected " +
                                                 std::string(expected) + ", found " + std::to_string(v)));
        }
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
    }

private:
    static TomlError wrong_type(const toml::node& node, std::string_view key, std::string_view expected) {
        return at(node, "invalid type for key `" + std::string(key) + "`: expected " + std::string(expected) +
                            ", found " + std::string(type_name(node)));
    }
    const toml::table& table_;
};

constexpr std::string_view U64 = "an unsigned 64-bit integer";
constexpr std::string_view U32 = "an unsigned 32-bit integer";
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
// The upper limit for 64-bit keys. The parser holds integers as signed 64-bit values, so with this
// limit only a negative number can fail the range check.
constexpr std::uint64_t I64_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The reader reports an integer beyond 2^63-1 without its key; name the key
// and the expected type as for any other value error.
std::optional<std::string> integer_overflow_error(std::string_view text, std::string_view description,
                                                  std::uint32_t line_number) {
    // Recognises the overflow by the wording of the TOML library's message, so this text has to
    // match the library in use. Any other parse error gives nothing and keeps its own message.
    // Line numbers count from 1, so 0 means no position.
    if (description.find("not representable") == std::string_view::npos || line_number == 0) return std::nullopt;
    std::size_t start = 0;
    for (std::uint32_t n = 1; n < line_number; ++n) {
        start = text.find('\n', start);
        if (start == std::string_view::npos) return std::nullopt;
        ++start;
    }
    // On a last line without a newline, find gives npos; the length is then larger than what is
    // left, and substr stops at the end of the text.
    std::string_view line = text.substr(start, text.find('\n', start) - start);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = support::trim(line.substr(0, eq));
    // Removes a matching pair of quotes around the key, so "interval" in quotes still matches the
    // lists below. The length check keeps a lone quote character from counting as a pair.
    if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front()) {
        key = key.substr(1, key.size() - 2);
    }
    std::string_view value = support::trim(line.substr(eq + 1));
    // Cuts off whatever follows the number: "9223372036854775808 # note" becomes
    // "9223372036854775808".
    value = value.substr(0, value.find_first_of(" \t#,]}"));
    // These lists repeat the integer types that parse asks for, so a new integer key belongs in
    // both places. A key in neither list is reported as "an integer".
    static constexpr std::string_view u32_keys[] = {"log-backup-count", "file-retrieval-jobs", "retention"};
    static constexpr std::string_view u64_keys[] = {"interval", "log-retention"};
    std::string_view expected = "an integer";
    for (auto k : u32_keys) if (key == k) expected = "an unsigned 32-bit integer";
    for (auto k : u64_keys) if (key == k) expected = "an unsigned 64-bit integer";
    return "invalid value for key `" + std::string(key) + "`: expected " + std::string(expected) + ", found " +
           std::string(value) + " (TOML integers end at 9223372036854775807)";
}

// Evaluates `expr` once and unwraps it in two steps: an error returns from the enclosing function,
// and a missing key leaves `field` as it was. That second rule is why the shared temporaries in
// parse have to be reset between keys.
#define ZORV_TRY_SET(field, expr)                               \
    do {                                                        \
        auto r_ = (expr);                                       \
        if (!r_) return std::unexpected(std::move(r_.error())); \
        if (*r_) (field) = **r_;                                \
    } while (false)

}  // namespace

std::expected<ConfigFile, TomlError> ConfigFile::parse(std::string_view text) {
    toml::table table;
    try {
        // The library reports bad syntax by throwing; the handlers below turn that into an error
        // value, so callers need not catch it.
        table = toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& begin = e.source().begin;
        if (auto named = integer_overflow_error(text, e.description(), begin.line)) {
            return std::unexpected(TomlError(std::move(*named), begin.line, begin.column));
        }
        return std::unexpected(TomlError(std::string(e.description()), begin.line, begin.column));
    } catch (const std::exception& e) {
        return std::unexpected(TomlError(e.what()));
    }

    // Only the keys asked for below are looked at, so an unknown key in the file is ignored. When
    // several values are bad, the first in this order is the one reported.
    const Reader r(table);
    ConfigFile c;
    std::optional<std::string> s;
    ZORV_TRY_SET(s, r.text("log-directory"));
    if (s) c.log_directory = std::filesystem::path(*s);
    ZORV_TRY_SET(c.api_url, r.text("api-url"));
    ZORV_TRY_SET(c.interval, r.unsigned_int("interval", I64_MAX, U64));
    ZORV_TRY_SET(c.enforce_https_certs, r.boolean("enforce-https-certs"));
    // Without the reset, a file with "log-directory" but no "log-level" would have its directory
    // text read as a level word, giving Info instead of leaving the level unset.
    s.reset();
    ZORV_TRY_SET(s, r.text("log-level"));
    if (s) c.log_level = log_level_from_file_word(*s);
    ZORV_TRY_SET(c.server_key, r.text("server-key"));
    ZORV_TRY_SET(c.friendly_name, r.text("friendly-name"));
    std::optional<std::uint64_t> n;
    ZORV_TRY_SET(n, r.unsigned_int("log-backup-count", U32_MAX, U32));
    // The limit passed to the reader keeps the number within 32 bits, so the cast loses nothing.
    if (n) c.log_backup_count = static_cast<std::uint32_t>(*n);
    ZORV_TRY_SET(c.proxy, r.text("proxy"));
    ZORV_TRY_SET(c.ignore_versioning, r.boolean("ignore-versioning"));
    s.reset();
    ZORV_TRY_SET(s, r.text("database-name"));
    if (s) c.database_name = std::filesystem::path(*s);
    // Same reason as for the string: with "log-backup-count = 7" and no "file-retrieval-jobs", the
    // 7 would otherwise become the number of jobs.
    n.reset();
    ZORV_TRY_SET(n, r.unsigned_int("file-retrieval-jobs", U32_MAX, U32));
    if (n) c.file_retrieval_jobs = static_cast<std::uint32_t>(*n);
    ZORV_TRY_SET(c.authenticator, r.text("authenticator"));
    n.reset();
    ZORV_TRY_SET(n, r.unsigned_int("retention", U32_MAX, U32));
    if (n) c.retention = static_cast<std::uint32_t>(*n);
    ZORV_TRY_SET(c.log_retention, r.unsigned_int("log-retention", I64_MAX, U64));
    return c;
}

#undef ZORV_TRY_SET

std::expected<ConfigFile, AgentError> ConfigFile::load(const std::filesystem::path& path) {
    auto text = support::read_host_text(path, MAX_CONFIG_FILE_SIZE);
    // Any failure to read, not just a missing file, is reported through this error, with the
    // underlying cause and the path.
    if (!text) return std::unexpected(AgentError::config_file_not_found(text.error(), path));
    auto parsed = parse(*text);
    if (!parsed) return std::unexpected(AgentError::config_file_parse_error(parsed.error(), path));
    return std::move(*parsed);
}

std::expected<std::optional<ConfigFile>, AgentError> load_optional(const std::filesystem::path& path) {
    // Only a name that does not exist means "no configuration"; a dangling
    // link or any other failure is reported.
    if (auto st = support::lstat_path(path); !st && st.error().raw_os_error() == ENOENT) {
        // A successful result holding no configuration, which callers can tell from an error.
        return std::optional<ConfigFile>();
    }
    // Should the file disappear after the check above, the read fails and is reported as an error,
    // not as a missing configuration.
    auto loaded = ConfigFile::load(path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return std::optional<ConfigFile>(std::move(*loaded));
}

// Tests syntax and the types of the known keys. Empty text passes, since it is valid TOML and
// every key is optional.
bool loads_as_config(std::string_view text) { return ConfigFile::parse(text).has_value(); }

std::expected<void, support::IoError> write_config_toml(const std::filesystem::path& directory,
                                                       std::string_view text, std::optional<unsigned> mode) {
    // An empty directory, as the parent of a bare file name is, stands for the current one. The
    // loading test is passed as a function, so the installation code can judge an existing file by
    // this parser.
    return lsi::write_config_toml(directory.empty() ? std::filesystem::path(".") : directory, text, mode,
                                  loads_as_config);
}

// ---- Writing -----------------------------------------------------------------------

lsi::TomlLines ConfigFile::lines() const {
    // Uses the same keys in the same order as parse. A new setting has to be added in both, or it
    // is lost when a loaded configuration is turned back into text.
    lsi::TomlLines out;
    out.add("log-directory", log_directory);
    out.add("api-url", api_url);
    out.add("interval", interval);
    out.add("enforce-https-certs", enforce_https_certs);
    // Converted by hand because the level is an enumeration that has to be written as its word; an
    // unset level adds no line.
    if (log_level) out.add("log-level", std::string(log_level_word(*log_level)));
    out.add("server-key", server_key);
    out.add("friendly-name", friendly_name);
    out.add("log-backup-count", log_backup_count);
    out.add("proxy", proxy);
    out.add("ignore-versioning", ignore_versioning);
    out.add("database-name", database_name);
    out.add("file-retrieval-jobs", file_retrieval_jobs);
    out.add("authenticator", authenticator);
    out.add("retention", retention);
    out.add("log-retention", log_retention);
    return out;
}

std::expected<std::string, lsi::TomlWriteError> ConfigFile::to_toml() const { return lsi::toml_lines_text(lines()); }

}  // namespace agent::config
