#pragma once
// Listed entries and the two directory walks behind `zorv.fs.ls` (eager,
// depth-first pre-order) and `zorv.fs.ls_stream` (lazy, one entry per call).
//
// Both follow symbolic links (metadata is read with stat) and keep the
// (device, inode) of every directory on the current descent path, start
// directory included: an entry whose directory is already on that path is
// listed but not entered, which ends link and bind-mount loops. There is no
// visited set across branches, so two links to one directory list it twice.
//
// Resources: no recursion grows with depth (explicit stacks); the eager walk
// holds at most `max_open_directories` descriptors (deeper directories are
// read to their end and closed before their entries are expanded); a stream
// holds one descriptor, its waiting directories only their paths. A readdir
// error ends that directory. A path of `PATH_LIMIT` bytes or more is treated
// as one whose metadata cannot be read, and so is never entered. Both walks
// look for a stop request every `STOP_CHECK_INTERVAL` entries, and charge
// what they hold to the state's memory cap.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <lua.hpp>

#include "response/fs_filters.hpp"
#include "response/lua_state.hpp"
#include "support/time.hpp"

namespace response::fs {

inline constexpr std::size_t PATH_LIMIT = 4096;
inline constexpr std::size_t DEFAULT_OPEN_DIRECTORIES = 64;
inline constexpr std::size_t STOP_CHECK_INTERVAL = 1000;

// One listed entry; all values are taken when it is built.
struct LuaFile {
    std::string path;
    std::uint64_t size = 0;
    // Absent when the metadata cannot be read or the year is outside 0000-9999.
    std::optional<support::UtcTime> modified;
    bool is_dir = false;
    // The charge of a LuaFile handed to a script (empty while it is a record
    // of a collection, which is charged as a whole).
    MemoryCharge charge;

    // Reads the path's metadata with stat; a path holding a NUL byte or of
    // `PATH_LIMIT` bytes or more is never passed to the system.
    explicit LuaFile(std::string path);
    // From metadata read already; null when it could not be read.
    LuaFile(std::string path, const struct stat* metadata);

    bool is_file() const { return !is_dir; }
    // What a record costs in C++ memory.
    std::size_t footprint() const { return sizeof(LuaFile) + path.size(); }
};

// `dir` joined with `name`, one "/" between them.
std::string join_path(const std::string& dir, std::string_view name);

// ---- The eager walk --------------------------------------------------------

// An open directory stream, closed with the object.
struct DirStream {
    explicit DirStream(DIR* d) : dir(d) {}
    ~DirStream() { ::closedir(dir); }
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
    int fd() const { return ::dirfd(dir); }
    DIR* dir;
};

// An open directory level of the eager walk.
struct EagerFrame {
    std::string path;
    std::size_t depth = 0;
    std::unique_ptr<DirStream> stream;  // null once read to its end into `buffered`
    struct Buffered {
        std::string name;
        bool readable = false;
        struct stat metadata {};
    };
    std::vector<Buffered> buffered;
    std::size_t next_buffered = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    MemoryCharge charge;
};

struct WalkContext {
    WalkContext(lua_State* L, std::vector<LuaFile>& out, MemoryCharge& charge,
                std::size_t max_open_directories = DEFAULT_OPEN_DIRECTORIES)
        : L(L), out(out), charge(charge), max_open_directories(max_open_directories) {}

    lua_State* L;
    // The records found, charged to `charge`.
    std::vector<LuaFile>& out;
    MemoryCharge& charge;
    std::size_t max_open_directories;
    std::size_t open_directories = 0;
    std::uint64_t entries = 0;
    std::vector<EagerFrame> stack;
    // The filter list of each depth (0: the call's), made on first use.
    std::deque<FsFilters> filters_by_depth;

    const FsFilters& filters_at(std::size_t depth);
    void count_entry();
};

// Every start path in order: a regular file is emitted unfiltered; anything
// else is listed by `list_directory` (a start directory is never emitted).
void walk_start_paths(WalkContext& context, std::span<const std::string> paths, const FsFilters& filters);
// The entries below `dir` in the system's order, pre-order: entries tested on
// the child filters, descent decided on `filters` (of the start level).
void list_directory(WalkContext& context, const std::string& dir);
// One entry of the top frame: emitted when it matches the level's list, and
// entered (a new top frame) when it is a directory the walk may descend into.
void expand_entry(WalkContext& context, const std::string& name, const struct stat* metadata);

// ---- The streaming walk ----------------------------------------------------

// A directory on the descent path of a stream (shared by the levels below it).
struct Ancestry {
    dev_t dev;
    ino_t ino;
    std::shared_ptr<const Ancestry> parent;
};

class DirWalker {
public:
    // The top level: non-directory start paths wait as pending files (taken
    // last first); the first start directory that opens is read at once; the
    // others wait as sub-walkers when `filters` allow descent (with the child
    // filters), else are ignored. Cannot fail.
    DirWalker(FsFilters filters, std::vector<std::string> paths);
    ~DirWalker();
    DirWalker(DirWalker&&) noexcept;
    DirWalker& operator=(DirWalker&&) noexcept;

    // The next regular file (or pending start path) that matches its level's
    // filters; nothing once finished, and on every later call. What waits is
    // charged to `charge`.
    std::optional<LuaFile> next(lua_State* L, MemoryCharge& charge);

    // Open descriptors (0 or 1).
    std::size_t open_descriptors() const;

private:
    struct Waiting {
        std::string path;
        std::shared_ptr<const Ancestry> parent;
    };
    struct Level {
        std::shared_ptr<const FsFilters> filters;
        std::shared_ptr<const FsFilters> children;  // made on first use, shared by the waiting
        std::string path;
        std::unique_ptr<DirStream> stream;
        bool opened = false;
        std::shared_ptr<const Ancestry> ancestry;  // this directory's link once open; the parent's before
        std::vector<Waiting> waiting;
    };
    const std::shared_ptr<const FsFilters>& children_of(Level& level);
    void open_level(Level& level);

    std::vector<std::string> pending_files_;
    std::vector<Level> levels_;
    std::uint64_t entries_ = 0;
};

}  // namespace response::fs
