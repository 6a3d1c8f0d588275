/*
 * Builds the identifiers of survey records by running SHA-1 over a few texts joined in a fixed
 * order and writing the digest as hex. Item ids mostly come from a kind word, a file hash and a
 * path, so equal finds share them; instance ids add details of the single sighting, such as
 * process id and time. The records' compute functions read fields filled in earlier and store the
 * results in the record. The words, the order of the parts and the form of each text all enter the
 * digest, so changing one changes the ids.
 */
#include "agent_types/survey/ids.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "agent_types/survey/artifact.hpp"
#include "agent_types/survey/autostart.hpp"
#include "agent_types/survey/traits.hpp"
#include "agent_types/survey/user.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/text.hpp"

namespace agent_types::survey::ids {

namespace {

[[noreturn]] void digest_failed() {
    // SHA-1 of bytes in memory has no failure mode of its own; reaching this
    // means the crypto library is unusable, and no identifier can be trusted.
    std::fputs("agent_types::survey::ids: the SHA-1 digest failed\n", stderr);
    std::abort();
}

}  // namespace

// The parts are fed in one after another with nothing between them, so {"ab", "c"} and {"a", "bc"}
// give the same id. Absent fields are passed as empty text and add no bytes.
std::string sha1_id(std::span<const std::string_view> parts) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) digest_failed();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1;
    for (std::string_view part : parts) {
        if (!ok) break;
        ok = EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
    }
    // After a failed step the final call is skipped and length stays 0. The context is freed
    // before the check, which does not return on failure.
    ok = ok && EVP_DigestFinal_ex(ctx, md, &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || length != 20) digest_failed();
    return multi_hasher::to_hex_string(std::span<const unsigned char>(md, length));
}

// The list holds views, so the strings behind them must outlive the call. Temporaries written
// inside the braces do, as they last to the end of the full expression.
std::string sha1_id(std::initializer_list<std::string_view> parts) {
    return sha1_id(std::span<const std::string_view>(parts.begin(), parts.size()));
}

// "host.example" gives "host"; without a dot, find returns npos and substr keeps the whole text.
std::string_view first_label(std::string_view text) { return text.substr(0, text.find('.')); }

std::string first_label(const std::optional<std::string>& text) {
    if (!text) return {};
    return std::string(first_label(std::string_view(*text)));
}

// "CORP\Ann" gives domain "CORP" and user "Ann", and anything from a second backslash on is
// dropped. Without a backslash the whole text becomes the domain and the user stays empty.
OwnerParts split_owner(std::string_view owner) {
    OwnerParts parts;
    std::size_t first = owner.find('\\');
    parts.domain = owner.substr(0, first);
    if (first != std::string_view::npos) {
        std::string_view rest = owner.substr(first + 1);
        parts.user = rest.substr(0, rest.find('\\'));
    }
    return parts;
}

// Name and domain label are lower-cased and the domain is cut at its first dot, so "CORP" and
// "corp.example" lead to the same account. The uid goes in as it is.
std::string account_id(std::string_view name, const std::optional<std::string>& domain,
                        const std::optional<std::string>& uid) {
    std::string lower_name = support::to_lower(name);
    std::string lower_label = support::to_lower(first_label(domain));
    return sha1_id({lower_name, lower_label, traits::text_or_empty(uid)});
}

// Must stay in step with account_id, so that a process owned by "CORP\Ann" gets the id of user
// "Ann" in "corp.example" when the uids agree. An owner "root" with uid "0" gives "", "root", "0",
// which joins to the same bytes as account_id's "root", "", "0".
std::string process_account_id(const std::optional<std::string>& owner, const std::optional<std::string>& uid) {
    std::string owner_text = traits::text_or_empty(owner);
    OwnerParts parts = split_owner(owner_text);
    std::string lower_user = support::to_lower(parts.user);
    std::string lower_label = support::to_lower(first_label(parts.domain));
    return sha1_id({lower_user, lower_label, traits::text_or_empty(uid)});
}

