/*
 * Reads, creates and stores the agent's id as a one-key TOML file under a host root. Writing
 * checks the given id or makes a random UUID, creates the directory, and hands the text to
 * install::replace_file, which calls back twice: once to fill the new file and once, just before
 * the rename, to keep the old one as a backup. Reading parses the file and applies its own checks
 * to the value. Failures travel back as IoError values, and the TOML reader's exceptions are
 * turned into them.
 */
#include "platforms/linux/identity.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include "platforms/linux/install/files.hpp"
#include "support/host.hpp"
#include "support/text.hpp"

namespace linux_survey {

namespace {

using support::IoError;
using support::IoErrorKind;
using support::write_all;
namespace fs = std::filesystem;

// Tries for a free temporary name before giving up.
constexpr int kNameAttempts = 100;

using install::UniqueFd;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// `text` must be valid UTF-8.
bool holds_control(std::string_view text) {
    // next_code_point moves `pos` past the character it decodes, which is what ends the loop.
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (is_control(support::next_code_point(text, pos))) return true;
    }
    return false;
}

IoError no_agent_id() { return IoError::custom(IoErrorKind::Other, "No agentId found"); }

// Creates `dir` and its missing parents with mode 0755 (before the umask).
[[nodiscard]] std::expected<void, IoError> create_dirs(const fs::path& dir) {
    // Tries the directory itself first and goes up only on ENOENT. If /var/lib is missing too, the
    // call for /var/lib/quelnor first creates /var/lib through itself, then repeats its own mkdir.
    if (::mkdir(dir.c_str(), 0755) == 0) return {};
    int err = errno;
    if (err == ENOENT) {
        fs::path parent = dir.parent_path();
        // A path without a further parent ends the recursion here.
        if (parent.empty() || parent == dir) return std::unexpected(IoError::from_errno(err));
        if (auto made = create_dirs(parent); !made) return made;
        if (::mkdir(dir.c_str(), 0755) == 0) return {};
        err = errno;
    }
    // Something already has the name, perhaps made by another process between the two mkdir calls.
    // stat follows links, so a link to a directory is accepted as well.
    if (err == EEXIST) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
        if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
        return {};
    }
    return std::unexpected(IoError::from_errno(err));
}

