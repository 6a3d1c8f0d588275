/*
 * Lets scripts list directories and test paths. A listing first sorts its arguments into start
 * paths and filters; ls then walks everything into a Lua array, while ls_stream wraps the walker
 * in an object whose next method gives one file at a time. Both hand their records over through
 * push_file. C++ memory held along the way is charged to the Lua state, and the charge follows the
 * data as it changes owner.
 */
#include "response/fs.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "response/dir_walk.hpp"
#include "response/fs_filters.hpp"
#include "response/userdata.hpp"
#include "support/host.hpp"
#include "support/text.hpp"

namespace response::fs {

namespace {

// The object behind a `LuaFileIterator`: its walk and everything it charges.
struct LuaFileIterator {
    // Members are destroyed in reverse order, so this charge outlives the walker whose memory it
    // counts.
    MemoryCharge charge;
    DirWalker walker;
};

// ---- LuaFile methods ---------------------------------------------------------

extern const UserdataType LUA_FILE;

int file_path(Call& call) {
    auto file = self<LuaFile>(call, LUA_FILE, Access::Shared);
    if (support::is_valid_utf8(file->path)) {
        push_text(call.state(), file->path);
    } else {
        lua_pushnil(call.state());
    }
    return 1;
}

// The last component that is not empty or "."; "" for none, "..", or one
// that is not UTF-8 ("/a/b/." gives "b", "/" gives "").
std::string_view fs_final_name(std::string_view path) {
    std::string_view last;
    std::size_t at = 0;
    // When at equals the size, substr is still legal and gives an empty part: "a//b/" splits into
    // "a", "", "b", "" and leaves "b". Moving at past the end stops the loop.
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, end - at);
        if (!part.empty() && part != ".") last = part;
        at = end + 1;
    }
    // A closing ".." is not resolved against what precedes it: "/a/.." gives "", not "a".
    if (last == ".." || !support::is_valid_utf8(last)) return {};
    return last;
}

int file_name(Call& call) {
    auto file = self<LuaFile>(call, LUA_FILE, Access::Shared);
    push_text(call.state(), fs_final_name(file->path));
    return 1;
}

// Asks the file system at the time of the call, so a file that has gone since it was listed gives
// nil. Links are resolved on the way.
int file_full(Call& call) {
    auto file = self<LuaFile>(call, LUA_FILE, Access::Shared);
    std::string full;
    bool found = false;
    if (!support::holds_nul(file->path)) {
        // Given a null buffer, realpath allocates the result with malloc, so both exits below must
        // free it.
        if (char* resolved = ::realpath(file->path.c_str(), nullptr)) {
            try {
                full = resolved;
            } catch (...) {
                std::free(resolved);
                throw;
            }
            std::free(resolved);
            found = support::is_valid_utf8(full);
        }
    }
    if (found) {
        push_text(call.state(), full);
    } else {
        lua_pushnil(call.state());
    }
    return 1;
}

int file_size(Call& call) {
    auto file = self<LuaFile>(call, LUA_FILE, Access::Shared);
    lua_pushinteger(call.state(), static_cast<lua_Integer>(file->size));
    return 1;
}

int file_is_dir(Call& call) {
    auto file = self<LuaFile>(call, LUA_FILE, Access::Shared);
    lua_pushboolean(call.state(), file->is_dir);
    return 1;
}

int file_is_file(Call& call) {
    auto file = self<LuaFile>(call, LUA_FILE, Access::Shared);
    lua_pushboolean(call.state(), file->is_file());
    return 1;
}

int file_created(Call& call) {
    // stat carries no creation time.
    auto file = self<LuaFile>(call, LUA_FILE, Access::Shared);
    lua_pushnil(call.state());
    return 1;
}

int file_modified(Call& call) {
    auto file = self<LuaFile>(call, LUA_FILE, Access::Shared);
    if (file->modified) {
        push_text(call.state(), support::format_utc_text(*file->modified));
    } else {
        lua_pushnil(call.state());
    }
    return 1;
}

constexpr Method LUA_FILE_METHODS[] = {
    {"path", api_function<file_path>},       {"name", api_function<file_name>},
    {"full", api_function<file_full>},       {"size", api_function<file_size>},
    {"is_dir", api_function<file_is_dir>},   {"is_file", api_function<file_is_file>},
    {"created", api_function<file_created>}, {"modified", api_function<file_modified>},
};

// The methods name this object and its table names the methods; the extern declaration above
// breaks that circle.
const UserdataType LUA_FILE = userdata_type<LuaFile>("LuaFile", LUA_FILE_METHODS);

// Hands a record to the script as a `LuaFile`, charged on its own.
void push_file(lua_State* L, LuaFile&& file) {
    auto object = std::make_unique<LuaFile>(std::move(file));
    // The charge is stored in the object, so it lasts as long as the script keeps the file,
    // whatever becomes of the listing.
    object->charge = native_charge(L, object->footprint());
    push_object(L, LUA_FILE, std::move(object));
}

// ---- LuaFileIterator ---------------------------------------------------------

