#pragma once
// The trust data built into the program (generated at build time from
// Debian's ca-certificates and the committed table of CT logs).
#include <string_view>
#include <vector>

namespace agent_web::trust_data {

struct CtLogEntry {
    std::string_view name;
    std::string_view id_base64;   // SHA-256 of the key
    std::string_view key_base64;  // DER SubjectPublicKeyInfo
};

const std::vector<std::string_view>& root_certificates();  // PEM texts
const std::vector<CtLogEntry>& ct_logs();

// Extra anchors and logs a test executable links in; empty in the agent.
const std::vector<std::string_view>& extra_root_certificates();
const std::vector<CtLogEntry>& extra_ct_logs();

}  // namespace agent_web::trust_data
