// Recovery uploads against the standard tools, on one file of random bytes
// in the page cache (512 MiB; 16 MiB with ZORV_BENCH_SMALL=1):
//   (a) SFTP (ed25519 key) against `sftp -b` with one `put`, and for
//       information `sftp` held to libssh2's cipher and MAC;
//   (b) SCP against `scp -O` (the legacy protocol libssh2 speaks);
//   (c) the unsigned S3 PUT against `curl -T` to one s3rver, and the signed
//       PutObject beside it with its digest pass timed on its own.
// The SSH uploads go to the test sshd into a tmpfs inside its namespace, the
// S3 uploads to an s3rver whose data folder is on a tmpfs, so no disk adds
// noise. Each comparison rotates which side goes first per round; it prints
// the median of 5 rounds in MB/s (10^6 bytes per second) and the median of
// the rounds' ratios of our time to the tool's. The SSH rows also measure
// copy buffers of 1 and 4 MiB beside the built-in one. They need root
// (sshd's namespace) and are skipped with the reason without it.
#include <benchmark/benchmark.h>
#include <libssh2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent_web/modern.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "response/recovery/recovery.hpp"
#include "response/recovery/ssh/ssh_copy.hpp"
#include "support/command.hpp"
#include "support/host.hpp"
#include "support/testing/bench_basics.hpp"
#include "support/testing/test_support.hpp"
#include "tests/rig/s3rver.hpp"
#include "tests/rig/sshd.hpp"

namespace fs = std::filesystem;

namespace recovery_bench {

using bench_util::die;
using bench_util::median;
using bench_util::seconds_of;
using bench_util::small_run;

std::uint64_t g_bytes = 0;
// SSH copy buffer sizes measured beside the built-in one.
constexpr std::size_t BUFFER_SWEEP_MIB[] = {1, 4};
// Seconds per round, by row name.
std::map<std::string, std::vector<double>> g_rounds;
// Our time over a tool's in the same round, by "<ours>/<tool>": the load of
// a shared machine drifts between rounds more than within one.
std::map<std::string, std::vector<double>> g_ratios;

// A tool's run; its standard error when it fails.
support::CommandOutput run_tool(const std::vector<std::string>& argv) {
    auto out = support::run_command(argv, support::HostRoot::real(), support::DEFAULT_OUTPUT_LIMIT,
                                    support::CommandDeadline{std::chrono::minutes(10), std::chrono::seconds(5)});
    if (!out) die(argv[0] + ": " + out.error().display());
    if (out->exit_code() != 0) die(argv[0] + " failed: " + out->err);
    return *out;
}

// An upload; `copy_buffer` sets the SSH copy buffer's size (0: the built-in one).
void upload(const response::recovery::RecoveryTarget& target, const fs::path& file, const std::string& remote,
            std::size_t copy_buffer = 0) {
    response::recovery::UploadSettings settings;
    settings.ssh_copy_buffer = copy_buffer;
    auto done = response::recovery::upload_file(target, file.native(), remote, settings);
    if (!done) die("upload of " + remote + " failed: " + done.error().display());
}

void expect_size(const fs::path& path, const std::string& what) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size != g_bytes)
        die(what + " holds " + (ec ? ec.message() : std::to_string(size)) + " instead of " + std::to_string(g_bytes) +
            " bytes");
}

// One side of a comparison: the timed upload, and what is checked and
// removed after it (not timed).
struct Side {
    std::string row;
    std::function<void()> run;
    std::function<void()> after;
};

// Registers a comparison of `ours` against `tools` (each round runs all of
// them, the order rotating per round).
void register_comparison(const std::string& name, Side ours, std::vector<Side> tools) {
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        for (auto _ : state) {
            std::vector<Side> sides = {ours};
            sides.insert(sides.end(), tools.begin(), tools.end());
            std::rotate(sides.begin(), sides.begin() + g_rounds[ours.row].size() % sides.size(), sides.end());
            std::map<std::string, double> took;
            for (const auto& side : sides) {
                took[side.row] = seconds_of(side.run);
                if (side.after) side.after();
                g_rounds[side.row].push_back(took[side.row]);
            }
            state.SetIterationTime(took[ours.row]);
            for (const auto& tool : tools) state.counters["ratio_" + tool.row] = took[ours.row] / took[tool.row];
            for (const auto& [a, a_seconds] : took)
                for (const auto& [b, b_seconds] : took)
                    if (a != b) g_ratios[a + "/" + b].push_back(a_seconds / b_seconds);
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(g_bytes * state.iterations()));
    })->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
}

