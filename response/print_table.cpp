// zorv.print_table: a table written for a person at a terminal.
//
//   zorv.print_table({1, {2}}, 2)   prints   1: 1
//                                            2: {
//                                              1: 2
//                                            }
//
// The last table argument is printed; the last integer 1-9 is the indent
// width (4 otherwise). Key lines of a table at depth d are indented d x width
// spaces; keys and values are written as their value text ("" for what has
// none). The walk uses `lua_next` and an explicit stack: no metamethod of any
// printed value runs (so printing runs no script code), and a deep table
// cannot overflow the C stack. A table already open on the current path (a
// cycle), or one that would open a level past `PRINT_MAX_DEPTH`, is written
// as "{...}" and not entered.
//
// Output goes to standard output under the process's stdout lock, C's own
// buffer flushed first (as `zorv.out` does), in pieces of at most 64 KiB, so
// a huge table never sits whole in C++ memory and other writers' lines are
// never cut.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "response/extra_functions.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace response::extra {

namespace {

constexpr int PRINT_MAX_DEPTH = 100;
constexpr int PRINT_DEFAULT_WIDTH = 4;
constexpr std::size_t PRINT_PIECE = 64 * 1024;
// Lines between two looks at the run's stop.
constexpr std::size_t PRINT_STOP_EVERY = 4096;

class TableWriter {
public:
    explicit TableWriter(lua_State* L) : L_(L) {
        buffer_.reserve(PRINT_PIECE);
        std::fflush(stdout);
    }
    TableWriter(const TableWriter&) = delete;
    TableWriter& operator=(const TableWriter&) = delete;

    void put(std::string_view text) {
        while (!text.empty()) {
            const std::size_t take = std::min(PRINT_PIECE - buffer_.size(), text.size());
            buffer_.append(text.substr(0, take));
            text.remove_prefix(take);
            if (buffer_.size() == PRINT_PIECE) flush();
        }
    }
    void indent(int spaces) {
        static constexpr std::string_view blanks = "                                                                ";
        for (; spaces > 0; spaces -= static_cast<int>(blanks.size())) {
            put(blanks.substr(0, std::min<std::size_t>(static_cast<std::size_t>(spaces), blanks.size())));
        }
    }
    // The value text of the value at `index`; a string is written from Lua's
    // own copy.
    void value(int index) {
        if (lua_type(L_, index) == LUA_TSTRING) {
            std::size_t length = 0;
            const char* data = lua_tolstring(L_, index, &length);
            const std::string_view text(data, length);
            if (support::is_valid_utf8(text)) put(text);
            return;
        }
        put(value_text(L_, index));
    }
    // A finished line: now and then the run's stop is looked at; what was
    // written so far goes out before the stop error is raised.
    void end_line() {
        put("\n");
        if (++lines_ % PRINT_STOP_EVERY == 0 && control_block(L_).stop_requested()) {
            flush();
            raise_stop(L_);
        }
    }
    void flush() {
        if (buffer_.empty()) return;
        support::write_stdout(buffer_);
        buffer_.clear();
    }

private:
    lua_State* L_;
    std::string buffer_;
    std::size_t lines_ = 0;
};

// Prints the table at `table` at depth 0. Each open table keeps two slots
// on the Lua stack, itself and its current key, and its address in `path`.
void print_tree(lua_State* L, int table, int width) {
    TableWriter out(L);
    std::vector<const void*> path;
    path.reserve(PRINT_MAX_DEPTH + 1);
    luaL_checkstack(L, 3, "printing a table");
    lua_pushvalue(L, table);
    lua_pushnil(L);
    path.push_back(lua_topointer(L, table));
    int depth = 0;
    for (;;) {
        // Stack: ..., t, key.
        if (lua_next(L, -2) != 0) {
            // Stack: ..., t, key, value.
            out.indent(depth * width);
            out.value(-2);
            out.put(": ");
            if (lua_type(L, -1) != LUA_TTABLE) {
                out.value(-1);
                out.end_line();
                lua_pop(L, 1);
                continue;
            }
            const void* inner = lua_topointer(L, -1);
            if (depth + 1 > PRINT_MAX_DEPTH || std::find(path.begin(), path.end(), inner) != path.end()) {
                out.put("{...}");
                out.end_line();
                lua_pop(L, 1);
                continue;
            }
            out.put("{");
            out.end_line();
            luaL_checkstack(L, 3, "printing a table");
            lua_pushnil(L);  // the inner table's first key
            path.push_back(inner);
            ++depth;
            continue;
        }
        // This table is done. Stack: ..., t.
        lua_pop(L, 1);
        path.pop_back();
        if (depth == 0) break;
        --depth;
        out.indent(depth * width);
        out.put("}");
        out.end_line();
    }
    out.flush();
}

}  // namespace

int print_table(Call& call) {
    lua_State* L = call.state();
    int table = 0;
    int width = PRINT_DEFAULT_WIDTH;
    for (int i = 1; i <= call.count(); ++i) {
        if (lua_type(L, i) == LUA_TTABLE) {
            table = i;
        } else if (lua_isinteger(L, i)) {
            const lua_Integer n = lua_tointeger(L, i);
            if (n >= 1 && n <= 9) width = static_cast<int>(n);
        }
    }
    if (table == 0) throw ApiError::runtime("Expected a table to print");
    print_tree(L, table, width);
    return 0;
}

}  // namespace response::extra
