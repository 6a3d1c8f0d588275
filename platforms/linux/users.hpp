#pragma once
// Accounts collector: each account of /etc/passwd whose login shell is listed
// in /etc/shells becomes a `UserItem`, with privilege level 2 when /etc/sudoers
// names it (by name, or by a group whose member list in /etc/group holds it)
// and 1 otherwise.
//
// The four files are read as bytes and split at line feeds (a carriage return
// before a line feed is dropped). Only the fields read here must be valid
// UTF-8: a line whose read fields are not is passed over, and each file with
// such lines gets one WARN with their count, so one stray byte costs only its
// own line. Logs under the target "linux_survey::users".
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent_types/survey/user.hpp"
#include "support/host.hpp"

namespace linux_survey::users {

using agent_types::survey::user::UserItem;

// One account line of /etc/passwd (exactly seven fields, a non-empty name).
struct PasswdEntry {
    std::string name;     // field 1
    std::string uid;      // field 3, as written
    std::string comment;  // field 5 (GECOS), bytes that are not UTF-8 shown as U+FFFD
    std::string shell;    // field 7

    friend bool operator==(const PasswdEntry&, const PasswdEntry&) = default;
};

// The first word of each sudoers rule that names a user ("root") or a group
// ("%sudo"), in file order, repeats kept.
using SudoerList = std::vector<std::string>;
// User name to the names of the groups whose member list holds the user.
using GroupMembership = std::unordered_map<std::string, std::unordered_set<std::string>>;
// The lines of /etc/shells that begin with '/', as written.
using ShellList = std::vector<std::string>;

// The lines of one of the files, as bytes (see support::split_lines), held on
// the heap so that the line views survive a move. Its reader counts the lines
// it passes over as not valid UTF-8 (`count_invalid`); when `next()` reaches
// the end it logs them once: WARN "Skipped <n> lines of <file> that are not
// valid UTF-8".
class FileLines {
public:
    // `file` is the host path named in the warning (a literal: it is not copied).
    FileLines(std::string bytes, std::string_view file);

    std::optional<std::string_view> next();
    void count_invalid() { ++invalid_; }

private:
    std::unique_ptr<const std::string> bytes_;
    std::vector<std::string_view> lines_;
    std::size_t line_ = 0;
    std::size_t invalid_ = 0;
    std::string_view file_;
};

// Lazy sequence over the lines of a passwd file: `next()` gives the next
// account line's entry. Lines without exactly seven fields or without a name
// are passed over silently; lines whose name, uid or shell is not valid UTF-8
// are counted, and at the end one WARN "Skipped <n> lines of /etc/passwd that
// are not valid UTF-8" is logged when there were any.
class PasswdEntries {
public:
    explicit PasswdEntries(std::string bytes);

    std::optional<PasswdEntry> next();

private:
    FileLines lines_;
};

PasswdEntries passwd_entries_next(std::string passwd_bytes);

// Lazy sequence over the lines of a shells file: `next()` gives the next line
// that begins with '/', unchanged (a trailing blank stays). Such a line that
// is not valid UTF-8 is counted and reported at the end as for passwd.
class ShellLines {
public:
    explicit ShellLines(std::string bytes);

    std::optional<std::string> next();

private:
    FileLines lines_;
};

ShellLines shell_lines_next(std::string shells_bytes);

// Lazy sequence of account items: each passwd entry whose shell equals (byte
// for byte) an entry of `shells` becomes a `UserItem` (from
// `UserItem::create()`, with name, priv, comment and uid set); others are
// dropped. priv is 2 when `sudoers` holds the name, or holds "%<group>" for a
// group of the name in `groups`; else 1.
class UserItems {
public:
    UserItems(PasswdEntries entries, ShellList shells, SudoerList sudoers, GroupMembership groups);

    std::optional<UserItem> next();

private:
    PasswdEntries entries_;
    ShellList shells_;
    SudoerList sudoers_;
    GroupMembership groups_;
};

UserItems user_items_next(PasswdEntries entries, ShellList shells, SudoerList sudoers, GroupMembership groups);

// <root>/etc/sudoers: for each line that is not empty and does not begin with
// '#' (untrimmed), split at white space, with at least three words: its first
// word when it begins with '%' or equals its own lower-case form (so
// "Defaults", "User_Alias" and include directives give nothing). When the
// file cannot be read: WARN "Unable to load sudoers file: <error>" and an
// empty list.
SudoerList load_sudoer_list(const support::HostRoot& root = support::HostRoot::real());

// <root>/etc/group: each line of exactly four fields adds its group name to
// the set of each member named in field 4 (empty members, as in an empty list,
// "a,,b" or a trailing comma, are none; a group without a name is none). When
// the file cannot be read: WARN "Unable to open group file: <error>" and an
// empty map.
GroupMembership load_group_membership(const support::HostRoot& root = support::HostRoot::real());

// <root>/etc/shells through `shell_lines_next`. When the file cannot be read:
// WARN "Unable to open shells file: <error>" and an empty list.
ShellList load_shell_list(const support::HostRoot& root = support::HostRoot::real());

// <root>/etc/passwd through `passwd_entries_next`; an empty sequence, and no
// message, when the file cannot be read.
PasswdEntries load_passwd_entries(const support::HostRoot& root = support::HostRoot::real());

// The survey's accounts: logs INFO "Enumerating users accounts...", loads the
// sudoers, groups and shells (in that order), then gives the items in
// /etc/passwd order. Never fails.
std::vector<UserItem> collect_user_items(const support::HostRoot& root = support::HostRoot::real());

}  // namespace linux_survey::users
