#pragma once
// Name services: which sources glibc may consult for host names, users and
// the other databases. A static program must never load a name-service
// module (libnss_*.so): it would bring its own C library into the process.
// So at start the agent pins every database it can reach to the sources
// glibc serves itself, `files` and `dns`, keeping the host's own order for
// host names.
//
// The host's "hosts" line is read as glibc 2.36 reads /etc/nsswitch.conf:
// - the last line naming a database wins; database names are case-sensitive,
//   and the colon after the name is optional ("hosts files dns");
// - there are no comments inside a line and no continuation lines: "#" and
//   "\" are words like any other (a line that starts with "#" names no
//   database, so it is ignored);
// - a service is a run of characters up to white space or "[", and may be
//   followed by one bracket group of STATUS=action items (status and action
//   in any case, "!" before a status, white space anywhere between tokens);
//   a second bracket group, or a group with no service before it, ends the
//   line's list;
// - a line glibc would refuse (an unknown status or action, an empty or
//   unclosed group) counts as no line.
// Only `files` and `dns` are kept, each with its own items; when nothing is
// left, or the file or its line is missing, the services are "files dns".
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace support {

// What the "hosts" database falls back to.
inline constexpr std::string_view DEFAULT_HOSTS_SERVICES = "files dns";

// The "hosts" services to keep, from the text of an nsswitch.conf, written
// as glibc parses it back: kept services in the host's order, each with its
// items as "[STATUS=action ...]" (statuses upper case, actions lower case).
// Examples: "files mdns4_minimal [NOTFOUND=return] dns myhostname" gives
// "files dns"; "files [!UNAVAIL=return] nis" gives "files [!UNAVAIL=return]".
[[nodiscard]] std::string hosts_services(std::string_view nsswitch_conf);

// The same for the file at `path`, read through open_host_file: a file that
// is missing, unreadable, larger than 1 MiB or not a regular file (a FIFO or
// device is refused without being opened) gives DEFAULT_HOSTS_SERVICES.
[[nodiscard]] std::string hosts_services_of_file(const std::filesystem::path& path);

// Pins "hosts" to hosts_services_of_file(`nsswitch_conf`), and "passwd",
// "group", "shadow", "services" and "protocols" to "files", through glibc's
// __nss_configure_lookup. glibc then reads nsswitch.conf no more for the
// life of the process. Call once at start, before any thread or lookup.
// glibc reads its own /etc/nsswitch.conf once in the first pin; when that is
// a FIFO, a short-lived thread of ours opens and closes it as a writer so
// that glibc's open returns (it then reads an empty file) instead of waiting.
[[nodiscard]] std::expected<void, std::string> pin_name_services(const std::filesystem::path& nsswitch_conf);

// The same for the real /etc/nsswitch.conf: the file glibc itself reads,
// whatever root the rest of the agent inspects.
[[nodiscard]] std::expected<void, std::string> pin_name_services();

}  // namespace support
