/*
 * Reads a CSV file row by row into a Lua table for scripts. `open` gathers its settings from the
 * call's arguments, pulls records from a `CsvReader` and hands them to `csv_append_row`, which
 * builds the row tables. The header names stay in a Lua table on the stack, and the rows look up
 * their keys there. Failures leave as exceptions, and the reader's buffers are charged to the Lua
 * state through a callback.
 */
#include "response/csv.hpp"

#include <charconv>
#include <climits>
#include <optional>
#include <string_view>

#include "response/csv_reader.hpp"
#include "support/host.hpp"
#include "support/text.hpp"

namespace response::csv {

namespace {

// Arguments are told apart by type, and strings also by order: a non-UTF-8 string before the path
// is passed over, and the next string is tried as the path. Once both path and delimiter are set,
// a further string raises.
CsvOpenOptions csv_open_options(Call& call) {
    lua_State* L = call.state();
    std::optional<std::string> path;
    std::optional<char> delimiter;
    std::optional<bool> has_headers;
    for (int i = 1; i <= call.count(); ++i) {
        const int type = lua_type(L, i);
        if (type == LUA_TSTRING) {
            std::size_t size = 0;
            const char* data = lua_tolstring(L, i, &size);
            const std::string_view text(data, size);
            if (!path) {
                if (support::is_valid_utf8(text)) path.emplace(text);
            } else if (!delimiter) {
                if (!text.empty() && support::is_valid_utf8(text)) {
                    std::size_t at = 0;
                    // Only the low byte counts: U+012C gives 0x2C, a comma.
                    delimiter = static_cast<char>(support::next_code_point(text, at) & 0xFF);
                }
            } else {
                throw ApiError::runtime("Unexpected string");
            }
        } else if (type == LUA_TBOOLEAN && !has_headers) {
            has_headers = lua_toboolean(L, i) != 0;
        }
    }
    if (!path) throw ApiError::runtime("Expected a path to CSV");
    return CsvOpenOptions{std::move(*path), delimiter.value_or(','), has_headers.value_or(true)};
}

[[noreturn]] void csv_raise(const CsvError& error) {
    if (error.kind == CsvErrorKind::Memory) throw MemoryLimitReached();
    throw ApiError::runtime(error.text);
}

void csv_push_field(lua_State* L, std::string_view field) { lua_pushlstring(L, field.data(), field.size()); }

// Builds one row table from `record` and appends it to the table at `rows`.
// `names` is the stack index of the header names (a sequence), or 0.
void csv_append_row(lua_State* L, int rows, lua_Integer row, const CsvRecord& record, int names,
                    std::size_t name_count) {
    // Checked before the row table is made, so a bad record adds no row.
    if (auto error = csv_utf8_error(record)) throw ApiError::runtime(*error);
    const std::size_t fields = record.size();
    lua_createtable(L, 0, fields > INT_MAX ? INT_MAX : static_cast<int>(fields));
    for (std::size_t i = 0; i < fields; ++i) {
        if (names != 0) {
            // The reader rejects records whose field count differs from the first one's, so this
            // only guards the index into the names.
            if (i >= name_count) throw ApiError::runtime("Error parsing CSV row");
            lua_rawgeti(L, names, static_cast<lua_Integer>(i) + 1);
        } else {
            // 24 bytes hold the 20 digits of the largest 64-bit index. The keys are strings, so a
            // script reads `row["0"]`, not `row[0]`.
            char key[24];
            const auto end = std::to_chars(key, key + sizeof key, i).ptr;
            lua_pushlstring(L, key, static_cast<std::size_t>(end - key));
        }
        csv_push_field(L, record.field(i));
        // With a repeated header name the later column overwrites the earlier one.
        lua_rawset(L, -3);
    }
    lua_rawseti(L, rows, row);
}

int open(Call& call) {
    lua_State* L = call.state();
    const CsvOpenOptions options = csv_open_options(call);
    auto file = support::open_host_file(options.path);
    if (!file) throw ApiError::runtime(file.error().display());

    // The reader's buffers count against the state's cap while it reads (the
    // rows read so far are on the stack, kept through a collection).
    MemoryCharge buffers(L, 0);
    CsvReader reader([&file](std::span<char> buffer) { return file->read_some(buffer); }, options.delimiter,
                     [&buffers, L](std::size_t total) {
                         // The exception stops here and becomes `false`; the reader then returns a
                         // Memory error, which `csv_raise` turns back into `MemoryLimitReached`.
                         try {
                             native_resize(L, buffers, total);
                             return true;
                         } catch (const MemoryLimitReached&) {
                             return false;
                         }
                     });

    lua_newtable(L);
    const int rows = lua_gettop(L);
    lua_Integer row = 0;
    CsvRecord record;

    // The first record is always read as the header; when it fails (not
    // UTF-8, a read error) the rows are keyed by position instead.
    const auto header = reader.next(record);
    int names = 0;
    std::size_t name_count = 0;
    if (header && *header && !csv_utf8_error(record)) {
        name_count = record.size();
        lua_createtable(L, name_count > INT_MAX ? INT_MAX : static_cast<int>(name_count), 0);
        for (std::size_t i = 0; i < name_count; ++i) {
            csv_push_field(L, record.field(i));
            lua_rawseti(L, -2, static_cast<lua_Integer>(i) + 1);
        }
        names = lua_gettop(L);
    }
    // Without headers the first record is a row as well, but still keyed by its own values: `a,b`
    // becomes `{a="a", b="b"}`.
    if (!options.has_headers) {
        if (!header) csv_raise(header.error());
        if (*header) csv_append_row(L, rows, ++row, record, names, name_count);
    }
    for (;;) {
        check_stop(L);
        const auto next = reader.next(record);
        // A read or memory failure on the first record is kept by the reader, so it is raised here
        // even when `has_headers` let it pass above.
        if (!next) csv_raise(next.error());
        if (!*next) break;
        csv_append_row(L, rows, ++row, record, names, name_count);
    }
    // The names table may lie above the rows, so the rows are copied to the top as the one result.
    lua_pushvalue(L, rows);
    return 1;
}

}  // namespace

void csv_group(Registrar& r) {
    auto t = r.new_table();
    t.function<&open>("open");
    r.store("csv", t);
}

}  // namespace response::csv
