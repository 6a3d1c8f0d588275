// Block writers and enumeration texts.
#include <gtest/gtest.h>

#include <string>

#include "agent_types/survey/blocks.hpp"
#include "agent_types/survey/enums.hpp"
#include "agent_types/survey/memscan.hpp"
#include "support/testing/expected_matchers.hpp"

namespace {

using namespace agent_types::survey;
using support::testing::IsOk;

// Block writers add keys without braces, so the body runs between begin_object and end_object and
// the result is one complete object to compare.
template <class F>
std::string in_object(F&& body) {
    std::string out;
    support::JsonWriter w(out);
    w.begin_object();
    body(w);
    w.end_object();
    // A writer error shows up here. EXPECT is needed because a function returning a string cannot
    // use ASSERT.
    EXPECT_THAT(w.finish(), IsOk());
    return out;
}

// Exact texts pin key order, number format and how absent values are written.
TEST(BlockWriters, AppendTheirKeysToTheObjectBeingWritten) {
    FileHashes h;
    h.md5 = "m";
    // 2^32 + 3: a size cut to 32 bits would be written as 3.
    h.size = 4294967299ull;
    // A whole number must keep its fraction, "8.0" and not "8". The digests left unset come out as
    // empty texts, while the unset error comes out as null.
    h.entropy = 8.0;
    EXPECT_EQ(in_object([&](auto& w) { write_json(w, h); }),
              R"({"md5":"m","sha1":"","sha256":"","ssdeep":"","size":4294967299,"entropy":8.0,"error":null})");

    // 1000 nanoseconds are one microsecond, so the fraction has six digits. The absent created
    // time keeps its key, with null.
    const FileTimes t{std::nullopt, support::UtcTime::from_unix(0, 1000)};
    EXPECT_EQ(in_object([&](auto& w) { t.write_json(w); }),
              R"({"created":null,"modified":"1970-01-01T00:00:00.000001Z"})");

    const Package p{"openssl", PackageManager::Rpm};
    EXPECT_EQ(in_object([&](auto& w) { p.write_json(w); }), R"({"package":{"packageName":"openssl","type":"Rpm"}})");
    // An absent package still writes its key with null, so the line has the same keys either way.
    EXPECT_EQ(in_object([&](auto& w) { write_json(w, std::optional<Package>{}); }), R"({"package":null})");

    // The second member, false here, has no key in the expected text; adding it to the output
    // would break this comparison.
    const Signature s{"i", false, "s", "ti", "ts", SignatureType::Catalog, "42"};
    EXPECT_EQ(in_object([&](auto& w) { s.write_json(w); }),
              R"({"signature":{"issuerName":"i","subjectName":"s","timestampIssuer":"ti","timestampSubject":"ts",)"
              R"("type":"Catalog","serialNumber":"42"}})");
    EXPECT_EQ(in_object([&](auto& w) { write_json(w, std::optional<Signature>{}); }), R"({"signature":null})");

    EXPECT_EQ(in_object([&](auto& w) { memscan::write_method(w, MemscanMethod::ThreadEntry); }),
              R"({"method":"ThreadEntry"})");
}

// Checks each listed enumerator in both directions, value to text and text to value, so a text
// changed on one side alone fails.
TEST(Enumerations, TextsAndValues) {
    const std::vector<std::pair<MemscanMethod, const char*>> methods{
        {MemscanMethod::Unknown, "Unknown"}, {MemscanMethod::BinaryHeader, "BinaryHeader"},
        {MemscanMethod::CommitFlags, "CommitFlags"}, {MemscanMethod::ThreadEntry, "ThreadEntry"}};
    for (auto [v, text] : methods) {
        EXPECT_EQ(to_json_text(v), text);
        EXPECT_EQ(memscan_method_from_text(text), v);
    }
    // The list must stay in the order of the numeric values, because the loop below compares each
    // value with its index.
    const std::vector<std::pair<EventType, const char*>> events{
        {EventType::Unknown, "unknown"},
        {EventType::Login, "login"},
        {EventType::LoginExplicitCreds, "loginExplicitCreds"},
        {EventType::Lockout, "lockout"},
        {EventType::FailedLogin, "failedLogin"},
        {EventType::Logout, "logout"},
        {EventType::AddedToAdminGroups, "addedToAdminGroups"},
        {EventType::EventLogCleared, "eventLogCleared"},
        {EventType::AuditLogCleared, "auditLogCleared"}};
    for (std::size_t i = 0; i < events.size(); ++i) {
        // Pins the numbers too: Unknown is 0 and AuditLogCleared is 8. An enumerator inserted in
        // the middle shifts the later ones and fails here.
        EXPECT_EQ(static_cast<std::size_t>(events[i].first), i);
        EXPECT_EQ(to_json_text(events[i].first), events[i].second);
        EXPECT_EQ(event_type_from_text(events[i].second), events[i].first);
    }
    // The second column is the JSON text, the third the display text. They differ for Deb ("Deb",
    // "DEB") and Rpm ("Rpm", "RPM"), and parsing takes the JSON form.
    const std::vector<std::tuple<PackageManager, const char*, const char*>> managers{
        {PackageManager::None, "None", "None"},
        {PackageManager::Deb, "Deb", "DEB"},
        {PackageManager::Rpm, "Rpm", "RPM"},
        {PackageManager::Pacman, "Pacman", "Pacman"}};
    for (auto [v, json, display] : managers) {
        EXPECT_EQ(to_json_text(v), json);
        EXPECT_EQ(display_text(v), display);
        EXPECT_EQ(package_manager_from_text(json), v);
    }
    for (auto [v, text] : std::vector<std::pair<SignatureType, const char*>>{{SignatureType::None, "None"},
                                                                             {SignatureType::Embedded, "Embedded"},
                                                                             {SignatureType::Catalog, "Catalog"},
                                                                             {SignatureType::Error, "Error"}}) {
        EXPECT_EQ(to_json_text(v), text);
        EXPECT_EQ(signature_type_from_text(text), v);
    }
    for (auto [v, text] : std::vector<std::pair<ExtensionType, const char*>>{{ExtensionType::Action, "Action"},
                                                                             {ExtensionType::Collection, "Collection"},
                                                                             {ExtensionType::Unknown, "Unknown"}}) {
        EXPECT_EQ(to_json_text(v), text);
        EXPECT_EQ(extension_type_from_text(text), v);
    }
    // Texts are exact: no case folding, no display texts.
    EXPECT_FALSE(package_manager_from_text("DEB").has_value());
    // "Login" is the enumerator's spelling; the JSON text is "login", so the parse gives nothing.
    EXPECT_FALSE(event_type_from_text("Login").has_value());
    EXPECT_EQ(ThreatStatus{}.kind, ThreatStatus::Kind::Unknown);
    // Two custom statuses are equal when their texts are equal; the kind alone does not decide.
    EXPECT_EQ(ThreatStatus::custom("x"), ThreatStatus::custom("x"));
    EXPECT_NE(ThreatStatus::custom("x"), ThreatStatus::custom("y"));
}

}  // namespace
