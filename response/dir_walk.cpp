/*
 * Walks directory trees and yields the entries that pass the filters, in two ways. The eager walk
 * starts in walk_start_paths, keeps a stack of EagerFrame in the context, and lets expand_entry
 * append matches to context.out and push subdirectories, depth first. The streaming DirWalker
 * returns one file per call of next and queues subdirectories until the current directory has been
 * read to its end. Both follow links, and both avoid endless loops by comparing device and inode
 * with the directories above. Memory is charged and check_stop is called at intervals along the
 * way.
 */
#include "response/dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "support/host.hpp"

namespace response::fs {

namespace {

// The seconds of 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: times the
// four-digit text form can hold.
constexpr std::int64_t FIRST_WRITABLE_SECOND = -62'167'219'200;
constexpr std::int64_t LAST_WRITABLE_SECOND = 253'402'300'799;

// O_DIRECTORY makes the open fail if the entry stopped being a directory after its stat, and
// O_CLOEXEC keeps the descriptor out of programs started during a walk.
constexpr int DIRECTORY_OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// A path the system may be given: no NUL (it would cut the path) and short
// enough for every later call.
bool walk_usable_path(std::string_view path) { return path.size() < PATH_LIMIT && !support::holds_nul(path); }

// Metadata of `name` in the directory `dir_fd` (links followed), or of
// `path` when `dir_fd` is AT_FDCWD.
bool walk_stat(int dir_fd, const std::string& name, const std::string& path, struct stat& out) {
    // The full path is checked even when only the name goes to the system, so an entry too deep
    // for later use by path counts as unreadable here already.
    if (!walk_usable_path(path)) return false;
    const char* target = dir_fd == AT_FDCWD ? path.c_str() : name.c_str();
    return ::fstatat(dir_fd, target, &out, 0) == 0;
}

// Opens a directory (never a FIFO or device: O_DIRECTORY fails on them
// before anything is opened) and reads its identity.
std::unique_ptr<DirStream> walk_open(int dir_fd, const std::string& name, const std::string& path, struct stat& out) {
    if (!walk_usable_path(path)) return nullptr;
    const int fd = ::openat(dir_fd, dir_fd == AT_FDCWD ? path.c_str() : name.c_str(), DIRECTORY_OPEN_FLAGS);
    if (fd < 0) return nullptr;
    // The identity is read from the open descriptor, not from the path, so it belongs to the
    // directory that will really be read.
    if (::fstat(fd, &out) != 0) {
        ::close(fd);
        return nullptr;
    }
    // On success the stream owns the descriptor and closes it with itself; the explicit close
    // calls serve only the failures before that.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<DirStream>(dir);
}

// The next entry name other than "." and ".."; null at the end or on a read
// error (which ends the directory: a failed stream cannot be trusted).
const dirent* walk_read(DirStream& stream) {
    for (;;) {
        errno = 0;
        // The entry lies in storage of the stream that the next read may overwrite, so callers
        // copy the name if they need it longer.
        const dirent* entry = ::readdir(stream.dir);
        if (entry == nullptr) return nullptr;
        const char* n = entry->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        return entry;
    }
}

// Inode numbers are unique only within one device, so both numbers must match.
bool walk_on_chain(const Ancestry* link, dev_t dev, ino_t ino) {
    for (; link != nullptr; link = link->parent.get()) {
        if (link->dev == dev && link->ino == ino) return true;
    }
    return false;
}

}  // namespace

// ---- LuaFile ---------------------------------------------------------------

namespace {

void walk_take_metadata(LuaFile& file, const struct stat& metadata) {
    file.size = static_cast<std::uint64_t>(metadata.st_size);
    file.is_dir = S_ISDIR(metadata.st_mode);
    const std::int64_t seconds = metadata.st_mtim.tv_sec;
    // A time outside the range leaves modified as it was; size and is_dir are still set.
    if (seconds >= FIRST_WRITABLE_SECOND && seconds <= LAST_WRITABLE_SECOND) {
        file.modified = support::UtcTime::from_unix(seconds, static_cast<std::uint32_t>(metadata.st_mtim.tv_nsec));
    }
}

}  // namespace

LuaFile::LuaFile(std::string p) : path(std::move(p)) {
    struct stat metadata {};
    // The parameter has been moved from by now, so the member is used. If the stat fails, the file
    // keeps its path and the default metadata.
    if (walk_stat(AT_FDCWD, path, path, metadata)) walk_take_metadata(*this, metadata);
}

LuaFile::LuaFile(std::string p, const struct stat* metadata) : path(std::move(p)) {
    if (metadata != nullptr) walk_take_metadata(*this, *metadata);
}

std::string join_path(const std::string& dir, std::string_view name) {
    std::string out;
    out.reserve(dir.size() + 1 + name.size());
    out = dir;
    // The root keeps its single slash: "/" and "etc" give "/etc", while "/srv" and "a" give
    // "/srv/a".
    if (!out.ends_with('/')) out += '/';
    out += name;
    return out;
}

// ---- The eager walk --------------------------------------------------------

const FsFilters& WalkContext::filters_at(std::size_t depth) {
    while (filters_by_depth.size() <= depth) filters_by_depth.push_back(child_filters(filters_by_depth.back()));
    // The loop above derives missing depths from the one before and keeps them for later entries.
    // It needs at least one element to start from, which walk_start_paths puts there.
    return filters_by_depth[depth];
}

void WalkContext::count_entry() {
    if (++entries % STOP_CHECK_INTERVAL == 0) check_stop(L);
}

namespace {

// Pushes the frame of an opened directory; past the descriptor bound it is
// read to its end (entries with their metadata) and closed first.
void walk_push_frame(WalkContext& context, std::string path, std::size_t depth, std::unique_ptr<DirStream> stream,
                const struct stat& identity) {
    EagerFrame frame;
    // The path's size has to be read before the path is moved into the frame on the next line.
    frame.charge = MemoryCharge(context.L, sizeof(EagerFrame) + path.size());
    frame.path = std::move(path);
    frame.depth = depth;
    frame.dev = identity.st_dev;
    frame.ino = identity.st_ino;
    // With a bound of 2 and nothing open, the first two nested directories keep their streams and
    // a third is buffered. Deeper trees then cost memory instead of descriptors.
    if (context.open_directories >= context.max_open_directories) {
        while (const dirent* entry = walk_read(*stream)) {
            context.count_entry();
            EagerFrame::Buffered b;
            b.name = entry->d_name;
            frame.charge.add(sizeof(EagerFrame::Buffered) + b.name.size());
            // The metadata is taken while the descriptor is still open, so the names resolve in
            // this very directory.
            b.readable = walk_stat(stream->fd(), b.name, join_path(frame.path, b.name), b.metadata);
            frame.buffered.push_back(std::move(b));
        }
        stream.reset();
    } else {
        frame.stream = std::move(stream);
        ++context.open_directories;
    }
    context.stack.push_back(std::move(frame));
}

void walk_pop_frame(WalkContext& context) {
    // Buffered frames were never counted as open, so only a frame with a stream lowers the
    // counter. Getting this wrong would shift the descriptor bound for the rest of the walk.
    if (context.stack.back().stream) --context.open_directories;
    context.stack.pop_back();
}

void walk_emit(WalkContext& context, LuaFile&& file) {
    // The footprint is read before the file is moved away.
    context.charge.add(file.footprint());
    context.out.push_back(std::move(file));
}

}  // namespace

void expand_entry(WalkContext& context, const std::string& name, const struct stat* metadata) {
    // This reference points into the stack, and walk_push_frame may move the frames, so nothing
    // uses it after that call.
    EagerFrame& frame = context.stack.back();
    std::string path = join_path(frame.path, name);
    const std::size_t depth = frame.depth;
    if (metadata != nullptr && S_ISREG(metadata->st_mode)) {
        LuaFile file(std::move(path), metadata);
        if (file_matches(file, context.filters_at(depth + 1))) walk_emit(context, std::move(file));
        return;
    }
    // Descending is decided by the filters of this directory's depth, while the entry itself is
    // matched one depth further down. Null metadata means the entry could not be read; it is still
    // offered to the filters, without size or time.
    const bool enter = metadata != nullptr && S_ISDIR(metadata->st_mode) && may_descend(context.filters_at(depth));
    if (!enter) {
        LuaFile file(std::move(path), metadata);
        if (file_matches(file, context.filters_at(depth + 1))) walk_emit(context, std::move(file));
        return;
    }
    // The directory is emitted before its contents, and its path is copied because the descent
    // below still needs it.
    if (LuaFile file(path, metadata); file_matches(file, context.filters_at(depth + 1))) walk_emit(context, std::move(file));
    // The stack holds the directories above this entry, so a link back to one of them is not
    // entered. A directory reached by two separate branches is not on the stack the second time
    // and is listed again.
    for (const EagerFrame& f : context.stack) {
        if (f.dev == metadata->st_dev && f.ino == metadata->st_ino) return;
    }
    // A buffered parent has no descriptor left, and AT_FDCWD makes walk_open use the full path
    // instead of the name.
    const int parent_fd = frame.stream ? frame.stream->fd() : AT_FDCWD;
    struct stat identity {};
    auto stream = walk_open(parent_fd, name, path, identity);
    if (!stream) return;
    // The directory opened may not be the one stat saw; check what was opened.
    for (const EagerFrame& f : context.stack) {
        if (f.dev == identity.st_dev && f.ino == identity.st_ino) return;
    }
    walk_push_frame(context, std::move(path), depth + 1, std::move(stream), identity);
}

void list_directory(WalkContext& context, const std::string& dir) {
    struct stat identity {};
    auto stream = walk_open(AT_FDCWD, dir, dir, identity);
    if (!stream) return;
    // The loop ends when the stack is back to this size, so frames already there are left alone.
    const std::size_t base = context.stack.size();
    walk_push_frame(context, dir, 0, std::move(stream), identity);
    std::string name;
    while (context.stack.size() > base) {
        // Fetched anew in each round, since expand_entry may have pushed a frame and moved the
        // others.
        EagerFrame& frame = context.stack.back();
        struct stat metadata {};
        bool readable = false;
        if (frame.stream) {
            const dirent* entry = walk_read(*frame.stream);
            if (entry == nullptr) {
                walk_pop_frame(context);
                continue;
            }
            context.count_entry();
            name = entry->d_name;
            // Relative to the open directory: only the full path's length matters.
            const std::size_t full_size = frame.path.size() + (frame.path.ends_with('/') ? 0 : 1) + name.size();
            readable = full_size < PATH_LIMIT && ::fstatat(frame.stream->fd(), name.c_str(), &metadata, 0) == 0;
        } else {
            if (frame.next_buffered == frame.buffered.size()) {
                walk_pop_frame(context);
                continue;
            }
            // The index advances and the values leave the buffer before expand_entry runs, because
            // a push there could move this frame and leave the reference dangling.
            EagerFrame::Buffered& b = frame.buffered[frame.next_buffered++];
            name = std::move(b.name);
            readable = b.readable;
            metadata = b.metadata;
        }
        expand_entry(context, name, readable ? &metadata : nullptr);
    }
}

void walk_start_paths(WalkContext& context, std::span<const std::string> paths, const FsFilters& filters) {
    // Filters derived for an earlier call would not fit the new set, so the cache starts over.
    context.filters_by_depth.clear();
    context.filters_by_depth.push_back(filters);
    for (const std::string& path : paths) {
        context.count_entry();
        if (support::holds_nul(path)) continue;
        struct stat metadata {};
        if (walk_stat(AT_FDCWD, path, path, metadata) && S_ISREG(metadata.st_mode)) {
            // A regular file named as a start path is emitted without asking the filters. Anything
            // else goes to list_directory, which yields nothing if it cannot be opened as a
            // directory.
            walk_emit(context, LuaFile(path, &metadata));
            continue;
        }
        list_directory(context, path);
    }
}

// ---- The streaming walk ----------------------------------------------------

DirWalker::DirWalker(FsFilters filters, std::vector<std::string> paths) {
    Level top;
    top.filters = std::make_shared<const FsFilters>(std::move(filters));
    // The constructor opens the top directory itself, so next must not call open_level for it.
    top.opened = true;
    const bool descend = may_descend(*top.filters);
    for (std::string& path : paths) {
        struct stat metadata {};
        if (!walk_stat(AT_FDCWD, path, path, metadata) || !S_ISDIR(metadata.st_mode)) {
            // Paths that cannot be read land here too, and next decides about them with the top
            // filters.
            pending_files_.push_back(std::move(path));
        } else if (!top.stream) {
            struct stat identity {};
            // If this open fails, top.stream stays empty and the next directory in the list gets
            // its turn as the top one.
            top.stream = walk_open(AT_FDCWD, path, path, identity);
            if (top.stream) {
                top.path = std::move(path);
                top.ancestry = std::make_shared<const Ancestry>(Ancestry{identity.st_dev, identity.st_ino, nullptr});
            }
        } else if (descend) {
            // A further start directory begins its own descent path.
            top.waiting.push_back(Waiting{std::move(path), nullptr});
        }
    }
    levels_.push_back(std::move(top));
}

DirWalker::~DirWalker() = default;
DirWalker::DirWalker(DirWalker&&) noexcept = default;
DirWalker& DirWalker::operator=(DirWalker&&) noexcept = default;

std::size_t DirWalker::open_descriptors() const {
    std::size_t n = 0;
    for (const Level& level : levels_) n += level.stream ? 1 : 0;
    return n;
}

const std::shared_ptr<const FsFilters>& DirWalker::children_of(Level& level) {
    // Derived when the first subdirectory is entered and then shared by its siblings, so a
    // directory without any never pays for it.
    if (!level.children) level.children = std::make_shared<const FsFilters>(child_filters(*level.filters));
    return level.children;
}

void DirWalker::open_level(Level& level) {
    // Set before the attempt, so a directory that fails to open is not tried again.
    level.opened = true;
    struct stat identity {};
    level.stream = walk_open(AT_FDCWD, level.path, level.path, identity);
    if (!level.stream) return;
    // next already compared the identity seen by stat, but the directory may have been replaced
    // while it waited, so the one really opened is checked again.
    if (walk_on_chain(level.ancestry.get(), identity.st_dev, identity.st_ino)) {
        level.stream.reset();
        return;
    }
    // The new link points to the parent's chain and does not change it, so sibling directories can
    // share that chain.
    level.ancestry = std::make_shared<const Ancestry>(Ancestry{identity.st_dev, identity.st_ino, level.ancestry});
}

std::optional<LuaFile> DirWalker::next(lua_State* L, MemoryCharge& charge) {
    while (!pending_files_.empty()) {
        if (++entries_ % STOP_CHECK_INTERVAL == 0) check_stop(L);
        // Taken from the back, so start files come out in reverse order. The top level still
        // exists here, because levels are popped only once this list is empty.
        LuaFile file(std::move(pending_files_.back()));
        pending_files_.pop_back();
        if (file_matches(file, *levels_.front().filters)) return file;
    }
    while (!levels_.empty()) {
        Level& level = levels_.back();
        if (!level.opened) open_level(level);
        if (level.stream) {
            const bool descend = may_descend(*level.filters);
            while (const dirent* entry = walk_read(*level.stream)) {
                if (++entries_ % STOP_CHECK_INTERVAL == 0) check_stop(L);
                std::string path = join_path(level.path, entry->d_name);
                struct stat metadata {};
                // An entry that cannot be read is skipped here, whereas the eager walk still
                // offers it to the filters.
                if (!walk_stat(level.stream->fd(), entry->d_name, path, metadata)) continue;
                if (S_ISDIR(metadata.st_mode)) {
                    if (descend && !walk_on_chain(level.ancestry.get(), metadata.st_dev, metadata.st_ino)) {
                        charge.add(sizeof(Waiting) + path.size());
                        level.waiting.push_back(Waiting{std::move(path), level.ancestry});
                    }
                } else if (S_ISREG(metadata.st_mode)) {
                    LuaFile file(std::move(path), &metadata);
                    // Returning in mid-directory leaves the stream open at its position, and the
                    // next call goes on from there.
                    if (file_matches(file, *level.filters)) return file;
                }
            }
            // Closed before a level below is pushed, so the walker holds at most one directory
            // stream however deep the tree is.
            level.stream.reset();
        }
        if (!level.waiting.empty()) {
            Waiting w = std::move(level.waiting.back());
            level.waiting.pop_back();
            // The start directories queued by the constructor were never charged, so the min keeps
            // the unsigned subtraction from wrapping: with 100 bytes charged and 150 to release,
            // the result is 0.
            charge.resize(charge.bytes() - std::min(charge.bytes(), sizeof(Waiting) + w.path.size()));
            Level below;
            below.filters = children_of(level);
            below.path = std::move(w.path);
            below.ancestry = std::move(w.parent);
            charge.add(sizeof(Level) + below.path.size());
            levels_.push_back(std::move(below));
            // The push may have moved the levels, so the loop fetches its reference again.
            continue;
        }
        charge.resize(charge.bytes() - std::min(charge.bytes(), sizeof(Level) + level.path.size()));
        // The parent's stream is already closed, so back there only its waiting directories remain
        // to be entered.
        levels_.pop_back();
    }
    return std::nullopt;
}

}  // namespace response::fs
