#pragma once
// Item identifiers: every itemId, instanceId, processId and accountId is the
// SHA-1, as 40 lower-case hex digits, of texts of the record joined with
// nothing between them (no separator, no length prefix). Absent texts count
// as empty; an absent found-on time counts as the current time (not stored).
//
// The process, artifact, autostart and account records compute theirs with
// their own member operations (`SurveyProcess::compute_ids`, ...), defined
// beside these functions; the other kinds use the functions below.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent_types/survey/connection.hpp"
#include "agent_types/survey/driver.hpp"
#include "agent_types/survey/memscan.hpp"
#include "agent_types/survey/module.hpp"
#include "agent_types/survey/process.hpp"
#include "agent_types/survey/script.hpp"
#include "support/time.hpp"

namespace agent_types::survey::ids {

// SHA-1 of the concatenated UTF-8 texts, as lower-case hex.
std::string sha1_id(std::span<const std::string_view> parts);
std::string sha1_id(std::initializer_list<std::string_view> parts);

// The part of a text before its first "." (the whole text without one; the
// empty text when absent).
std::string_view first_label(std::string_view text);
std::string first_label(const std::optional<std::string>& text);

// A process owner split at every "\": the domain is the first piece, the user
// the second (empty when there is none); further pieces are ignored.
struct OwnerParts {
    std::string_view domain;
    std::string_view user;
};
OwnerParts split_owner(std::string_view owner);

// lower(name) + lower(first label of domain) + uid: the accountId of an
// account and of the processes it owns.
std::string account_id(std::string_view name, const std::optional<std::string>& domain,
                        const std::optional<std::string>& uid);

// A process's accountId from its owner ("HQ.LOCAL\alice" or "root") and uid
// text: lower(user part) + lower(first label of the domain part) + uid.
std::string process_account_id(const std::optional<std::string>& owner, const std::optional<std::string>& uid);

// word + digest + path: the itemId of process, module, driver, autostart and
// artifact items, and the processId of a process (word "process").
std::string file_item_id(std::string_view word, std::string_view sha1, std::string_view path_text);

// "process" + the process file's SHA-1 text + its path: the processId that
// memory-scan and connection items carry for their process.
std::string process_id(const std::optional<std::string>& process_sha1, std::string_view path_text);

// "" + image SHA-1 + protection: a memory-scan finding's itemId.
std::string memscan_item_id(std::string_view image_sha1, const std::optional<std::string>& protection);

// "script" + content SHA-1 + process path + interpreter type: a script's itemId.
std::string script_item_id(const std::optional<std::string>& content_sha1, std::string_view process_path_text,
                           const std::optional<std::string>& type);

// A connection's itemId: its cleaned remote address alone.
std::string connection_item_id(std::string_view remote_addr);
// "connection" + local address + local port + remote address + remote port +
// proto + processId + time (addresses already cleaned by strip_zero_groups).
std::string connection_instance_id(std::string_view local_addr, std::uint16_t local_port,
                                   std::string_view remote_addr, std::uint16_t remote_port,
                                   std::string_view proto, const std::optional<std::string>& process_id,
                                   const std::optional<support::UtcTime>& found_on);

// "word" + digest + path + kind + params + time: the instanceId of autostart
// and artifact items.
std::string kind_params_instance_id(std::string_view word, std::string_view sha1,
                                    const std::optional<std::filesystem::path>& path,
                                    const std::optional<std::string>& kind,
                                    const std::optional<std::string>& params,
                                    const std::optional<support::UtcTime>& found_on);

// ---- Per record ----

// A process's accountId from its owner and uid.
std::string process_account_id(const process::HostProcess& fields);

// Module: itemId "module" + digest + path; instanceId adds the id of the
// process the module was seen in and the found-on time.
std::string module_item_id(const module::SurveyModule& item);
std::string module_instance_id(const module::SurveyModule& item);
void compute_module_ids(module::SurveyModule& item);

// Driver: itemId "driver" + digest + path; instanceId adds the found-on time.
std::string driver_item_id(const driver::SurveyDriver& item);
std::string driver_instance_id(const driver::SurveyDriver& item);
void compute_driver_ids(driver::SurveyDriver& item);

// Script: itemId only (a script has no instanceId).
std::string script_item_id(const script::ScriptItem& item);
void compute_script_id(script::ScriptItem& item);

// Memory scan: itemId "" + image digest + protection (its instanceId stays
// absent); processId "process" + processSha1 + path of the scanned process.
std::string memscan_item_id(const memscan::SurveyMemScan& item);
std::string memscan_process_id(const memscan::SurveyMemScan& item);
void compute_memscan_item_id(memscan::SurveyMemScan& item);

// Connection: the addresses are cleaned in the record first (remote, then
// local, by strip_zero_groups); itemId is the cleaned remote address alone,
// instanceId as `connection_instance_id` with the record's processId.
void clean_connection_addresses(connection::ConnectionItem& item);
// "process" + processSha1 + path, from the process fields copied into the item.
std::string connection_process_id(const connection::ConnectionItem& item);
// Cleans the addresses, then sets itemId and instanceId (processId as it stands).
void compute_connection_ids(connection::ConnectionItem& item);

}  // namespace agent_types::survey::ids
