# Writes the test executables' extra trust data: the test CA and the test CT log.
file(READ ${PKI}/ca.pem ca_pem)
file(READ ${PKI}/ctlog.pub ctlog_pub)
string(STRIP "${ctlog_pub}" ctlog_pub)
file(WRITE ${OUT} "// Generated for the tests; the agent never links this.
#include \"agent_web/trust_data.hpp\"
namespace agent_web::trust_data {
const std::vector<std::string_view>& extra_root_certificates() {
    static const std::vector<std::string_view> roots = {R\"PEM(${ca_pem})PEM\"};
    return roots;
}
const std::vector<CtLogEntry>& extra_ct_logs() {
    static const std::vector<CtLogEntry> logs = {{\"zorv test log\", \"\", \"${ctlog_pub}\"}};
    return logs;
}
}  // namespace agent_web::trust_data
")
