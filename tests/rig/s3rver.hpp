#pragma once
// Test rig: s3rver (npm, pinned in tests/package.json; `npm ci --prefix tests`
// as scripts/setup.sh runs it) serving S3 over TLS on loopback, with bucket
// "b" and the test CA's S3 leaf (the names *.s3.<region>.amazonaws.com). A
// client reaches it under the real S3 names through a connect-to override.
//
// s3rver checks no signature: it takes anonymous PUTs, and for signed ones
// only that the access key is registered (S3RVER) and that the headers are
// well formed. It stores each object as a file under its data folder, which
// the test reads to see what arrived.
//
// A missing node or s3rver is a fault of the set-up, not a reason to skip:
// tests fail with `s3rver_unavailable()`'s reason.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_web/tests/rig.hpp"
#include "support/command.hpp"
#include "support/testing/test_support.hpp"

namespace rig {

// s3rver's start script in the tests' node_modules.
inline std::filesystem::path s3rver_script() {
    return std::filesystem::path(ZORV_RIG_DIR).parent_path() / "node_modules" / "s3rver" / "bin" / "s3rver.js";
}

// node on PATH, or nothing.
inline std::optional<std::string> node_program() {
    return support::find_program("node", support::default_search_path());
}

// Why no s3rver can start here, or nothing.
inline std::optional<std::string> s3rver_unavailable() {
    if (!node_program()) return "node is not installed (run scripts/setup.sh)";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(s3rver_script(), ec))
        return "s3rver is not installed at " + s3rver_script().native() + " (run scripts/setup.sh)";
    return std::nullopt;
}

struct S3rverOptions {
    // Where objects are stored (e.g. a tmpfs, for the benchmark); by default
    // a temporary folder of the fixture's own.
    std::optional<std::filesystem::path> data_dir;
    // The domain under which it takes virtual hosts ("<bucket>.s3.<region>.<endpoint>").
    std::string service_endpoint = "amazonaws.com";
};

// One s3rver on 127.0.0.1 (a port of its own choice), stopped (SIGKILL) and
// reaped when the object goes.
class S3rver {
public:
    explicit S3rver(const S3rverOptions& options = {}) {
        if (auto reason = s3rver_unavailable()) throw std::runtime_error(*reason);
        data_ = options.data_dir ? *options.data_dir : dir_ / "data";
        std::filesystem::create_directories(data_);
        child_ = std::make_unique<support::testing::Child>(
            *node_program(),
            std::vector<std::string>{"node", s3rver_script().native(), "-d", data_.native(), "-a", "127.0.0.1",
                                     "-p", "0", "--key", pki("s3.key"), "--cert", pki("s3-chain.pem"),
                                     "--service-endpoint", options.service_endpoint, "--configure-bucket", "b", "-s"},
            support::testing::ChildOptions{.pipes = true});
        if (!child_->started()) throw std::runtime_error("cannot start node for s3rver");
        // It prints this line even when silent (-s), once it listens.
        const std::string ready = "S3rver listening on 127.0.0.1:";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (auto line = child_->next_line(deadline)) {
            if (const auto at = line->find(ready); at != std::string::npos) {
                port_ = std::stoi(line->substr(at + ready.size()));
                return;
            }
        }
        throw std::runtime_error("s3rver did not report its port within 30 s");
    }
    S3rver(const S3rver&) = delete;
    S3rver& operator=(const S3rver&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return child_->pid(); }
    const std::filesystem::path& data_dir() const { return data_; }
    // The file holding an object's bytes (the key as stored: decoded, "/"
    // making folders).
    std::filesystem::path object_path(const std::string& bucket, const std::string& key) const {
        return data_ / bucket / (key + "._S3rver_object");
    }
    // An object's bytes, or nothing when it was never stored.
    std::optional<std::string> object(const std::string& bucket, const std::string& key) const {
        std::error_code ec;
        const auto path = object_path(bucket, key);
        if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
        return support::testing::slurp(path);
    }

private:
    support::testing::TempDir dir_;
    std::filesystem::path data_;
    int port_ = 0;
    std::unique_ptr<support::testing::Child> child_;
};

}  // namespace rig
