/*
 * Turns the survey enumerations into fixed texts and back through one array per enumeration, in
 * which a value's number is its index. Writer and parser of an enumeration read the same array, so
 * a text written for a listed value parses back to it. The order of the texts must therefore
 * follow the enumerator numbers in the header, and the two have to change together.
 */
#include "agent_types/survey/enums.hpp"

#include <array>

namespace agent_types::survey {
namespace {

constexpr std::array<std::string_view, 4> kMemscanMethod{"Unknown", "BinaryHeader", "CommitFlags", "ThreadEntry"};
constexpr std::array<std::string_view, 9> kEventType{
    "unknown",           "login",           "loginExplicitCreds", "lockout",        "failedLogin",
    "logout",            "addedToAdminGroups", "eventLogCleared", "auditLogCleared",
};
constexpr std::array<std::string_view, 4> kPackageManager{"None", "Deb", "Rpm", "Pacman"};
// Same order as kPackageManager; these texts are for display and no parser here reads them.
constexpr std::array<std::string_view, 4> kPackageManagerDisplay{"None", "DEB", "RPM", "Pacman"};
constexpr std::array<std::string_view, 4> kSignatureType{"None", "Embedded", "Catalog", "Error"};
constexpr std::array<std::string_view, 3> kExtensionType{"Action", "Collection", "Unknown"};
constexpr std::array<std::string_view, 6> kThreatStatus{"LowRisk", "Good", "Suspicious", "Bad", "Unknown", "Custom"};

// A number past the table, as a cast can produce, gives an empty view instead of a read out of
// bounds.
template <class E, std::size_t N>
std::string_view text_of(const std::array<std::string_view, N>& table, E v) {
    const auto i = static_cast<std::size_t>(v);
    return i < N ? table[i] : std::string_view{};
}

// The match is exact, case included: "Deb" sits at index 1 and gives PackageManager::Deb, while
// "deb" gives nothing. E appears only in the return type, so callers must name it.
template <class E, std::size_t N>
std::optional<E> value_of(const std::array<std::string_view, N>& table, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

}  // namespace

std::string_view to_json_text(MemscanMethod v) { return text_of(kMemscanMethod, v); }
std::string_view to_json_text(EventType v) { return text_of(kEventType, v); }
std::string_view to_json_text(PackageManager v) { return text_of(kPackageManager, v); }
std::string_view to_json_text(SignatureType v) { return text_of(kSignatureType, v); }
std::string_view to_json_text(ExtensionType v) { return text_of(kExtensionType, v); }
std::string_view display_text(PackageManager v) { return text_of(kPackageManagerDisplay, v); }

std::optional<MemscanMethod> memscan_method_from_text(std::string_view text) {
    return value_of<MemscanMethod>(kMemscanMethod, text);
}
std::optional<EventType> event_type_from_text(std::string_view text) { return value_of<EventType>(kEventType, text); }
std::optional<PackageManager> package_manager_from_text(std::string_view text) {
    return value_of<PackageManager>(kPackageManager, text);
}
std::optional<SignatureType> signature_type_from_text(std::string_view text) {
    return value_of<SignatureType>(kSignatureType, text);
}
std::optional<ExtensionType> extension_type_from_text(std::string_view text) {
    return value_of<ExtensionType>(kExtensionType, text);
}

// For Custom this is the word "Custom", not custom_text.
std::string_view ThreatStatus::name() const { return text_of(kThreatStatus, kind); }

}  // namespace agent_types::survey
