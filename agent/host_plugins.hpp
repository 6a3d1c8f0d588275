#pragma once
// What the agent shuts out of the host before anything else runs: OpenSSL's
// configuration, engines and providers, and name-service modules. A root
// service must not let a host file decide what code it loads.
#include <expected>
#include <string>

namespace agent {

// The first call of `main`, before any other library call or thread. The
// error text says what could not be shut out; the start ends with it.
[[nodiscard]] std::expected<void, std::string> shut_out_host_plugins();

}  // namespace agent
