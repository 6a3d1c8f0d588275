#pragma once
// The user resolver: an in-memory copy of /etc/passwd, /etc/group and
// /etc/sudoers, reloaded only when a file's modification time moves on.
//
// A `UserResolverState` holds seven cells, each reference-counted with its
// own mutex: copies of a state share them. Lock order: a file's time cell,
// then the maps its loader replaces (`passwd_mtime` -> `uid_by_name` ->
// `name_by_uid`; `sudoers_mtime` -> `sudoers`; `group_mtime` ->
// `groups_by_user`); `is_admin` holds `sudoers` while it takes
// `groups_by_user`. Nothing else nests.
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "support/error.hpp"
#include "support/host.hpp"
#include "support/io_error.hpp"

namespace user_resolver {

// A shared value behind its own mutex. Copies share the value.
template <class T>
class SharedCell {
public:
    SharedCell() : inner_(std::make_shared<Inner>()) {}

    // Runs `f` on the value with the mutex held and returns its result.
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard lock(inner_->mutex);
        return std::forward<F>(f)(inner_->value);
    }
    // A copy of the value, taken under the lock.
    T get() const {
        std::lock_guard lock(inner_->mutex);
        return inner_->value;
    }
    // Replaces the value whole under the lock.
    void replace(T value) const {
        T old;
        {
            std::lock_guard lock(inner_->mutex);
            old = std::exchange(inner_->value, std::move(value));
        }
    }
    // The raw mutex and value, for callers that nest locks in the documented order.
    std::mutex& mutex() const { return inner_->mutex; }
    T& value_unlocked() const { return inner_->value; }

private:
    struct Inner {
        std::mutex mutex;
        T value{};
    };
    std::shared_ptr<Inner> inner_;
};

// A file's modification time, seconds and nanoseconds.
struct FileTime {
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
    friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

using UidByName = std::unordered_map<std::string, std::string>;
using NameByUid = std::unordered_map<std::string, std::string>;
using GroupSet = std::unordered_set<std::string>;
using GroupsByUser = std::unordered_map<std::string, GroupSet>;
using SudoerSet = std::unordered_set<std::string>;

struct UserResolverState {
    // An empty state reading the files below `root`.
    explicit UserResolverState(support::HostRoot root = support::HostRoot::real()) : host_root(std::move(root)) {}

    SharedCell<UidByName> uid_by_name;       // user name -> uid text (/etc/passwd)
    SharedCell<NameByUid> name_by_uid;       // uid text -> user name (/etc/passwd)
    SharedCell<std::optional<FileTime>> passwd_mtime;
    SharedCell<GroupsByUser> groups_by_user;  // user name -> names of the groups listing it (/etc/group)
    SharedCell<SudoerSet> sudoers;            // first words of /etc/sudoers rules ("%name" is a group)
    SharedCell<std::optional<FileTime>> sudoers_mtime;
    SharedCell<std::optional<FileTime>> group_mtime;

    // The host root the state was made with.
    support::HostRoot host_root;
};

// Brings the maps up to date: /etc/passwd, /etc/sudoers, /etc/group in turn,
// each reloaded when never loaded or when its time is newer than the stored
// one. The first error is returned at once. A missing /etc/sudoers empties
// the sudoer set and clears its stored time.
[[nodiscard]] std::expected<void, support::BoxedError> refresh(const UserResolverState& state);

// The loaders used by `refresh`: read the whole file, build, then replace.
// Only the fields used must be valid UTF-8; a line whose used fields are not
// is skipped. A passwd line with an empty name and an empty group member
// (an empty list, "a,,b", a trailing comma) are skipped too.
[[nodiscard]] std::expected<void, support::IoError> load_passwd(const UserResolverState& state);
// The maps of /etc/passwd built from bytes already read, as `load_passwd` builds them.
void load_passwd_bytes(const UserResolverState& state, std::string_view bytes);
// Takes /etc/passwd as a caller read it (`st`: its stat from before the read),
// so that a later `refresh` reloads it only when its time has moved on.
void adopt_passwd(const UserResolverState& state, const struct stat& st, std::string_view bytes);
[[nodiscard]] std::expected<void, support::IoError> load_sudoers(const UserResolverState& state);
[[nodiscard]] std::expected<void, support::IoError> load_groups(const UserResolverState& state);

// The user's group set; an empty set for a user not in the map.
const GroupSet& groups_of(const GroupsByUser& groups, const std::string& user);

// The entry without its first character ("%wheel" -> "wheel").
std::string_view sudoers_group_name(std::string_view entry);

// Whether `user` may use sudo: named in the sudoer set, or a member of a
// group named there as "%group". Refreshes first; its error is returned.
// An empty name is never an administrator.
[[nodiscard]] std::expected<bool, support::BoxedError> is_admin(const UserResolverState& state,
                                                               const std::string& user);

// Copies of one exact key's value, read under the map's lock.
std::optional<std::string> uid_of_name(const UserResolverState& state, const std::string& name);
std::optional<std::string> name_of_uid(const UserResolverState& state, const std::string& uid);

}  // namespace user_resolver