// The cipher and MAC that a default libssh2 session negotiates with the
// server (client to server), as the upload's own session does.
std::string libssh2_pair(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) die("cannot reach sshd");
    libssh2_init(0);
    LIBSSH2_SESSION* session = libssh2_session_init();
    std::string pair = "?";
    if (session != nullptr && libssh2_session_handshake(session, fd) == 0) {
        const char* cipher = libssh2_session_methods(session, LIBSSH2_METHOD_CRYPT_CS);
        const char* mac = libssh2_session_methods(session, LIBSSH2_METHOD_MAC_CS);
        pair = std::string(cipher ? cipher : "?") + " / " + (mac ? mac : "?");
        libssh2_session_disconnect(session, "done");
    }
    if (session != nullptr) libssh2_session_free(session);
    ::close(fd);
    return pair;
}

// What `sftp -v` reports for its client-to-server cipher and MAC, in a
// session whose batch (the word after "-b") is replaced by `probe_batch`.
std::string sftp_pair(const std::vector<std::string>& sftp_argv, const fs::path& probe_batch) {
    std::vector<std::string> argv = sftp_argv;
    const auto b = std::find(argv.begin(), argv.end(), "-b");
    if (b == argv.end() || b + 1 == argv.end()) die("sftp without -b");
    *(b + 1) = probe_batch.native();
    argv.insert(argv.begin() + 1, "-v");
    const auto out = run_tool(argv);
    const std::string marker = "kex: client->server cipher: ";
    const auto at = out.err.find(marker);
    if (at == std::string::npos) return "?";
    std::string line = out.err.substr(at + marker.size(), out.err.find('\n', at) - at - marker.size());
    if (const auto c = line.find(" compression:"); c != std::string::npos) line.erase(c);
    if (const auto m = line.find(" MAC: "); m != std::string::npos) line.replace(m, 6, " / ");
    return line;
}

// What the run made and started, removed and stopped at any exit, `die`'s
// included: std::exit runs the destructors of objects of static storage, so
// no sshd or s3rver outlives the benchmark.
struct Scratch {
    std::optional<support::testing::TempDir> dir;  // the random file, the key, sftp's batches
    std::optional<fs::path> s3_data;                // s3rver's data folder on a tmpfs
    std::unique_ptr<rig::Sshd> sshd;
    std::unique_ptr<rig::S3rver> s3;
    ~Scratch() {
        s3.reset();
        sshd.reset();
        std::error_code ec;
        if (s3_data) fs::remove_all(*s3_data, ec);
    }
};
Scratch g_scratch;

struct Printed {
    std::vector<std::string> lines;
    void add(const std::string& line) { lines.push_back(line); }
};

std::string mbps(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%8.1f MB/s", seconds > 0 ? static_cast<double>(g_bytes) / seconds / 1e6 : 0.0);
    return text;
}

// A comparison's line: both medians in MB/s, and the median of the rounds'
// ratios of our time to the tool's. Rows that did not run print nothing.
void print_ratio(const std::string& label, const std::string& ours, const std::string& tool,
                 const std::string& target = "") {
    if (g_rounds[ours].empty() || g_rounds[tool].empty()) return;
    std::printf("  %-34s ours %s   %-18s %s   ratio %.3f%s\n", label.c_str(), mbps(median(g_rounds[ours])).c_str(),
                tool.c_str(), mbps(median(g_rounds[tool])).c_str(), median(g_ratios[ours + "/" + tool]),
                target.c_str());
}

}  // namespace recovery_bench

