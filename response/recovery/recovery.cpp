/*
 * Turns a script's description of a destination into a Lua client object and runs uploads through
 * it. The constructors copy their arguments into a `RecoveryTarget`, which `push_client` wraps
 * together with its memory charge. `recovery_upload_file` later builds the settings from the
 * state's host access and control block, and `upload_file` picks the S3 or SSH path by what the
 * variant holds. The constructors open no connection, so a bad destination shows up only at the
 * upload.
 */
#include "response/recovery/recovery.hpp"

#include <charconv>
#include <memory>
#include <utility>

#include "response/api.hpp"
#include "response/lua_state.hpp"
#include "response/recovery/s3/s3.hpp"
#include "response/recovery/ssh/ssh.hpp"
#include "response/userdata.hpp"

namespace response::recovery {

std::string_view protocol_text(SshProtocol protocol) { return protocol == SshProtocol::SCP ? "SCP" : "SFTP"; }

HostAndPort split_sftp_host(std::string_view text) {
    HostAndPort out;
    const auto colon = text.find(':');
    // Without a colon, `colon` is npos and substr takes the whole text as the host.
    out.host = std::string(text.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    std::string_view piece = text.substr(colon + 1);
    piece = piece.substr(0, piece.find(':'));
    if (piece.starts_with('+')) piece.remove_prefix(1);
    // from_chars takes no sign of its own, so "+-1" and "++1" stay refused.
    std::uint32_t port = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), port);
    // from_chars stops at the first character that is no digit, so the end check is what refuses
    // "22x"; a number above 4294967295 comes back as an error.
    if (!piece.empty() && error == std::errc() && end == piece.data() + piece.size()) out.port = port;
    return out;
}

std::expected<void, support::BoxedError> upload_file(const RecoveryTarget& target, std::string_view local_path,
                                                     std::string_view remote_name, const UploadSettings& settings) {
    if (const auto* s3 = std::get_if<S3Target>(&target.target)) {
        return upload_s3(*s3, local_path, remote_name, settings);
    }
    // std::get throws on the wrong alternative. With S3 ruled out above only SSH is left, so a
    // third target type would need its own branch here and in `target_bytes`.
    return upload_ssh(std::get<SshTarget>(target.target), local_path, remote_name, settings);
}

// Named, not anonymous: unity builds put modules' files together.
namespace recovery_lua {

struct LuaRecoveryClient {
    RecoveryTarget target;
    MemoryCharge charge;
};

// Declared early because the functions below name it, while its definition needs the method table,
// which needs `recovery_upload_file`.
extern const UserdataType LUA_RECOVERY_CLIENT;

std::size_t text_bytes(const std::optional<std::string>& text) { return text ? text->size() : 0; }

// Counts the text held by the target's strings; `push_client` adds the fixed size of the object. A
// new string field must be added here to be charged.
std::size_t target_bytes(const RecoveryTarget& target) {
    if (const auto* s3 = std::get_if<S3Target>(&target.target)) {
        return text_bytes(s3->access_key) + text_bytes(s3->secret_key) + s3->region.size() + s3->bucket.size();
    }
    const auto& ssh = std::get<SshTarget>(target.target);
    return ssh.host.size() + ssh.username.size() + text_bytes(ssh.password) + text_bytes(ssh.private_key) +
           text_bytes(ssh.passphrase);
}

int push_client(lua_State* L, RecoveryTarget target) {
    // Charged before the object exists: a collection may run finalizers.
    MemoryCharge charge = native_charge(L, sizeof(LuaRecoveryClient) + target_bytes(target));
    // The charge moves into the object it accounts for, so both end together. `target` is moved
    // from here, which is why its size is taken earlier.
    push_object(L, LUA_RECOVERY_CLIENT,
                std::make_unique<LuaRecoveryClient>(LuaRecoveryClient{std::move(target), std::move(charge)}));
    return 1;
}

int recovery_s3(Call& call) {
    S3Target target;
    target.access_key = call.optional_text(1);
    target.secret_key = call.optional_text(2);
    target.region = call.text(3);
    target.bucket = call.text(4);
    return push_client(call.state(), RecoveryTarget{std::move(target)});
}

template <SshProtocol protocol>
int recovery_ssh(Call& call) {
    const std::string host = call.text(1);
    SshTarget target;
    target.username = call.text(2);
    target.password = call.optional_text(3);
    target.private_key = call.optional_text(4);
    target.passphrase = call.optional_text(5);
    target.protocol = protocol;
    if constexpr (protocol == SshProtocol::SFTP) {
        auto split = split_sftp_host(host);
        target.host = std::move(split.host);
        target.port = split.port;
    } else {
        target.host = host;
    }
    return push_client(call.state(), RecoveryTarget{std::move(target)});
}

int recovery_upload_file(Call& call) {
    lua_State* L = call.state();
    { auto check = self<LuaRecoveryClient>(call, LUA_RECOVERY_CLIENT, Access::Shared); }
    const std::string local_path = call.text(2);
    const std::string remote_name = call.text(3);
    UploadSettings settings;
    settings.limits = host_access(L).web_limits;
    // The lambda refers to the state's control block, so the settings must not outlive it; here
    // they end with the call.
    settings.limits.stop = [&block = control_block(L)] { return block.stop_requested(); };
    settings.resolver = host_access(L).resolver;
    std::expected<void, support::BoxedError> result;
    {
        // Exclusive access lasts for the transfer only: the handle is gone before the code below
        // can raise or push results.
        auto client = self<LuaRecoveryClient>(call, LUA_RECOVERY_CLIENT, Access::Exclusive);
        result = upload_file(client->target, local_path, remote_name, settings);
    }
    // A stopped upload has released everything by now; the run ends here.
    if (!result && control_block(L).stop_requested()) raise_stop(L);
    // A stop that comes after a successful upload does not turn it into a failure, since both
    // tests need a failed result.
    if (!result) return result_pair_error(L, result.error().display());
    lua_pushboolean(L, 1);
    return result_pair_ok(L);
}

constexpr Method LUA_RECOVERY_CLIENT_METHODS[] = {
    {"upload_file", api_function<recovery_upload_file>},
};

const UserdataType LUA_RECOVERY_CLIENT =
    userdata_type<LuaRecoveryClient>("LuaRecoveryClient", LUA_RECOVERY_CLIENT_METHODS);

}  // namespace recovery_lua

void recovery_group(Registrar& r) {
    using namespace recovery_lua;
    auto t = r.new_table();
    t.function<&recovery_s3>("s3")
        .function<&recovery_ssh<SshProtocol::SFTP>>("sftp")
        .function<&recovery_ssh<SshProtocol::SCP>>("scp");
    r.store("recovery", t);
}

}  // namespace response::recovery
