// A scan killed with SIGKILL at random moments, also while storage holds a
// reply back: the database reopens intact, every row it holds belongs to an
// item the server acknowledged, and the next differential scan (started as the
// service starts) sends exactly the items without a row.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <iterator>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tests/api_test_util.hpp"
#include "agent/tests/db_test_util.hpp"
#include "agent_web/tests/rig.hpp"
#include "compressor/compressor.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace scan_crash_test {
namespace {

using support::testing::IsOk;
using support::testing::TempDir;
using Keys = std::set<std::string>;

std::string helper_path() {
#ifdef ZORV_SCAN_CRASH_HELPER
    return ZORV_SCAN_CRASH_HELPER;
#else
    return std::string(ZORV_BINARY_DIR) + "/agent/scan_crash_helper";
#endif
}

std::uint64_t crash_seed() {
    if (const char* s = std::getenv("ZORV_CRASH_SEED"); s && *s) return std::strtoull(s, nullptr, 10);
    return std::random_device{}();
}

// Where storage keeps a reply back until the helper is killed.
const std::vector<std::string> kHeldTargets = {"/storage/process-0.ndjson.gz/", "/storage/module-0.ndjson.gz/",
                                               "/storage/memscans/", "/storage/manifest.json.gz/"};

std::unique_ptr<rig::Server> storage_server(const std::optional<std::string>& held) {
    nlohmann::json replies = nlohmann::json::array();
    if (held) replies.push_back({{"method", "PUT"}, {"path_prefix", *held}, {"hold", "never"}});
    replies.push_back({{"method", "GET"}, {"path", "/api/agents/uploadUrl"}, {"generate", "upload_url"}});
    replies.push_back({{"method", "POST"}, {"path", "/api/agents/uploadUrls"}, {"generate", "upload_urls"}});
    return std::make_unique<rig::Server>(rig::ServerOptions{.defaults = replies});
}

// The item keys of one JSON line of a part of `kind`, as the rows name them:
// "process <sha256>", "module <sha256> <pid>", "connection <remote port>",
// "account <id>", "memscan <sha256>", ...
Keys keys_of_line(const std::string& kind, const nlohmann::json& line) {
    if (kind == "module") {
        Keys out;
        for (const auto& pid : line["pids"]) {
            out.insert("module " + line["sha256"].get<std::string>() + " " + std::to_string(pid.get<std::int64_t>()));
        }
        return out;
    }
    if (kind == "connection") return {"connection " + std::to_string(line["remotePort"].get<std::int64_t>())};
    if (kind == "account") return {"account " + line["accountId"].get<std::string>()};
    if (kind == "process" || kind == "driver" || kind == "autostart" || kind == "artifact" || kind == "memscan") {
        return {kind + " " + line["sha256"].get<std::string>()};
    }
    return {};
}

std::optional<std::string> header_of(const nlohmann::json& request, const std::string& name) {
    for (const auto& h : request["headers"])
        if (h[0] == name) return h[1].get<std::string>();
    return std::nullopt;
}

// What the server's request log shows of one scan.
struct Delivery {
    // The item keys in each part sent, by file name.
    std::map<std::string, Keys> parts;
    // Parts whose upload notice came (storage had answered the PUT).
    std::set<std::string> acknowledged;
    // Images whose PUT storage answered.
    std::set<std::string> images;