int main(int argc, char** argv) {
    using namespace recovery_bench;
    using response::recovery::RecoveryTarget;
    using response::recovery::S3Target;
    using response::recovery::SshProtocol;
    using response::recovery::SshTarget;
    benchmark::Initialize(&argc, argv);
    g_bytes = small_run() ? (16ull << 20) : (512ull << 20);

    const auto& dir = g_scratch.dir.emplace();
    const fs::path file = dir / "random.bin";
    {
        std::mt19937_64 rng(42);
        std::vector<std::uint64_t> block(1 << 17);
        std::ofstream out(file, std::ios::binary);
        for (std::uint64_t written = 0; written < g_bytes; written += block.size() * 8) {
            for (auto& v : block) v = rng();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
        if (!out) die("cannot write " + file.native());
    }
    Printed info;

    // (a), (b): SSH.
    auto& sshd = g_scratch.sshd;
    fs::path key_file;
    if (auto reason = rig::sshd_unavailable()) {
        info.add("  SSH rows skipped: " + *reason);
    } else {
        sshd = std::make_unique<rig::Sshd>(rig::SshdOptions{.tmpfs_home = true});
        const auto key = rig::make_ssh_key("ed25519");
        sshd->authorize(key.public_line);
        key_file = dir.write("id_ed25519", key.private_text, 0600);
        const std::string login = sshd->user() + "@127.0.0.1";
        const std::string port = std::to_string(sshd->port());
        const fs::path home = sshd->home();
        SshTarget target{.host = "127.0.0.1",
                         .port = static_cast<std::uint32_t>(sshd->port()),
                         .username = sshd->user(),
                         .private_key = key.private_text};
        const auto arrived = [&sshd](const std::string& name) {
            const auto path = sshd->home_on_host() / name;
            return [path, name] {
                expect_size(path, name);
                fs::remove(path);
            };
        };
        const auto batch = dir.write("batch", "put " + file.native() + " " + (home / "sftp.bin").native() + "\n");
        const std::vector<std::string> sftp = {"/usr/bin/sftp", "-b", batch.native(), "-i", key_file.native(),
                                               "-P", port, "-o", "StrictHostKeyChecking=no", "-o",
                                               "UserKnownHostsFile=/dev/null", login};
        std::vector<std::string> sftp_aes = sftp;
        sftp_aes.insert(sftp_aes.begin() + 1, {"-c", "aes128-ctr", "-o", "MACs=hmac-sha2-256"});
        info.add("  negotiated (client to server): libssh2 " + libssh2_pair(sshd->port()) + "; sftp " +
                 sftp_pair(sftp, dir.write("probe-batch", "pwd\n")));

        // Our upload with the built-in copy buffer, and the same with the
        // buffer sizes the sweep compares it to.
        const auto ours = [&](const std::string& row, const SshTarget& t, std::size_t buffer) {
            const std::string name = row + ".bin";
            return Side{row, [=] { upload({t}, file, (home / name).native(), buffer); }, arrived(name)};
        };
        target.protocol = SshProtocol::SFTP;
        std::vector<Side> sftp_sides = {{"sftp", [=] { run_tool(sftp); }, arrived("sftp.bin")},
                                        {"sftp_aes128_ctr", [=] { run_tool(sftp_aes); }, arrived("sftp.bin")}};
        SshTarget scp_target = target;
        scp_target.protocol = SshProtocol::SCP;
        const std::vector<std::string> scp = {"/usr/bin/scp", "-O", "-i", key_file.native(), "-P", port,
                                              "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                              file.native(), login + ":" + (home / "scp.bin").native()};
        std::vector<Side> scp_sides = {{"scp_O", [=] { run_tool(scp); }, arrived("scp.bin")}};
        for (const std::size_t mib : BUFFER_SWEEP_MIB) {
            const std::string size = std::to_string(mib) + "MiB";
            sftp_sides.push_back(ours("upload_sftp_" + size, target, mib << 20));
            scp_sides.push_back(ours("upload_scp_" + size, scp_target, mib << 20));
        }
        register_comparison("a_sftp", ours("upload_sftp", target, 0), sftp_sides);
        register_comparison("b_scp", ours("upload_scp", scp_target, 0), scp_sides);
    }

    // (c): S3, to one s3rver on a tmpfs. The signed path trusts the host's
    // store, here the test CA.
    const fs::path shm_base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path s3_data = g_scratch.s3_data.emplace(shm_base / ("zorv-recovery-bench-" + std::to_string(::getpid())));
    fs::create_directories(s3_data);
    ::setenv("SSL_CERT_FILE", rig::pki("ca.pem").c_str(), 1);
    auto& s3 = g_scratch.s3;
    if (auto reason = rig::s3rver_unavailable()) die(*reason);
    s3 = std::make_unique<rig::S3rver>(rig::S3rverOptions{.data_dir = s3_data});
    agent_web::modern::set_test_connect_to(static_cast<std::uint16_t>(s3->port()));
    const auto stored = [&s3](const std::string& key) {
        const auto path = s3->object_path("b", key);
        return [path, key, folder = s3->data_dir() / "b"] {
            expect_size(path, "object " + key);
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(folder, ec))
                if (e.path().filename().native().starts_with(key + "._S3rver")) fs::remove(e.path(), ec);
        };
    };
    const std::vector<std::string> curl = {
        "/usr/bin/curl", "-sS", "-f", "-T", file.native(), "-H", "x-amz-acl: bucket-owner-full-control", "-H",
        "Expect:", "--cacert", rig::pki("ca.pem"), "--connect-to", "::127.0.0.1:" + std::to_string(s3->port()),
        "-o", "/dev/null", "https://b.s3.eu-west-1.amazonaws.com/curl.bin"};
    const RecoveryTarget unsigned_target{S3Target{.region = "eu-west-1", .bucket = "b"}};
    const RecoveryTarget signed_target{
        S3Target{.access_key = "S3RVER", .secret_key = "S3RVER", .region = "eu-west-1", .bucket = "b"}};
    register_comparison("c_s3",
                        {"upload_s3_unsigned", [=] { upload(unsigned_target, file, "ours.bin"); }, stored("ours.bin")},
                        {{"curl_T", [=] { run_tool(curl); }, stored("curl.bin")},
                         {"upload_s3_signed", [=] { upload(signed_target, file, "signed.bin"); }, stored("signed.bin")},
                         {"sha256_pass", [=] {
                              auto opened = support::open_host_file(file.native());
                              if (!opened) die(opened.error().display());
                              multi_hasher::HostFileSource source(*opened);
                              auto digest = multi_hasher::single_digest(multi_hasher::DigestKind::Sha256, source,
                                                                        {.chunk_size = 64u << 10});
                              if (!digest) die(digest.error().display());
                          }, {}}});

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    agent_web::modern::set_test_connect_to(std::nullopt);

    std::printf("\nSummary (median of 5 rounds, MB/s = 10^6 bytes per second, %llu bytes per upload)\n",
                static_cast<unsigned long long>(g_bytes));
    for (const auto& line : info.lines) std::printf("%s\n", line.c_str());
    print_ratio("(a) SFTP upload vs sftp -b", "upload_sftp", "sftp", "  (target <= 1.20)");
    print_ratio("    SFTP upload vs sftp aes128-ctr", "upload_sftp", "sftp_aes128_ctr");
    print_ratio("(b) SCP upload vs scp -O", "upload_scp", "scp_O");
    if (!g_rounds["upload_sftp"].empty())
        std::printf("  copy buffer (built-in: %zu MiB):\n", response::recovery::ssh::COPY_BUFFER_BYTES >> 20);
    for (const std::size_t mib : BUFFER_SWEEP_MIB) {
        const std::string size = std::to_string(mib) + "MiB";
        print_ratio("    SFTP " + size + " vs sftp -b", "upload_sftp_" + size, "sftp");
        print_ratio("    SCP " + size + " vs scp -O", "upload_scp_" + size, "scp_O");
    }
    print_ratio("(c) S3 unsigned vs curl -T", "upload_s3_unsigned", "curl_T", "  (target <= 1.10)");
    if (!g_rounds["upload_s3_signed"].empty()) {
        const double signed_s = median(g_rounds["upload_s3_signed"]);
        const double digest_s = median(g_rounds["sha256_pass"]);
        std::printf("  %-34s ours %s   digest pass alone %s (%.3f s of %.3f s)\n", "    S3 signed (PutObject)",
                    mbps(signed_s).c_str(), mbps(digest_s).c_str(), digest_s, signed_s);
    }
    return 0;
}
