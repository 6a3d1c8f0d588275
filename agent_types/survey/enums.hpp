#pragma once
// Enumerations carried by survey items, with the exact texts their JSON uses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent_types::survey {

// How a memory region was found by the memory scan.
enum class MemscanMethod : std::uint8_t { Unknown = 0, BinaryHeader = 1, CommitFlags = 2, ThreadEntry = 3 };

// Kind of an account event.
enum class EventType : std::uint8_t {
    Unknown = 0,
    Login = 1,
    LoginExplicitCreds = 2,
    Lockout = 3,
    FailedLogin = 4,
    Logout = 5,
    AddedToAdminGroups = 6,
    EventLogCleared = 7,
    AuditLogCleared = 8,
};

// Package manager that owns a file.
enum class PackageManager : std::uint8_t { None = 0, Deb = 1, Rpm = 2, Pacman = 3 };

// Kind of a file signature record.
enum class SignatureType : std::uint8_t { None = 0, Embedded = 1, Catalog = 2, Error = 3 };

// Kind of an extension.
enum class ExtensionType : std::uint8_t { Action = 0, Collection = 1, Unknown = 2 };

// JSON texts: "BinaryHeader", "login", "Deb", "Embedded", "Collection", ...
std::string_view to_json_text(MemscanMethod v);
std::string_view to_json_text(EventType v);
std::string_view to_json_text(PackageManager v);
std::string_view to_json_text(SignatureType v);
std::string_view to_json_text(ExtensionType v);

// Texts in log lines and package verification: "None", "DEB", "RPM", "Pacman".
std::string_view display_text(PackageManager v);

// The value whose JSON text is exactly `text`; absent for any other text.
std::optional<MemscanMethod> memscan_method_from_text(std::string_view text);
std::optional<EventType> event_type_from_text(std::string_view text);
std::optional<PackageManager> package_manager_from_text(std::string_view text);
std::optional<SignatureType> signature_type_from_text(std::string_view text);
std::optional<ExtensionType> extension_type_from_text(std::string_view text);

// The verdict of an extension run. Every value but Custom is written as a bare
// JSON string ("LowRisk", ...); Custom is written {"Custom": text}.
struct ThreatStatus {
    enum class Kind : std::uint8_t { LowRisk = 0, Good = 1, Suspicious = 2, Bad = 3, Unknown = 4, Custom = 5 };

    Kind kind = Kind::Unknown;
    std::string custom_text;  // only meaningful for Custom

    static ThreatStatus low_risk() { return {Kind::LowRisk, {}}; }
    static ThreatStatus good() { return {Kind::Good, {}}; }
    static ThreatStatus suspicious() { return {Kind::Suspicious, {}}; }
    static ThreatStatus bad() { return {Kind::Bad, {}}; }
    static ThreatStatus unknown() { return {Kind::Unknown, {}}; }
    static ThreatStatus custom(std::string text) { return {Kind::Custom, std::move(text)}; }

    bool is_custom() const { return kind == Kind::Custom; }
    // "LowRisk", "Good", "Suspicious", "Bad", "Unknown", "Custom"
    std::string_view name() const;

    friend bool operator==(const ThreatStatus& a, const ThreatStatus& b) {
        return a.kind == b.kind && (a.kind != Kind::Custom || a.custom_text == b.custom_text);
    }
};

}  // namespace agent_types::survey