// The word keeps kinds apart: one file seen as a module and as a driver gets two ids.
std::string file_item_id(std::string_view word, std::string_view sha1, std::string_view path_text) {
    return sha1_id({word, sha1, path_text});
}

// Uses the word and order of SurveyProcess::compute_ids, so a connection or memory scan with the
// same process hash and path arrives at that process's processId.
std::string process_id(const std::optional<std::string>& process_sha1, std::string_view path_text) {
    return sha1_id({"process", traits::text_or_empty(process_sha1), path_text});
}

// No path takes part, so the same image with the same protection found in two processes has one
// item id.
std::string memscan_item_id(std::string_view image_sha1, const std::optional<std::string>& protection) {
    return sha1_id({"", image_sha1, traits::text_or_empty(protection)});
}

std::string script_item_id(const std::optional<std::string>& content_sha1, std::string_view process_path_text,
                           const std::optional<std::string>& type) {
    return sha1_id({"script", traits::text_or_empty(content_sha1), process_path_text, traits::text_or_empty(type)});
}

// Connections to one remote address share this id, whatever their ports or process; those enter
// the instance id.
std::string connection_item_id(std::string_view remote_addr) { return sha1_id({remote_addr}); }

std::string connection_instance_id(std::string_view local_addr, std::uint16_t local_port,
                                   std::string_view remote_addr, std::uint16_t remote_port,
                                   std::string_view proto, const std::optional<std::string>& process_id,
                                   const std::optional<support::UtcTime>& found_on) {
    std::string local_port_text = traits::number_text(local_port);
    std::string remote_port_text = traits::number_text(remote_port);
    std::string process_id_text = traits::text_or_empty(process_id);
    std::string time_text = traits::time_text_or_now(found_on);
    return sha1_id({"connection", local_addr, local_port_text, remote_addr, remote_port_text, proto,
                    process_id_text, time_text});
}

// Shared by artifacts and autostarts, which differ in `word`. Kind and parameters are included, so
// one file started with two sets of parameters gives two instances.
std::string kind_params_instance_id(std::string_view word, std::string_view sha1,
                                    const std::optional<std::filesystem::path>& path,
                                    const std::optional<std::string>& kind,
                                    const std::optional<std::string>& params,
                                    const std::optional<support::UtcTime>& found_on) {
    const std::string path_text = traits::path_text_or_empty(path);
    const std::string kind_text = traits::text_or_empty(kind);
    const std::string params_text = traits::text_or_empty(params);
    const std::string time = traits::time_text_or_now(found_on);
    return sha1_id({word, sha1, path_text, kind_text, params_text, time});
}

std::string process_account_id(const process::HostProcess& fields) {
    return process_account_id(fields.owner, fields.uid);
}

std::string module_item_id(const module::SurveyModule& m) {
    return file_item_id("module", m.hashes.sha1, traits::path_text_or_empty(m.entry.path));
}

// The process id tells apart two processes that loaded the same module file; both still share the
// item id.
std::string module_instance_id(const module::SurveyModule& m) {
    const std::string path = traits::path_text_or_empty(m.entry.path);
    const std::string pid = traits::number_text(m.entry.pid);
    const std::string time = traits::time_text_or_now(m.entry.foundOn);
    return sha1_id({"module", m.hashes.sha1, path, pid, time});
}

void compute_module_ids(module::SurveyModule& m) {
    m.itemId = module_item_id(m);
    m.instanceId = module_instance_id(m);
}

std::string driver_item_id(const driver::SurveyDriver& d) {
    return file_item_id("driver", d.hashes.sha1, traits::path_text_or_empty(d.entry.path));
}

// Drivers have no process id here, so path and time alone separate the sightings of one file.
std::string driver_instance_id(const driver::SurveyDriver& d) {
    const std::string path = traits::path_text_or_empty(d.entry.path);
    const std::string time = traits::time_text_or_now(d.entry.foundOn);
    return sha1_id({"driver", d.hashes.sha1, path, time});
}

