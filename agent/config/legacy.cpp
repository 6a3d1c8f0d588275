/*
 * Reads the older JSON configuration and replaces it with a `config.toml`. `LegacyConfig::parse`
 * fills its fields from an object or a positional array, `to_config_file` maps them to the current
 * form, and `migrate_legacy_config` joins both with the disk work. The new text is complete before
 * anything is written, and the old file is renamed last. Migration returns nothing to its caller:
 * problems are reported as text on `out`.
 */
#include "agent/config/legacy.hpp"

#include <cstdio>
#include <iostream>
#include <limits>

#include <nlohmann/json.hpp>

#include "platforms/linux/identity.hpp"
#include "support/text.hpp"

namespace agent::config {

namespace {

using nlohmann::json;

// Describes a rejected value for an error message: integers by their number, other values by their
// type. A null ends up as "something else".
std::string found(const json& v) {
    if (v.is_number_float()) return "a fractional number";
    // `is_number_integer` also holds for unsigned values, hence the second test. The parser stores
    // integers from zero up as unsigned, so -5 is printed here and 5 by the next line, which also
    // covers numbers above the signed range.
    if (v.is_number_integer() && !v.is_number_unsigned()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    if (v.is_string()) return "a string";
    if (v.is_boolean()) return "a boolean";
    if (v.is_array()) return "an array";
    if (v.is_object()) return "an object";
    return "something else";
}

JsonError bad(std::string_view key, std::string_view expected, const json& v) {
    return JsonError("invalid value for `" + std::string(key) + "`: expected " + std::string(expected) + ", found " +
                     found(v));
}

[[nodiscard]] std::expected<void, JsonError> read_text(const json& v, std::string_view key,
                                                     std::optional<std::string>& out) {
    // Null counts as absent: `out` keeps no value and there is no error. In the array form, this
    // is how a field is left out. The other readers do the same.
    if (v.is_null()) return {};
    if (!v.is_string()) return std::unexpected(bad(key, "a string", v));
    out = v.get<std::string>();
    return {};
}

[[nodiscard]] std::expected<void, JsonError> read_bool(const json& v, std::string_view key, std::optional<bool>& out) {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return std::unexpected(bad(key, "a boolean", v));
    out = v.get<bool>();
    return {};
}

template <class T>
[[nodiscard]] std::expected<void, JsonError> read_unsigned(const json& v, std::string_view key,
                                                         std::optional<T>& out) {
    if (v.is_null()) return {};
    constexpr std::string_view expected = sizeof(T) == 8 ? "an unsigned 64-bit integer" : "an unsigned 32-bit integer";
    // Refuses -1, 60.0 and "60" alike. An integer too large for 64 bits is refused too, because
    // the parser turns it into a floating-point number.
    if (!v.is_number_unsigned()) return std::unexpected(bad(key, expected, v));
    const auto n = v.get<std::uint64_t>();
    // Matters for the 32-bit fields: 4294967295 passes, while 4294967296 is an error instead of
    // being cut to 0 by the cast.
    if (n > std::numeric_limits<T>::max()) return std::unexpected(bad(key, expected, v));
    out = static_cast<T>(n);
    return {};
}

// The order is the layout of the array form, and each index selects the case of the same number in
// `read_field`. A change here must be made in both places, along with the count of 13.
constexpr const char* KEYS[13] = {"logDirectory", "agentToken",    "apiUrl",         "interval", "enforceHttpsCerts",
                                  "logLevel",     "serverKey",     "friendlyName",   "logFileSizeKb",
                                  "logBackupCount", "proxy",       "maxFileJobs",    "ignoreVersioning"};

[[nodiscard]] std::expected<void, JsonError> read_field(LegacyConfig& c, std::size_t index, const json& v) {
    const char* key = KEYS[index];
    switch (index) {
        case 0: return read_text(v, key, c.log_directory);
        case 1: return read_text(v, key, c.agent_token);
        case 2: return read_text(v, key, c.api_url);
        case 3: return read_unsigned(v, key, c.interval);
        case 4: return read_bool(v, key, c.enforce_https_certs);
        case 5: return read_text(v, key, c.log_level);
        case 6: return read_text(v, key, c.server_key);
        case 7: return read_text(v, key, c.friendly_name);
        case 8: return read_unsigned(v, key, c.log_file_size_kb);
        case 9: return read_unsigned(v, key, c.log_backup_count);
        case 10: return read_text(v, key, c.proxy);
        case 11: return read_unsigned(v, key, c.max_file_jobs);
        case 12: return read_bool(v, key, c.ignore_versioning);
        default: return {};
    }
}

}  // namespace

std::expected<LegacyConfig, JsonError> LegacyConfig::parse(std::string_view json_text) {
    json value;
    try {
        // The library reports malformed text by throwing; the catch turns that into the returned
        // error, so callers have one way to see failures.
        value = json::parse(json_text);
    } catch (const json::exception& e) {
        return std::unexpected(JsonError::from_exception(e));
    }
    LegacyConfig c;
    if (value.is_object()) {
        for (std::size_t i = 0; i < 13; ++i) {
            // Looking up the known keys, rather than walking the object, means that unknown keys
            // are ignored. The first bad value fails the whole parse, and no partly filled
            // configuration is returned.
            auto it = value.find(KEYS[i]);
            if (it == value.end()) continue;
            if (auto r = read_field(c, i, *it); !r) return std::unexpected(r.error());
        }
        return c;
    }
    if (value.is_array()) {
        // Values are matched by position alone, so a shorter array is refused rather than filled
        // up; absent fields must be written as null.
        if (value.size() != 13) {
            return std::unexpected(
                JsonError("invalid length " + std::to_string(value.size()) + ", expected an array of 13 values"));
        }
        for (std::size_t i = 0; i < 13; ++i) {
            if (auto r = read_field(c, i, value[i]); !r) return std::unexpected(r.error());
        }
        return c;
    }
    return std::unexpected(JsonError("invalid type: expected an object or an array of 13 values, found " + found(value)));
}

// The agent token and the log file size have no counterpart in `ConfigFile` and are not carried
// over; the migration hands the token to `write_agent_id` instead.
ConfigFile LegacyConfig::to_config_file() const {
    ConfigFile f;
    if (log_directory) f.log_directory = std::filesystem::path(*log_directory);
    f.api_url = api_url;
    f.interval = interval;
    f.enforce_https_certs = enforce_https_certs;
    // The word follows the legacy rule, so "warn" becomes Info; the file's own rule would make it
    // Quiet.
    if (log_level) f.log_level = log_level_from_legacy_word(*log_level);
    f.server_key = server_key;
    f.friendly_name = friendly_name;
    f.log_backup_count = log_backup_count;
    f.proxy = proxy;
    f.ignore_versioning = ignore_versioning;
    f.file_retrieval_jobs = max_file_jobs;
    // The legacy form has no such key, so each migrated file gets this fixed value.
    f.retention = MIGRATED_RETENTION_HOURS;
    return f;
}

void migrate_legacy_config(const std::filesystem::path& json_path, const std::filesystem::path& toml_path,
                           std::ostream& out, const support::HostRoot& root) {
    // Reports why the migration stops. It returns void, so the callers below can report and leave
    // in a single statement, with both files still as they were.
    const auto abandon = [&](const std::string& error) {
        out << "Could not migrate configuration file " << support::utf8_lossy(json_path.native()) << ": " << error
            << "\n";
        out.flush();
    };

    // A file that cannot be read (unreadable, not a regular file, too large)
    // is abandoned with the read error, not parsed as empty content.
    auto bytes = support::read_host_file(json_path, MAX_CONFIG_FILE_SIZE);
    if (!bytes) return abandon(bytes.error().display());
    auto legacy = LegacyConfig::parse(*bytes);
    if (!legacy) return abandon(legacy.error().display());
    auto text = legacy->to_config_file().to_toml();
    if (!text) return abandon(text.error().display());

    // The new file first; the identity and the rename only once it is in place.
    auto written = write_config_toml(toml_path.parent_path(), *text, 0600);
    // Returning here leaves the old file under its name, so its settings are still there for
    // another attempt.
    if (!written) {
        out << "Unable to write new configuration file: " << written.error().display() << "\n";
        out.flush();
        return;
    }

    std::optional<std::string_view> token;
    // A view into `legacy`, which outlives the call. Without a token, `write_agent_id` is still
    // called, with no value. Its failure is reported but does not stop the rename, as the new
    // configuration is already in place.
    if (legacy->agent_token) token = *legacy->agent_token;
    if (auto id = linux_survey::write_agent_id(token, root); !id) {
        out << "Could not set agent id: " << id.error().display() << "\n";
    }

    std::filesystem::path backup = json_path;
    // Appends to the file name itself: "old.json" becomes "old.json.bak" in the same directory.
    // The rename replaces an earlier backup of that name.
    backup += ".bak";
    if (std::rename(json_path.c_str(), backup.c_str()) != 0) {
        out << "Unable to rename old configuration file: " << support::IoError::last_os_error().display() << "\n";
    }
    out.flush();
}

void migrate_legacy_config(const std::filesystem::path& json_path, const std::filesystem::path& toml_path) {
    migrate_legacy_config(json_path, toml_path, std::cout);
}

}  // namespace agent::config
