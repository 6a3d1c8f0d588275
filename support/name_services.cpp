#include "support/name_services.hpp"

#include <fcntl.h>
#include <nss.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "support/host.hpp"

namespace support {

namespace {

// isspace in the C locale, as glibc's parser tests it.
bool nss_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Compares ASCII letters without regard to case.
bool nss_same_word(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Returns the one spelling of `word` among `known`, by glibc's rules.
std::optional<std::string_view> nss_known_word(std::string_view word, std::initializer_list<std::string_view> known) {
    for (auto k : known)
        if (nss_same_word(word, k)) return k;
    return std::nullopt;
}

struct NssService {
    std::string name;
    std::vector<std::string> items;  // "STATUS=action" or "!STATUS=action"
};

// A reader over one line of nsswitch.conf.
class NssLine {
public:
    explicit NssLine(std::string_view text) : text_(text) {}

    // The database the line names (empty: a line glibc passes over) and
    // moves past it and the colons and blanks after it.
    std::string_view database() {
        skip_space();
        const std::size_t start = at_;
        while (at_ < text_.size() && !nss_space(text_[at_]) && text_[at_] != ':') ++at_;
        const std::string_view name = text_.substr(start, at_ - start);
        if (at_ == text_.size()) return {};  // nothing after the name
        while (at_ < text_.size() && (nss_space(text_[at_]) || text_[at_] == ':')) ++at_;
        return name;
    }

    // The rest of the line as services; absent when glibc refuses the line.
    std::optional<std::vector<NssService>> services() {
        std::vector<NssService> out;
        for (;;) {
            skip_space();
            if (at_ == text_.size()) return out;
            const std::string_view name = word_until([](char c) { return nss_space(c) || c == '['; });
            // A bracket group with no service before it ends the list.
            if (name.empty()) return out;
            NssService service{std::string(name), {}};
            skip_space();
            if (peek() == '[') {
                ++at_;
                skip_space();
                do {
                    auto item = action_item();
                    if (!item) return std::nullopt;
                    service.items.push_back(std::move(*item));
                    skip_space();
                } while (peek() != ']');
                ++at_;
            }
            out.push_back(std::move(service));
        }
    }

private:
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    void skip_space() {
        while (at_ < text_.size() && nss_space(text_[at_])) ++at_;
    }
    template <class Stop>
    std::string_view word_until(Stop stop) {
        const std::size_t start = at_;
        while (at_ < text_.size() && !stop(text_[at_])) ++at_;
        return text_.substr(start, at_ - start);
    }

    // "[!]STATUS = action", written back in one spelling.
    std::optional<std::string> action_item() {
        auto item_word = [this] { return word_until([](char c) { return nss_space(c) || c == '=' || c == ']'; }); };
        const bool negated = peek() == '!';
        if (negated) ++at_;
        const auto status = nss_known_word(item_word(), {"SUCCESS", "UNAVAIL", "NOTFOUND", "TRYAGAIN"});
        if (!status) return std::nullopt;
        skip_space();
        if (peek() != '=') return std::nullopt;
        ++at_;
        skip_space();
        const auto action = nss_known_word(item_word(), {"return", "continue", "merge"});
        if (!action) return std::nullopt;
        return std::string(negated ? "!" : "") + std::string(*status) + "=" + std::string(*action);
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// The services of the last "hosts" line; absent when there is none or glibc
// would refuse it.
std::optional<std::vector<NssService>> last_hosts_line(std::string_view conf) {
    std::optional<std::vector<NssService>> found;
    while (!conf.empty()) {
        // With its line feed, as getline gives it: "hosts\n" is a line with
        // no services, a last "hosts" without one is passed over.
        const std::size_t end = conf.find('\n');
        std::string_view line = conf.substr(0, end == std::string_view::npos ? end : end + 1);
        conf = end == std::string_view::npos ? std::string_view() : conf.substr(end + 1);
        // glibc holds the line as a C string: it ends at a NUL byte.
        line = line.substr(0, line.find('\0'));
        NssLine reader(line);
        if (reader.database() != "hosts") continue;
        found = reader.services();
    }
    return found;
}

// The file glibc reads, whatever the agent's host root.
constexpr const char* GLIBC_NSSWITCH_CONF = "/etc/nsswitch.conf";

// glibc reads its nsswitch.conf once more in the first pin, with a blocking
// open: a FIFO there would hold the start for good. While the pins are made,
// a writer that opens the FIFO and closes it at once lets that open return,
// and glibc reads an empty file. Only for a FIFO; otherwise no thread.
class NssFifoWriter {
public:
    NssFifoWriter() {
        const auto st = stat_path(GLIBC_NSSWITCH_CONF);
        if (!st || !S_ISFIFO(st->st_mode)) return;
        thread_ = std::jthread([](std::stop_token stop) {
            while (!stop.stop_requested()) {
                // Succeeds only while a reader has it open (or waits in open).
                const int fd = ::open(GLIBC_NSSWITCH_CONF, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
                if (fd >= 0) ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }

private:
    std::jthread thread_;  // stopped and joined on destruction
};

// The largest nsswitch.conf read; a larger one counts as unreadable.
constexpr std::uint64_t NSSWITCH_CONF_LIMIT = 1 << 20;

}  // namespace

std::string hosts_services(std::string_view nsswitch_conf) {
    const auto services = last_hosts_line(nsswitch_conf);
    std::string out;
    if (services) {
        for (const auto& service : *services) {
            if (service.name != "files" && service.name != "dns") continue;
            if (!out.empty()) out += ' ';
            out += service.name;
            if (service.items.empty()) continue;
            out += " [";
            for (std::size_t i = 0; i < service.items.size(); ++i) out += (i ? " " : "") + service.items[i];
            out += ']';
        }
    }
    return out.empty() ? std::string(DEFAULT_HOSTS_SERVICES) : out;
}

std::string hosts_services_of_file(const std::filesystem::path& path) {
    const auto text = read_host_file(path, NSSWITCH_CONF_LIMIT);
    return text ? hosts_services(*text) : std::string(DEFAULT_HOSTS_SERVICES);
}

std::expected<void, std::string> pin_name_services(const std::filesystem::path& nsswitch_conf) {
    const std::string hosts = hosts_services_of_file(nsswitch_conf);
    // The agent reads users and groups from /etc/passwd and /etc/group
    // itself; these pins keep any other path to them (and the service and
    // protocol names getaddrinfo may look up) off the modules too.
    const std::array<std::pair<const char*, const char*>, 6> pins = {{
        {"hosts", hosts.c_str()},
        {"passwd", "files"},
        {"group", "files"},
        {"shadow", "files"},
        {"services", "files"},
        {"protocols", "files"},
    }};
    const NssFifoWriter fifo_writer;
    for (const auto& [database, services] : pins) {
        if (::__nss_configure_lookup(database, services) != 0) {
            return std::unexpected(std::string("Cannot pin the name service of ") + database + " to \"" + services +
                                   "\"");
        }
    }
    return {};
}

std::expected<void, std::string> pin_name_services() {
    return pin_name_services(HostRoot::real().path(GLIBC_NSSWITCH_CONF));
}

}  // namespace support