void compute_driver_ids(driver::SurveyDriver& d) {
    d.itemId = driver_item_id(d);
    d.instanceId = driver_instance_id(d);
}

std::string script_item_id(const script::ScriptItem& s) {
    return script_item_id(s.sha1, traits::path_text_or_empty(s.path), s.type);
}

void compute_script_id(script::ScriptItem& s) { s.itemId = script_item_id(s); }

std::string memscan_item_id(const memscan::SurveyMemScan& m) { return memscan_item_id(m.hashes.sha1, m.protection); }

std::string memscan_process_id(const memscan::SurveyMemScan& m) {
    return process_id(m.processSha1, traits::path_text_or_empty(m.path));
}

void compute_memscan_item_id(memscan::SurveyMemScan& m) { m.itemId = memscan_item_id(m); }

void clean_connection_addresses(connection::ConnectionItem& c) {
    c.remoteAddr = strip_zero_groups(c.remoteAddr);
    c.localAddr = strip_zero_groups(c.localAddr);
}

std::string connection_process_id(const connection::ConnectionItem& c) {
    return process_id(c.processSha1, traits::path_text_or_empty(c.path));
}

// The addresses are rewritten in the record first because both ids hash them; ids taken before
// that could disagree with the addresses the record then carries.
void compute_connection_ids(connection::ConnectionItem& c) {
    clean_connection_addresses(c);
    c.itemId = connection_item_id(c.remoteAddr);
    c.instanceId = connection_instance_id(c.localAddr, c.localPort, c.remoteAddr, c.remotePort, c.proto,
                                          c.processId, c.foundOn);
}

}  // namespace agent_types::survey::ids

// ---- Member operations declared with the records ----

namespace agent_types::survey::process {

// Hashes, path, pid and foundOn must be set before this call; changing one later leaves the stored
// ids out of date.
void SurveyProcess::compute_ids() {
    processId = ids::file_item_id("process", hashes.sha1, traits::path_text_or_empty(process.path));
    compute_item_id();  // the same text as processId
    compute_instance_id();
}

void SurveyProcess::compute_item_id() {
    itemId = ids::file_item_id("process", hashes.sha1, traits::path_text_or_empty(process.path));
}

// The time separates two processes that ran the same file under a reused pid.
void SurveyProcess::compute_instance_id() {
    const std::string path = traits::path_text_or_empty(process.path);
    const std::string pid = traits::number_text(process.pid);
    const std::string time = traits::time_text_or_now(process.foundOn);
    instanceId = ids::sha1_id({"process", hashes.sha1, path, pid, time});
}

}  // namespace agent_types::survey::process

namespace agent_types::survey::artifact {

void SurveyArtifact::compute_item_id() {
    itemId = ids::file_item_id("artifact", hashes.sha1, traits::path_text_or_empty(entry.path));
}

void SurveyArtifact::compute_instance_id() {
    instanceId = ids::kind_params_instance_id("artifact", hashes.sha1, entry.path, entry.kind, entry.params, entry.foundOn);
}

}  // namespace agent_types::survey::artifact

namespace agent_types::survey::autostart {

void SurveyAutoStart::compute_item_id() {
    itemId = ids::file_item_id("autostart", hashes.sha1, traits::path_text_or_empty(entry.path));
}

void SurveyAutoStart::compute_instance_id() {
    instanceId = ids::kind_params_instance_id("autostart", hashes.sha1, entry.path, entry.kind, entry.params, entry.foundOn);
}

}  // namespace agent_types::survey::autostart

namespace agent_types::survey::user {

// Name and domain enter the instance id as written, unlike in account_id: "Ann" and "ann" share an
// accountId but get different instance ids.
void UserItem::compute_ids() {
    accountId = ids::account_id(name, domain, uid);
    itemId = accountId;
    const std::string time = traits::time_text_or_now(foundOn);
    instanceId = ids::sha1_id({"user", name, traits::text_or_empty(domain), traits::text_or_empty(uid),
                               traits::text_or_empty(logonType), time});
}

}  // namespace agent_types::survey::user