// Whether the regular file rts.toml (as `st` saw it) holds exactly `text`.
// Opened without following a link; any doubt counts as different.
bool holds_same_bytes(int dirfd, const struct stat& st, std::string_view text) {
    // A different size settles the question without opening the file.
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) != text.size()) return false;
    UniqueFd fd(::openat(dirfd, std::string(AGENT_ID_FILE_NAME).c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return false;
    // The name may have come to mean another file since `st` was taken, so the inode and device of
    // the opened file must match it.
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_ino != st.st_ino ||
        now.st_dev != st.st_dev)
        return false;
    // One byte more than `text` shows a file that has grown: for 10 expected bytes, a file of 11
    // gives got == 11 and counts as different.
    std::string bytes(text.size() + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got == text.size() && std::string_view(bytes.data(), got) == text;
}

// Keeps a regular rts.toml whose bytes differ from `text` as rts.toml.bak:
// a hard link under a fresh temporary name, renamed over the backup, so a
// planted link at either name is replaced, never followed.
[[nodiscard]] std::expected<void, IoError> keep_backup(int dirfd, std::string_view text) {
    const std::string file(AGENT_ID_FILE_NAME);
    struct stat st {};
    // The status is that of the name itself, so a symbolic link is not a regular file below and
    // gets no backup.
    if (::fstatat(dirfd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(IoError::last_os_error());
    }
    if (!S_ISREG(st.st_mode) || holds_same_bytes(dirfd, st, text)) return {};

    std::string link_name;
    // EEXIST alone leads to another round with a new random name; each other outcome of linkat
    // leaves the loop or the function.
    for (int attempt = 0; attempt < kNameAttempts && link_name.empty(); ++attempt) {
        auto name = install::temp_file_name();
        if (!name) return std::unexpected(name.error());
        if (::linkat(dirfd, file.c_str(), dirfd, name->c_str(), 0) == 0) {
            link_name = std::move(*name);
        } else if (errno == ENOENT) {
            return {};  // gone meanwhile: nothing to keep
        } else if (errno != EEXIST) {
            return std::unexpected(IoError::last_os_error());
        }
    }
    if (link_name.empty()) return std::unexpected(IoError::from_errno(EEXIST));
    if (::renameat(dirfd, link_name.c_str(), dirfd, std::string(AGENT_ID_BACKUP_NAME).c_str()) != 0) {
        // Taken before unlinkat, which may overwrite errno.
        IoError err = IoError::last_os_error();
        ::unlinkat(dirfd, link_name.c_str(), 0);
        return std::unexpected(err);
    }
    return {};
}

}  // namespace

bool is_storable_agent_id(std::string_view id) {
    // The UTF-8 check must come before holds_control, which decodes the text without checking it.
    if (id.empty() || !support::is_valid_utf8(id)) return false;
    if (id.find_first_of("\"\\") != std::string_view::npos) return false;
    return !holds_control(id);
}

std::expected<void, IoError> system_random(std::span<unsigned char> out) {
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // continues from `got` until the span is full. With flags 0 it waits until the kernel's random
    // source is ready.
    while (got < out.size()) {
        ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        got += static_cast<std::size_t>(n);
    }
    return {};
}

// Six bits are fixed and 122 stay as given: a byte 6 of 0xff becomes 0x4f, and a byte 8 of 0xff
// becomes 0xbf. The array is a copy, so the caller's bytes do not change.
std::string format_uuid_v4(std::array<unsigned char, 16> bytes) {
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 make groups of 4, 2, 2, 2 and 6 bytes, which is
        // 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

std::expected<std::string, IoError> new_agent_id(const RandomFill& fill) {
    std::array<unsigned char, 16> bytes {};
    if (auto ok = fill(bytes); !ok) return std::unexpected(ok.error());
    return format_uuid_v4(bytes);
}

std::expected<std::string, IoError> read_agent_id(const support::HostRoot& root) {
    const fs::path path = root.path(fs::path(AGENT_ID_DIR) / std::string(AGENT_ID_FILE_NAME));
    auto text = support::read_host_text(path);
    if (!text) return std::unexpected(text.error());
    try {
        toml::table table = toml::parse(std::string_view(*text));
        const toml::node* node = table.get("agent_id");
        // as_string() gives null for a node of another type, so agent_id = 5 is treated like a
        // missing key.
        const toml::value<std::string>* value = node ? node->as_string() : nullptr;
        if (value == nullptr) return std::unexpected(no_agent_id());
        const std::string& id = value->get();
        // Quotes and backslashes are accepted here, though write_agent_id refuses them: TOML can
        // express them with escapes.
        if (id.empty() || !support::is_valid_utf8(id) || holds_control(id)) return std::unexpected(no_agent_id());
        return id;
    } catch (const toml::parse_error& e) {
        return std::unexpected(IoError::custom(IoErrorKind::InvalidData, std::string(e.description())));
    } catch (const std::exception& e) {
        return std::unexpected(IoError::custom(IoErrorKind::Other, e.what()));
    }
}

std::expected<std::string, IoError> write_agent_id(std::optional<std::string_view> id,
                                                   const support::HostRoot& root) {
    std::string agent_id;
    if (id) {
        // The first two checks repeat parts of is_storable_agent_id so that each cause has its own
        // message; the third message is right only because they come first.
        if (id->empty()) return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "agent id is empty"));
        if (!support::is_valid_utf8(*id))
            return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "agent id is not valid UTF-8"));
        if (!is_storable_agent_id(*id))
            return std::unexpected(IoError::custom(
                IoErrorKind::InvalidData, "agent id holds '\"', '\\' or a control character"));
        agent_id = std::string(*id);
    } else {
        auto fresh = new_agent_id();
        if (!fresh) return std::unexpected(fresh.error());
        agent_id = std::move(*fresh);
    }
    // No escaping is needed, because an id with a quote, a backslash or a control character has
    // been refused above and a UUID has none.
    std::string text = "agent_id = \"" + agent_id + "\"\n";

    const fs::path dir = root.path(fs::path(AGENT_ID_DIR));
    if (auto made = create_dirs(dir); !made) return std::unexpected(made.error());
    auto dirfd = install::open_directory(dir);
    if (!dirfd) return std::unexpected(dirfd.error());
    // Earlier versions left this directory writable by everyone; a directory
    // of ours loses group and other write access.
    struct stat st {};
    // The mask 07755 clears the two write bits and keeps the special ones: 0777 becomes 0755 and
    // 01777 becomes 01755. A failed change does not stop the write.
    if (::fstat(dirfd->get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 022) != 0)
        (void)::fchmod(dirfd->get(), st.st_mode & 07755);

    // The file is 0644 less the umask; a regular rts.toml with other bytes is
    // kept as the backup just before the rename.
    const int dir_fd = dirfd->get();
    // Both callbacks run before replace_file returns, so they may refer to the local text and
    // descriptor.
    auto written = install::replace_file(
        dir_fd, AGENT_ID_FILE_NAME, install::NewFileMode::less_umask(0644),
        [&](int fd) { return write_all(fd, text); }, [&] { return keep_backup(dir_fd, text); });
    if (!written) return std::unexpected(written.error());
    return agent_id;
}

}  // namespace linux_survey