    Keys sent() const {
        Keys out;
        for (const auto& [name, keys] : parts) out.insert(keys.begin(), keys.end());
        return out;
    }
    Keys acknowledged_keys() const {
        Keys out;
        for (const auto& name : acknowledged) {
            if (auto p = parts.find(name); p != parts.end()) out.insert(p->second.begin(), p->second.end());
        }
        return out;
    }
};

Delivery delivery_of(const rig::Server& server, const std::optional<std::string>& held) {
    Delivery d;
    for (const auto& r : server.requests()) {
        const std::string target = r["target"];
        if (r["method"] == "POST" && target == "/api/agents/uploadCompleted") {
            if (auto name = header_of(r, "filename")) d.acknowledged.insert(*name);
            continue;
        }
        if (r["method"] != "PUT" || !target.starts_with("/storage/")) continue;
        if (target.starts_with("/storage/memscans/")) {
            if (!held || !target.starts_with(*held)) {
                d.images.insert(target.substr(18, target.find(".mem") - 18));
            }
            continue;
        }
        const std::string name = target.substr(9, target.find('/', 9) - 9);
        if (!name.ends_with(".ndjson.gz")) continue;
        const std::string kind = name.substr(0, name.rfind('-'));
        auto text = compressor::decompress(agent::api::test_util::body_of(r));
        EXPECT_TRUE(text.has_value()) << name;
        auto& keys = d.parts[name];
        std::istringstream lines(text.value_or(""));
        for (std::string line; std::getline(lines, line);) {
            auto more = keys_of_line(kind, nlohmann::json::parse(line));
            keys.insert(more.begin(), more.end());
        }
    }
    return d;
}

// The items the database holds a row of.
Keys row_keys(const std::filesystem::path& path) {
    dbtest::Raw raw(path);
    Keys out;
    for (const char* table : {"process", "driver", "autostart", "artifact", "memscan"}) {
        for (const auto& sha : raw.rows(std::string("select sha256 from ") + table)) {
            out.insert(std::string(table) + " " + sha);
        }
    }
    for (const auto& r : raw.rows("select sha256 || ' ' || pid from module")) out.insert("module " + r);
    for (const auto& r : raw.rows("select remoteport from connection")) out.insert("connection " + r);
    for (const auto& r : raw.rows("select accountid from user")) out.insert("account " + r);
    return out;
}

struct HelperRun {
    std::vector<std::string> lines;
    bool done = false;
};

// Runs the helper; kills it at `kill_at`, after `kill_after_lines` lines, or
// once `held` storage has the request it keeps; else lets it finish.
struct KillPoint {
    std::optional<std::chrono::steady_clock::time_point> at;
    std::optional<std::size_t> after_lines;
    const rig::Server* held_server = nullptr;
    std::optional<std::string> held;
};

HelperRun run_helper(const std::filesystem::path& db, const rig::Server& server, const std::filesystem::path& bin,
               const KillPoint& kill, std::mt19937_64& rng) {
    using namespace std::chrono;
    HelperRun run;
    support::testing::Child helper(helper_path(), {helper_path(), db.string(), server.url(""), bin.string()},
                                   support::testing::ChildOptions{{}, true});
    if (!helper.started()) {
        ADD_FAILURE() << "helper did not start: " << helper_path();
        return run;
    }
    const auto give_up = steady_clock::now() + seconds(60);
    auto held_arrived = [&] {
        if (!kill.held_server) return false;
        for (const auto& r : kill.held_server->requests())
            if (r["method"] == "PUT" && r["target"].get<std::string>().starts_with(*kill.held)) return true;
        return false;
    };
    for (;;) {
        auto deadline = std::min(give_up, kill.at.value_or(give_up));
        if (kill.held_server) deadline = std::min(deadline, steady_clock::now() + milliseconds(10));
        auto line = helper.next_line(deadline);
        if (line) {
            run.lines.push_back(*line);
            if (line->starts_with("fail ")) ADD_FAILURE() << "helper: " << *line;
            if (*line == "done") {
                run.done = true;
                break;
            }
            if (kill.after_lines && run.lines.size() >= *kill.after_lines) break;
            continue;
        }
        if (held_arrived()) {
            // Somewhere in the stall.
            std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(0, 30)(rng)));
            break;
        }
        if (steady_clock::now() >= give_up) {
            ADD_FAILURE() << "helper neither finished nor came to its kill point";
            break;
        }
        if (kill.at && steady_clock::now() >= *kill.at) break;
    }
    if (run.done) {
        while (helper.next_line(steady_clock::now() + seconds(10))) {
        }
    } else {
        EXPECT_TRUE(helper.kill_and_wait()) << "helper ended before it was killed";
    }
    return run;
}

bool has_line(const HelperRun& run, const std::string& line) {
    return std::find(run.lines.begin(), run.lines.end(), line) != run.lines.end();
}