extern const UserdataType LUA_FILE_ITERATOR;

// Needs exclusive access because it advances the walker and changes the charge; nil marks the end.
int iterator_next(Call& call) {
    auto iterator = self<LuaFileIterator>(call, LUA_FILE_ITERATOR, Access::Exclusive);
    auto file = iterator->walker.next(call.state(), iterator->charge);
    if (!file) {
        lua_pushnil(call.state());
        return 1;
    }
    push_file(call.state(), std::move(*file));
    return 1;
}

constexpr Method LUA_FILE_ITERATOR_METHODS[] = {{"next", api_function<iterator_next>}};

const UserdataType LUA_FILE_ITERATOR = userdata_type<LuaFileIterator>("LuaFileIterator", LUA_FILE_ITERATOR_METHODS);

// ---- zorv.fs -----------------------------------------------------------------

// The arguments of a listing: every Lua string (by type) holding valid UTF-8
// is a start path, in order; the first table holds the filters; anything else
// is ignored. What they hold is charged to `charge`.
struct ListingArguments {
    std::vector<std::string> paths;
    FsFilters filters;
};

ListingArguments listing_arguments(Call& call, MemoryCharge& charge) {
    lua_State* L = call.state();
    ListingArguments args;
    bool have_filters = false;
    for (int i = 1; i <= call.count(); ++i) {
        // Checked by type, since lua_tolstring would also accept a number and turn it into a
        // string in place.
        const int type = lua_type(L, i);
        if (type == LUA_TSTRING) {
            std::size_t size = 0;
            const char* data = lua_tolstring(L, i, &size);
            const std::string_view path(data, size);
            if (!support::is_valid_utf8(path)) continue;
            charge.add(sizeof(std::string) + size);
            args.paths.emplace_back(path);
        } else if (type == LUA_TTABLE && !have_filters) {
            // Set whatever the table holds, so with ("/a", {}, {"files"}) the second table is
            // ignored and nothing is filtered.
            have_filters = true;
            args.filters = read_filters(L, i, charge);
        }
    }
    return args;
}

int ls(Call& call) {
    lua_State* L = call.state();
    MemoryCharge charge(L, 0);
    ListingArguments args = listing_arguments(call, charge);
    std::vector<LuaFile> records;
    {
        // The context fills records and charge; its scope ends before the loop below starts to
        // empty them.
        WalkContext context(L, records, charge);
        walk_start_paths(context, args.paths, args.filters);
    }
    // lua_createtable takes an int. The size is just a hint, so a clamped one still lets the table
    // grow past it.
    const int size = records.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(records.size());
    lua_createtable(L, size, 0);
    lua_Integer key = 1;
    for (LuaFile& record : records) {
        // Measured before the move, since a moved-from record no longer tells its size.
        const std::size_t bytes = record.footprint();
        push_file(L, std::move(record));
        lua_rawseti(L, -2, key++);
        // push_file has charged this record again on its own, so its share leaves the listing's
        // charge. The min keeps the unsigned subtraction from wrapping: with 100 bytes left and a
        // record of 120, 100 is taken off and 0 remains.
        charge.resize(charge.bytes() - std::min(charge.bytes(), bytes));
    }
    return 1;
}

int ls_stream(Call& call) {
    lua_State* L = call.state();
    MemoryCharge charge(L, sizeof(LuaFileIterator));
    ListingArguments args = listing_arguments(call, charge);
    // The charge moves into the iterator with what it counts; left here, it would end with this
    // call while the paths and filters live on.
    auto iterator = std::make_unique<LuaFileIterator>(
        LuaFileIterator{std::move(charge), DirWalker(std::move(args.filters), std::move(args.paths))});
    push_object(L, LUA_FILE_ITERATOR, std::move(iterator));
    return 1;
}

// The metadata of a path a script gave (links followed); false when it
// cannot be read, and for a path holding a NUL byte, which names no file.
bool fs_stat(const std::string& path, struct stat& out) {
    if (support::holds_nul(path)) return false;
    return ::stat(path.c_str(), &out) == 0;
}

int path_exists(Call& call) {
    struct stat metadata {};
    lua_pushboolean(call.state(), fs_stat(call.text(1), metadata));
    return 1;
}

int is_dir(Call& call) {
    struct stat metadata {};
    lua_pushboolean(call.state(), fs_stat(call.text(1), metadata) && S_ISDIR(metadata.st_mode));
    return 1;
}

// Regular files only: a device, socket or pipe exists but is neither a file nor a directory here.
int is_file(Call& call) {
    struct stat metadata {};
    lua_pushboolean(call.state(), fs_stat(call.text(1), metadata) && S_ISREG(metadata.st_mode));
    return 1;
}

}  // namespace

void fs_group(Registrar& r) {
    auto t = r.new_table();
    t.function<&ls>("ls")
        .function<&ls_stream>("ls_stream")
        .function<&path_exists>("path_exists")
        .function<&is_dir>("is_dir")
        .function<&is_file>("is_file");
    r.store("fs", t);
}

}  // namespace response::fs