Keys minus(const Keys& a, const Keys& b) {
    Keys out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

// What every round compares with: a scan left alone.
struct Reference {
    Keys all;
    std::size_t lines = 0;
    std::chrono::milliseconds time{};
    std::filesystem::path bin;
};

// One scan killed (round % 3: while storage stalls, right after a random
// step near its end, at a random moment), then checked, then scanned again to the end.
void crash_round(int round, std::uint64_t seed, const Reference& reference, std::atomic<int>& with_rows) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::mt19937_64 rng(seed);
    TempDir dir;
    const auto db = dir / "data.db";
    std::optional<std::string> held;
    KillPoint kill;
    std::unique_ptr<rig::Server> server;
    switch (round % 3) {
        case 0:
            held = kHeldTargets[std::uniform_int_distribution<std::size_t>(0, kHeldTargets.size() - 1)(rng)];
            server = storage_server(held);
            kill.held_server = server.get();
            kill.held = held;
            break;
        case 1:
            server = storage_server(std::nullopt);
            // Late: the manifest, the rows, the merges.
            kill.after_lines = std::uniform_int_distribution<std::size_t>(reference.lines - 8, reference.lines - 1)(rng);
            break;
        default:
            server = storage_server(std::nullopt);
            kill.at = std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(0, reference.time.count())(rng));
            break;
    }
    const HelperRun killed = run_helper(db, *server, reference.bin, kill, rng);
    if (held) { EXPECT_FALSE(killed.done) << "storage held " << *held; }
    if (killed.done) return;  // it was quicker than the kill

    ASSERT_THAT(agent::db::open_database(dbtest::options_for(db)), IsOk());
    EXPECT_EQ(dbtest::Raw(db).one("PRAGMA integrity_check"), "ok");
    const Keys rows = row_keys(db);
    with_rows += rows.empty() ? 0 : 1;
    const Delivery first = delivery_of(*server, held);
    Keys acknowledged = first.acknowledged_keys();
    // A memory finding is known only once its image is there too.
    std::erase_if(acknowledged, [&](const std::string& k) {
        return k.starts_with("memscan ") && !first.images.contains(k.substr(8));
    });
    EXPECT_THAT(minus(rows, acknowledged), ::testing::IsEmpty()) << "rows of items the server did not acknowledge";

    auto again = storage_server(std::nullopt);
    const HelperRun second = run_helper(db, *again, reference.bin, {}, rng);
    ASSERT_TRUE(second.done);
    EXPECT_TRUE(has_line(second, "signal InspectionSignal(Finished)"));
    EXPECT_EQ(delivery_of(*again, std::nullopt).sent(), minus(reference.all, rows));
    EXPECT_EQ(row_keys(db), reference.all);
}

}  // namespace

TEST(ScanCrash, AKilledScanRecordsOnlyWhatTheServerAcknowledgedAndTheNextScanSendsTheRest) {
    const std::uint64_t seed = crash_seed();
    std::cout << "scan crash test seed " << seed << " (set ZORV_CRASH_SEED to repeat)" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);

    TempDir host;
    support::testing::write_script(host / "bin", "hostname", "echo web01.example.org");

    // A scan left alone: every item, and how long a scan takes.
    Keys all;
    std::size_t full_lines = 0;
    std::chrono::milliseconds full_time{};
    {
        TempDir dir;
        auto server = storage_server(std::nullopt);
        const auto start = std::chrono::steady_clock::now();
        const HelperRun run = run_helper(dir / "data.db", *server, host / "bin", {}, rng);
        full_time = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        ASSERT_TRUE(run.done);
        ASSERT_TRUE(has_line(run, "signal InspectionSignal(Finished)"));
        all = delivery_of(*server, std::nullopt).sent();
        EXPECT_EQ(row_keys(dir / "data.db"), all);
        full_lines = run.lines.size();
    }
    ASSERT_GT(all.size(), 20u);
    ASSERT_GT(full_lines, 8u);
    for (const char* kind : {"process ", "module ", "driver ", "autostart ", "artifact ", "connection ", "account ",
                             "memscan "}) {
        EXPECT_TRUE(std::ranges::any_of(all, [&](const std::string& k) { return k.starts_with(kind); })) << kind;
    }

    // A scan takes about a second against the rig: the rounds run side by side.
#ifdef ZORV_SANITIZE
    constexpr int kRounds = 3;
#else
    constexpr int kRounds = 5;
#endif
    std::atomic<int> with_rows = 0;
    std::vector<std::thread> rounds;
    for (int round = 0; round < kRounds; ++round) {
        rounds.emplace_back([&, round, round_seed = rng()] {
            crash_round(round, round_seed, {all, full_lines, full_time, host / "bin"}, with_rows);
        });
    }
    for (auto& r : rounds) r.join();
    std::cout << "scan crash test: " << kRounds << " rounds, " << with_rows << " killed after rows were written"
              << std::endl;
}

}  // namespace scan_crash_test
