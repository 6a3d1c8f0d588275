// A full scan's upload against the standard tools moving the same data to the
// same loopback sink (agent_web/bench/put_sink.hpp), plus the saved module
// rows against the sqlite3 command-line tool.
//
//   Upload            (a) `upload_survey_results` from a fresh results stream
//                     over synthetic findings in a real database: every part
//                     gzip'd, GET uploadUrl + PUT + POST uploadCompleted per
//                     part, the image list (POST uploadUrls), the memory
//                     images with Content-MD5, the manifest.
//                     (b) one `gzip -1 -k` over all part files, then one
//                     `curl -sS --http1.1 -H 'Expect:' -T "{...}"` PUTting
//                     the compressed parts and the raw images over one
//                     connection. The parts are written to files by one walk
//                     before the clock starts; a second walk must give the
//                     same bytes. a and b alternate for 5 rounds.
//                     Target: a/b <= 1.10.
//   ModuleRows        `write_saved_rows` of 50,000 module rows (batched
//                     transactions) against sqlite3 running the same INSERTs
//                     in one transaction (its start-up subtracted, as
//                     db_bench does). No target.
//
// The data: processes with long command lines, modules, extension results,
// accounts in user_temp and memory findings in memscan_temp, about 200 MiB
// of JSON lines, plus 8 memory images of 4 MiB. ZORV_BENCH_SMALL=1 makes it
// about 4 MiB and 2 images of 256 KiB (a smoke run). The sink's own CPU time
// is printed beside each side's time: far below it, the sink limits neither.
// After the medians come the gzip step's share of (b) and, measured once on
// one thread, the stream's walk (per kind) and the compression of its parts:
// the walk runs on one thread at a time, so (a) never takes less than it.
// Files live under $TMPDIR (else /tmp).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/api/api_client.hpp"
#include "agent/bench/bench_util.hpp"
#include "agent/db/database.hpp"
#include "agent/flow/agent_flow.hpp"
#include "agent/jobs/upload.hpp"
#include "agent/survey/save_to_db.hpp"
#include "agent/tests/api_test_util.hpp"
#include "agent_types/db/client.hpp"
#include "agent_types/survey/results.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "agent_web/bench/put_sink.hpp"
#include "compressor/compressor.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/base64.hpp"
#include "support/command.hpp"
#include "support/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace client = agent_types::db::client;
namespace results = agent_types::survey::results;
namespace survey = agent_types::survey;
using agent_types::db::Statement;
using agent_types::db::StoreResult;
using bench_util::Clock;
using bench_util::die;
using bench_util::median;
using bench_util::seconds_since;
using bench_util::small_run;
using bench_util::write_file;

// Warnings and errors of the code under test go to stderr, so a failed part
// is seen; nothing else is written.
class WarningsToStderr : public support::log::Sink {
public:
    // More severe levels compare lower here, so `<=` lets warnings and errors through and drops
    // the rest. The main function sets the same limit globally.
    bool enabled(support::log::Level level, std::string_view) const override {
        return level <= support::log::Level::Warn;
    }
    // The target and the message are printed with explicit lengths, so neither has to end in a
    // zero byte.
    void write(const support::log::Record& record) override {
        std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(record.target.size()), record.target.data(),
                     static_cast<int>(record.message.size()), record.message.data());
    }
};

// How much data each kind gets.
struct Sizes {
    // The order of the fields matters, because `sizes()` fills this aggregate by position. A field
    // added or moved here has to be added or moved in both of its lists.
    std::size_t processes;
    std::size_t command_line;  // bytes of each process's command line
    std::size_t modules;
    std::size_t extensions;
    std::size_t extension_lines;  // output entries of each result
    std::size_t accounts;
    std::size_t memscans;  // findings (each with its image)
    std::size_t image_bytes;
    std::size_t module_rows;  // the row-writing case
};

// Data making, the row case and the summary each call this afresh, so the answer must stay the
// same for the whole run. In the full run 2,400 processes with 24,000 bytes of command line give
// about 57.6 MB from that field alone; the small run has 40 of them, under 1 MB.
Sizes sizes() {
    if (small_run()) return {40, 24000, 1500, 2, 2000, 100, 2, 256u << 10, 2000};
    return {2400, 24000, 80000, 60, 6500, 5000, 8, 4u << 20, 50000};
}

// A fixed pseudo-random sequence (xorshift), so every run makes the same data.
class Noise {
public:
    // Xorshift maps a zero state to zero for good, so the added constant keeps a seed of 0 from
    // starting there. The multiplier is odd, so different seeds give different starting states.
    explicit Noise(std::uint64_t seed) : x_(seed * 0x9e3779b97f4a7c15ull + 0x632be59bd9b4e019ull) {}
    // Each call advances the one shared state. An extra draw anywhere therefore changes every
    // value drawn after it from the same generator.
    std::uint64_t next() {
        x_ ^= x_ << 13;
        x_ ^= x_ >> 7;
        x_ ^= x_ << 17;
        return x_;
    }
    // One draw gives 16 digits, lowest four bits first, and the unused digits of the last draw are
    // thrown away. A 40-digit string thus costs three draws: 16, 16, then 8 of the third.
    std::string hex(std::size_t n) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        out.reserve(n);
        while (out.size() < n) {
            std::uint64_t v = next();
            for (int i = 0; i < 16 && out.size() < n; ++i, v >>= 4) out += digits[v & 15];
        }
        return out;
    }
    // One draw per word, reduced to an index by the table's length, so the table can grow without
    // another change here, though the data made would then differ.
    std::string word() {
        static constexpr const char* words[] = {"core",   "net",    "util", "crypto", "http",  "json",  "log",
                                                "common", "client", "io",   "store",  "auth",  "proto", "cache",
                                                "metrics", "sched", "text", "event",  "queue", "codec"};
        return words[next() % std::size(words)];
    }

private:
    std::uint64_t x_;
};

// Nothing is hashed here: the strings only have the lengths of real digests, 32, 40 and 64 hex
// digits. The block size in front of the ssdeep text runs from 96 to 12,288, the size from 4,096
// to 50,004,095 bytes and the entropy from 5.0 to 7.999.
survey::FileHashes hashes_of(Noise& noise) {
    survey::FileHashes h;
    h.md5 = noise.hex(32);
    h.sha1 = noise.hex(40);
    h.sha256 = noise.hex(64);
    h.ssdeep = std::to_string(96 << (noise.next() % 8)) + ":" + noise.hex(48) + ":" + noise.hex(24);
    h.size = 4096 + noise.next() % 50000000;
    h.entropy = 5.0 + static_cast<double>(noise.next() % 3000) / 1000.0;
    return h;
}

// A JVM-style process: a class path of many jars and a few dozen options.
survey::process::SurveyProcess process_item(std::size_t i, std::size_t command_line, Noise& noise) {
    // The record is filled first and `compute_ids` called last, so that the ids are worked out on
    // the finished record. A field set after that call could leave them out of step with it.
    auto p = survey::process::SurveyProcess::create();
    const std::string app = "svc-" + noise.word() + "-" + std::to_string(i % 211);
    p.process.path = "/usr/lib/jvm/java-17-openjdk-amd64/bin/java";
    p.process.pid = static_cast<std::uint32_t>(3000 + i);
    p.process.ppid = 1;
    std::string cmd = "/usr/lib/jvm/java-17-openjdk-amd64/bin/java -Xms512m -Xmx4g -Dapp.name=" + app + " -cp ";
    // The wanted length is a minimum: the loop stops at the first entry that reaches it, so the
    // text can run over by one entry, and the main class is added after that.
    while (cmd.size() < command_line) {
        cmd += "/opt/" + app + "/lib/" + noise.word() + "-" + noise.word() + "-" + std::to_string(noise.next() % 40) +
               "." + std::to_string(noise.next() % 20) + "." + std::to_string(noise.next() % 9) + "-" +
               noise.hex(8) + ".jar:";
        // About one jar in sixteen is followed by an option and a new `-cp`, so the jars after it
        // carry on as a further class path.
        if (noise.next() % 16 == 0) cmd += " -D" + noise.word() + "." + noise.word() + "=" + noise.hex(12) + " -cp ";
    }
    p.process.commandLine = cmd + " com.example." + noise.word() + ".Main";
    // The owner and the uid use the same remainder, so they always agree: process 40 belongs to
    // `svc3` with uid 2003.
    p.process.owner = "svc" + std::to_string(i % 37);
    p.process.uid = std::to_string(2000 + i % 37);
    p.process.started = support::UtcTime::from_unix(1765000000 + static_cast<std::int64_t>(i) * 7, 250000000);
    p.process.parentPath = "/usr/lib/systemd/systemd";
    p.process.processName = "java";
    p.process.parentProcessName = "systemd";
    p.process.parentCommandLine = "/sbin/init splash";
    p.process.name = "java";
    p.hashes = hashes_of(noise);
    p.times.modified = support::UtcTime::from_unix(1760000000, 0);
    p.package = survey::Package{"openjdk-17-jre-headless", survey::PackageManager::Deb};
    p.signed_ = false;
    p.managed = true;
    p.compute_ids();
    return p;
}

// Pids are taken from 3000 to 4999. The full run makes processes 3000 to 5399, so there each
// module points at processes that exist in the data; the small run has only 3000 to 3039 and most
// modules point elsewhere.
survey::module::SurveyModule module_item(std::size_t i, Noise& noise) {
    survey::module::SurveyModule m;
    const std::string name = "lib" + noise.word() + noise.word() + std::to_string(i % 1000) + ".so." +
                             std::to_string(noise.next() % 12);
    m.entry.path = "/usr/lib/x86_64-linux-gnu/" + name;
    m.entry.pid = static_cast<std::uint32_t>(3000 + i % 2000);
    m.entry.foundOn = support::UtcTime::from_unix(1765100000 + static_cast<std::int64_t>(i), 0);
    m.entry.eventTime = m.entry.foundOn;
    m.entry.name = name;
    m.times.modified = support::UtcTime::from_unix(1750000000 + static_cast<std::int64_t>(noise.next() % 9999999), 0);
    m.hashes = hashes_of(noise);
    // The count, 1 to 4, is drawn once, when the loop starts. The same pid may be drawn twice; its
    // start time is worked out from the pid alone, so the second assignment writes the same value.
    for (std::size_t k = 0, n = 1 + noise.next() % 4; k < n; ++k) {
        const auto pid = static_cast<std::uint32_t>(3000 + noise.next() % 2000);
        m.pids.insert(pid);
        m.start_times[pid] = support::UtcTime::from_unix(1765000000 + pid, 0);
    }
    m.package = survey::Package{"lib" + noise.word() + "1", survey::PackageManager::Deb};
    m.signed_ = false;
    m.managed = true;
    // Comes after the path, hashes and pids are set, for the same reason as in `process_item`.
    survey::module::ModuleKind::compute_ids(m);
    return m;
}

// The hash is taken over the plain script, while the body holds its base64 form, so the two match
// only after decoding.
agent_types::extensions::addition::ExtensionResult extension_item(std::size_t i, std::size_t lines, Noise& noise) {
    agent_types::extensions::addition::ExtensionResult r;
    const std::string script = "for _, f in ipairs(zorv.fs.list('/var/lib/" + noise.word() +
                               "')) do zorv.out(f.path .. ' ' .. f.sha256) end\n";
    r.body = support::base64_encode(script);
    r.hash = multi_hasher::sha256_hex(script);
    r.name = "collect-" + std::to_string(i);
    r.success = true;
    // Runs start a minute apart and last 30 seconds: result 1 starts at 1765200060 and ends at
    // 1765200090.
    r.startedOn = support::UtcTime::from_unix(1765200000 + static_cast<std::int64_t>(i) * 60, 0);
    r.endedOn = support::UtcTime::from_unix(1765200030 + static_cast<std::int64_t>(i) * 60, 0);
    r.eventTime = r.endedOn;
    // This loop makes most of a result's bytes. With 60 results of 6,500 lines the full run has
    // 390,000 output entries, each with a random 64-digit digest that compresses poorly.
    for (std::size_t k = 0; k < lines; ++k) {
        r.output.push_back({support::UtcTime::from_unix(1765200000 + static_cast<std::int64_t>(k), 0),
                            "/var/lib/" + noise.word() + "/" + noise.word() + "/" + noise.hex(10) + ".dat sha256 " +
                                noise.hex(64) + " size " + std::to_string(noise.next() % 1000000)});
    }
    r.executionSummary = std::to_string(lines) + " files listed";
    return r;
}

// The index at the end of the name, after a part of fixed length, keeps names distinct even if two
// accounts draw the same six digits. The uid is distinct for the same reason.
survey::user::UserItem account_item(std::size_t i, Noise& noise) {
    auto u = survey::user::UserItem::create();
    u.name = "u" + noise.hex(6) + std::to_string(i);
    u.uid = std::to_string(100000 + i);
    u.fullName = "Account " + noise.word() + " " + std::to_string(i);
    u.comment = "/home/" + u.name;
    u.scriptPath = "/bin/bash";
    u.compute_ids();
    return u;
}

// The generator is seeded from the index, so an image depends only on its index and size and takes
// no draws from the generator that makes the other data. The ELF literal is written in two pieces
// because `\x7fE` would be read as one longer hex escape.
std::string image_of(std::size_t i, std::size_t size) {
    Noise noise(1000 + i);
    std::string bytes(size, '\0');
    // Fills whole 8-byte words, so up to 7 bytes at the end would stay zero for a size that is not
    // a multiple of 8. Both image sizes in `sizes()` are multiples.
    for (std::size_t k = 0; k + 8 <= size; k += 8) {
        const std::uint64_t v = noise.next();
        std::memcpy(bytes.data() + k, &v, 8);
    }
    // An ELF header in front, as a region the scanner keeps would have.
    bytes.replace(0, 4, "\x7f" "ELF");
    return bytes;
}

// The finding carries its image as base64, but the hashes are taken over the raw bytes.
survey::memscan::SurveyMemScan memscan_item(std::size_t i, const std::string& bytes) {
    auto m = survey::memscan::new_memscan_record();
    m.pid = static_cast<std::uint32_t>(3000 + i);
    m.path = "/usr/lib/jvm/java-17-openjdk-amd64/bin/java";
    m.bytes = support::base64_encode(bytes);
    m.protection = "r-xp";
    // Gives a page-aligned address, since the last three hex digits are zero: finding 3 gets
    // 0x7f100003000.
    m.address = "0x7f" + std::to_string(100000 + i) + "000";
    m.method = survey::MemscanMethod::Unknown;
    m.owner = "svc" + std::to_string(i);
    // Only the length of a SHA-1 is wanted here, so the first 40 digits of a SHA-256 stand in for
    // one.
    m.processSha1 = multi_hasher::sha256_hex(std::to_string(i)).substr(0, 40);
    m.hashes = multi_hasher::hash_reader(std::string_view(bytes));
    m.started = support::UtcTime::from_unix(1765000000 + static_cast<std::int64_t>(i), 0);
    return survey::memscan::fill_process_fields(std::move(m));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The iterators read from the stream's buffer and leave its state flags alone, so after a
    // normal read the stream is still good. A file that could not be opened has its fail bit set
    // without end-of-file, and that is what stops the run here.
    if (!in && !in.eof()) die("cannot read " + path.string());
    return text;
}

// The walk order of the upload: every kind but the images' own parts.
std::vector<survey::SurveyItemKind> upload_kinds() {
    // The images reach the upload by their own queries (see `ours()`), so their kind has to leave
    // the walk. If it stayed, the stream would also yield the `.mem` parts, and the count of
    // uploaded parts would no longer match `parts_`.
    auto kinds = results::default_kind_order();
    std::erase(kinds, survey::SurveyItemKind::MemscanBinary);
    return kinds;
}

// The whole fixture: data, database, part files, sink and client.
class Bench {
public:
    Bench() {
        dir_ = bench_util::temp_dir("zorv-upload-bench");
        fs::create_directories(parts_dir());
        // The programs are looked up before the data is made, so a missing one ends the run at
        // once and not after the long preparation.
        for (const char* tool : {"gzip", "curl"}) {
            auto found = support::find_program(tool, support::default_search_path());
            if (!found) die(std::string(tool) + " is not installed");
            tools_[tool] = *found;
        }
        // The order of these three calls is fixed: the walk needs the filled output and database,
        // and the check compares a new walk with the names and files the first one left.
        make_data();
        write_parts();
        check_second_walk();
        auto api = agent::api::test_util::make_client(agent::api::test_util::config_for(sink_.url("")));
        api_ = std::make_unique<agent::flow::SharedApi>(std::move(api));
    }
    // The database is closed before its directory is deleted. The `error_code` overload is used so
    // that a failed deletion does not throw out of the destructor.
    ~Bench() {
        db_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    const fs::path& dir() const { return dir_; }
    fs::path parts_dir() const { return dir_ / "parts"; }
    // Only `gzip` and `curl` are stored; another name makes `at` throw. Not to be confused with
    // `tools()`, which runs side (b).
    const std::string& tool(const std::string& name) const { return tools_.at(name); }
    const bench_util::SqliteTool& sqlite3() const { return sqlite3_; }
    bench_sink::Sink& sink() { return sink_; }
    std::uint64_t json_bytes() const { return json_bytes_; }
    std::uint64_t image_bytes() const { return image_bytes_; }
    std::size_t part_count() const { return parts_.size(); }
    std::size_t image_count() const { return images_.size(); }

    // (a): one upload from a fresh stream. Seconds, and the bytes stored.
    std::pair<double, std::uint64_t> ours() {
        // The survey info is rewritten by every upload; start each from the same.
        output_.info = info_;
        // The stream and the request are built before the clock starts, so the time covers the
        // upload call alone.
        results::SurveyResults stream(output_, db_->handle());
        if (auto r = stream.set_kinds(upload_kinds()); !r) die("set_kinds: " + r.error().display());
        agent::jobs::UploadRequest request;
        request.parts = agent::jobs::parts_of(stream);
        request.images = agent::jobs::temp_image_queries();
        request.authenticator = "b3f1c2d4-bench";
        request.scan_id = "scan-0001";
        // The request gets the address of `output_`, not a copy, which is why the info has to be
        // put back before each run.
        request.output = &output_;
        request.api = api_.get();
        request.db = db_->handle();
        // Clears what the previous side sent. Without it the check on the number of PUTs below
        // would count both sides together.
        sink_.reset_counts();
        const auto start = Clock::now();
        auto outcome = agent::jobs::upload_survey_results(std::move(request));
        const double elapsed = seconds_since(start);
        if (!outcome.result) die("upload_survey_results: " + outcome.result.error().display());
        const auto& report = outcome.report;
        // A quick but incomplete upload would make (a) look better than it is, so one missing
        // part, image or manifest ends the whole run.
        if (report.files_uploaded != parts_.size() || !report.manifest_sent || !report.undelivered_images.empty() ||
            report.image_addresses_failed) {
            die("upload_survey_results stored " + std::to_string(report.files_uploaded) + " of " +
                std::to_string(parts_.size()) + " parts, manifest " + (report.manifest_sent ? "sent" : "not sent") +
                ", " + std::to_string(report.undelivered_images.size()) + " images undelivered");
        }
        // Every part, every image and the manifest.
        if (sink_.puts() != parts_.size() + images_.size() + 1) {
            die("the sink got " + std::to_string(sink_.puts()) + " PUTs from the upload, expected " +
                std::to_string(parts_.size() + images_.size() + 1));
        }
        // These bytes include the manifest, which `tools()` does not send, so the stored totals of
        // the two sides are not expected to be equal.
        return {elapsed, sink_.put_bytes()};
    }

    // Seconds of the gzip step of each (b).
    const std::vector<double>& gzip_seconds() const { return gzip_seconds_; }

    // Where the time of (a) can go, each measured once on one thread: a walk
    // of the stream alone, and compressing its parts at level 1.
    void profile() {
        // Starts from the same info as `ours()`, so the walk measured here sees the same input as
        // an uploaded one.
        output_.info = info_;
        results::SurveyResults stream(output_, db_->handle());
        if (auto r = stream.set_kinds(upload_kinds()); !r) die("set_kinds: " + r.error().display());
        std::vector<std::string> parts;
        auto start = Clock::now();
        // Marks the end of the previous part. The time from one mark to the next is charged to the
        // kind of the part that has just arrived.
        auto mark = start;
        while (auto part = stream.next_part()) {
            const auto now = Clock::now();
            // The kind is the part's name up to its last hyphen, so `x-3` counts for `x`. The sums
            // are added to, so a second call of `profile()` would double them, while the two
            // totals are simply overwritten. The final call of `next_part`, which gives nothing,
            // is in the total but in no kind.
            walk_by_kind_[part->name.substr(0, part->name.rfind('-'))] += std::chrono::duration<double>(now - mark).count();
            mark = now;
            parts.push_back(std::move(part->bytes));
        }
        walk_seconds_ = seconds_since(start);
        start = Clock::now();
        for (const auto& part : parts) {
            // The compressed bytes are dropped at once; only the time is wanted. The parts were
            // kept in memory so that no walking is mixed into it.
            if (auto gz = compressor::compress(part, 1); !gz) die("compress: " + gz.error().display());
        }
        compress_seconds_ = seconds_since(start);
    }
    double walk_seconds() const { return walk_seconds_; }
    // The walk's time per kind (the time to produce each part of it).
    const std::map<std::string, double>& walk_by_kind() const { return walk_by_kind_; }
    double compress_seconds() const { return compress_seconds_; }

    // (b): gzip, then curl. Seconds, and the bytes stored.
    std::pair<double, std::uint64_t> tools() {
        // Level 1 is the level `profile()` uses too. `-k` keeps the originals, which the next
        // round needs again.
        std::vector<std::string> gzip = {tool("gzip"), "-1", "-k"};
        std::string uploads = "{";
        for (const auto& name : parts_) {
            const fs::path file = parts_dir() / (name + ".ndjson");
            // The compressed file of the previous round has to go: without `-f`, gzip does not
            // overwrite an existing output file. This happens before the clock starts.
            fs::remove(file.string() + ".gz");
            gzip.push_back(file.string());
            // Builds curl's brace list, which lets one process send all files and reuse its
            // connection. Commas and braces have a meaning in that list, so the paths must not
            // contain them.
            uploads += file.string() + ".gz,";
        }
        for (const auto& name : images_) uploads += (parts_dir() / name).string() + ",";
        // Turns the last comma into the closing brace: `{p/a.gz,p/b.mem,` becomes
        // `{p/a.gz,p/b.mem}`. This needs at least one name in the list.
        uploads.back() = '}';
        // The URL ends in a slash, so curl appends each file's own name to it. The empty `Expect:`
        // removes that header, so no upload waits for a `100 Continue` answer.
        const std::vector<std::string> curl = {tool("curl"), "-sS", "--http1.1", "-H", "Expect:", "-T", uploads,
                                               sink_.url("/storage/")};
        sink_.reset_counts();
        const auto start = Clock::now();
        auto zipped = support::run_command(gzip);
        if (!zipped || zipped->exit_code() != 0) die("gzip failed: " + (zipped ? zipped->err : zipped.error().display()));
        // Taken from the same clock that keeps running for curl, so the gzip share is contained in
        // the time returned below. Each round adds one entry.
        gzip_seconds_.push_back(seconds_since(start));
        auto sent = support::run_command(curl);
        if (!sent || sent->exit_code() != 0) die("curl failed: " + (sent ? sent->err : sent.error().display()));
        const double elapsed = seconds_since(start);
        // One PUT less than in `ours()`, because the tools send no manifest.
        if (sink_.puts() != parts_.size() + images_.size()) {
            die("the sink got " + std::to_string(sink_.puts()) + " PUTs from curl, expected " +
                std::to_string(parts_.size() + images_.size()));
        }
        return {elapsed, sink_.put_bytes()};
    }

private:
    void make_data() {
        const Sizes n = sizes();
        // One generator runs through all the items below, so their order is part of the data:
        // moving a loop or changing a count alters everything made after it.
        Noise noise(7);
        output_ = results::SurveyOutput::create();
        output_.info.surveyVersion = "2.2.1";
        for (std::size_t i = 0; i < n.processes; ++i) output_.processes.push_back(process_item(i, n.command_line, noise));
        for (std::size_t i = 0; i < n.modules; ++i) output_.modules.push_back(module_item(i, noise));
        for (std::size_t i = 0; i < n.extensions; ++i) {
            output_.extension_results.push_back(extension_item(i, n.extension_lines, noise));
        }
        // Copied before any stream or upload touches the output; `ours()` and `profile()` go back
        // to this copy.
        info_ = output_.info;

        db_ = std::make_unique<agent::db::Database>(bench_util::open_store(dir_ / "data.db"));
        const auto handle = db_->handle();
        // The temporary tables have to exist before rows are streamed into them. Accounts and
        // memory findings live only there, while processes, modules and extension results stay in
        // `output_`.
        if (auto r = client::create_temp_tables(handle); !r) die("create_temp_tables: " + r.error().display());
        auto accounts = client::stream_in(handle, survey::user::insert_temp_sql(), [&](Statement& st) -> StoreResult<void> {
            for (std::size_t i = 0; i < n.accounts; ++i) {
                if (auto r = survey::user::insert_temp_user(account_item(i, noise), st); !r) return r;
            }
            return {};
        });
        if (!accounts) die("accounts: " + accounts.error().display());
        auto memscans =
            client::stream_in(handle, survey::memscan::insert_temp_sql(), [&](Statement& st) -> StoreResult<void> {
                for (std::size_t i = 0; i < n.memscans; ++i) {
                    // Each image is built, encoded and inserted on its own, so only one is held in
                    // memory at a time by this loop. A failed insert leaves the callback with its
                    // error, which ends the run below.
                    if (auto r = survey::memscan::insert_temp_memscan(memscan_item(i, image_of(i, n.image_bytes)), st);
                        !r) {
                        return r;
                    }
                }
                return {};
            });
        if (!memscans) die("memory findings: " + memscans.error().display());
    }

    // One walk in the upload's order, images last: every part to a file.
    void write_parts() {
        // No kinds are chosen here, so unlike the walks of `ours()` and `profile()` this one also
        // yields the images.
        results::SurveyResults stream(output_, db_->handle());
        std::map<std::string, std::uint64_t> per_kind;
        while (auto part = stream.next_part()) {
            // The suffix of the name tells an image from a JSON part. Images keep their name as
            // file name, while JSON parts get `.ndjson` added, and `tools()` and the second walk
            // rebuild the paths by the same rule.
            if (part->name.ends_with(".mem")) {
                image_bytes_ += part->bytes.size();
                images_.push_back(part->name);
                write_file(parts_dir() / part->name, part->bytes);
                continue;
            }
            json_bytes_ += part->bytes.size();
            per_kind[part->name.substr(0, part->name.rfind('-'))] += part->bytes.size();
            parts_.push_back(part->name);
            write_file(parts_dir() / (part->name + ".ndjson"), part->bytes);
        }
        // `next_part` also ends the loop when the walk fails, so the error has to be asked for
        // afterwards; otherwise a short data set would pass for a complete one.
        if (stream.error()) die("the walk failed: " + stream.error()->display());
        std::printf("data: %zu parts, %.1f MiB of JSON lines (", parts_.size(), json_bytes_ / 1048576.0);
        const char* sep = "";
        for (const auto& [kind, bytes] : per_kind) {
            std::printf("%s%s %.1f", sep, kind.c_str(), bytes / 1048576.0);
            sep = ", ";
        }
        std::printf("), %zu images, %.1f MiB\n", images_.size(), image_bytes_ / 1048576.0);
    }

    // The stream is deterministic: a second walk gives the files' bytes.
    void check_second_walk() {
        // Side (b) sends the files of the first walk and side (a) walks anew each time, so the
        // comparison holds only if walks repeat exactly.
        results::SurveyResults stream(output_, db_->handle());
        std::size_t json = 0, images = 0;
        while (auto part = stream.next_part()) {
            const bool image = part->name.ends_with(".mem");
            const auto& names = image ? images_ : parts_;
            // JSON parts and images are counted separately, so each is compared with its place in
            // its own list.
            const std::size_t index = image ? images++ : json++;
            // The range test comes first, so a walk with too many parts stops here and does not
            // read past the list.
            if (index >= names.size() || (image ? names[index] : names[index]) != part->name) {
                die("the second walk gave part " + part->name + " out of place");
            }
            const fs::path file = parts_dir() / (image ? part->name : part->name + ".ndjson");
            if (read_file(file) != part->bytes) die("the second walk gave other bytes for " + part->name);
        }
        // Catches a walk that ended too early, including one that stopped on an error; one that is
        // too long has already been caught in the loop.
        if (json != parts_.size() || images != images_.size()) die("the second walk gave another number of parts");
    }

    fs::path dir_;
    std::map<std::string, std::string> tools_;
    bench_util::SqliteTool sqlite3_;
    results::SurveyOutput output_;
    results::SurveyInfo info_;
    // Held by pointer because it is opened only in `make_data()` and has to be closed before the
    // directory is removed.
    std::unique_ptr<agent::db::Database> db_;
    std::vector<std::string> parts_;   // JSON part names, in walk order
    std::vector<std::string> images_;  // "<sha256>.mem", in walk order
    std::uint64_t json_bytes_ = 0;
    std::vector<double> gzip_seconds_;
    double walk_seconds_ = 0;
    std::map<std::string, double> walk_by_kind_;
    double compress_seconds_ = 0;
    std::uint64_t image_bytes_ = 0;
    bench_sink::Sink sink_;
    // Declared after the sink so that it is destroyed before it: the client goes before the server
    // it talks to.
    std::unique_ptr<agent::flow::SharedApi> api_;
};

// Built on the first call, which takes long because it makes all the data. The main function makes
// that call before the benchmarks, so it falls in no measured time; the directory is removed when
// the program ends normally.
Bench& bench() {
    static Bench b;
    return b;
}

// One entry per round in each list, with equal positions belonging together; `stored` keeps the
// last round only.
struct Side {
    std::vector<double> seconds;
    std::vector<double> sink_cpu;
    std::uint64_t stored = 0;
};
// The state lives outside the benchmark function because each repetition calls that function
// again. The map sorts by name, so the leading `a` and `b` also set the order in the summary.
std::map<std::string, Side>& sides() {
    static std::map<std::string, Side> s;
    return s;
}

void Upload(benchmark::State& state) {
    auto& b = bench();
    // Both references stay valid for the whole function, since inserting into a `std::map` does
    // not move its other entries.
    auto& a_side = sides()["a upload_survey_results"];
    auto& b_side = sides()["b gzip -1 + curl -T"];
    for (auto _ : state) {
        auto run_a = [&] {
            auto [t, stored] = b.ours();
            a_side.seconds.push_back(t);
            a_side.sink_cpu.push_back(b.sink().cpu_seconds());
            a_side.stored = stored;
        };
        auto run_b = [&] {
            auto [t, stored] = b.tools();
            b_side.seconds.push_back(t);
            b_side.sink_cpu.push_back(b.sink().cpu_seconds());
            b_side.stored = stored;
        };
        // Swaps the order from round to round so that neither side always runs second on warm
        // caches. The list is still empty in the first round, so (a) starts rounds 1, 3 and 5 and
        // (b) starts 2 and 4.
        if (a_side.seconds.size() % 2 == 0) {
            run_a();
            run_b();
        } else {
            run_b();
            run_a();
        }
        // The time the library reports is that of (a); the time of (b) shows up only as a counter.
        state.SetIterationTime(a_side.seconds.back());
        state.counters["tools_s"] = b_side.seconds.back();
        state.counters["ratio"] = a_side.seconds.back() / b_side.seconds.back();
        state.counters["sink_cpu_a_s"] = a_side.sink_cpu.back();
        state.counters["sink_cpu_b_s"] = b_side.sink_cpu.back();
    }
    // Counts the uncompressed input, so the rate does not depend on how well either side
    // compresses.
    state.SetBytesProcessed(static_cast<std::int64_t>((b.json_bytes() + b.image_bytes()) * state.iterations()));
}
BENCHMARK(Upload)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- Module rows -----------------------------------------------------------

struct RowTimes {
    std::vector<double> ours;
    std::vector<double> tool;
};
RowTimes& row_times() {
    static RowTimes t;
    return t;
}

void ModuleRows(benchmark::State& state) {
    auto& b = bench();
    const std::size_t n = sizes().module_rows;
    agent::survey::save_to_db::PendingRows rows;
    // A fixed seed of its own, so each repetition writes the same rows whatever the upload data
    // drew.
    Noise noise(11);
    std::string script = "BEGIN;\n";
    for (std::size_t i = 0; i < n; ++i) {
        agent::survey::save_to_db::ModuleRow row;
        row.pid = static_cast<std::int64_t>(3000 + i % 2000);
        row.starttime = support::UtcTime::from_unix(1765000000 + row.pid, 0);
        row.sha256 = noise.hex(64);
        row.path = "/usr/lib/x86_64-linux-gnu/lib" + noise.word() + std::to_string(i % 1000) + ".so";
        // The script and the row list are filled in the same pass from the same row, so both sides
        // store the same pid, start time, digest and path.
        script += "INSERT INTO module(timestamp, pid, starttime, sha256, path)\n                  VALUES (datetime('now'), " +
                  std::to_string(row.pid) + ", " + bench_util::sql_text(agent_types::db::time_parameter_text(row.starttime)) +
                  ", " + bench_util::sql_text(row.sha256) + ", " + bench_util::sql_text(*row.path) + ");\n";
        // Has to stay behind the script line, which still reads the row that is moved away here.
        rows.modules.push_back(std::move(row));
    }
    script += "COMMIT;\n";
    const fs::path base = b.dir() / "rows_base.db", ours = b.dir() / "rows_ours.db", tool = b.dir() / "rows_tool.db";
    const fs::path script_file = b.dir() / "modules.sql";
    bench_util::open_store(base);  // migrated, then closed
    write_file(script_file, script);
    auto& times = row_times();
    for (auto _ : state) {
        // Both sides start each repetition from an empty, migrated database. Without the copy the
        // rows of earlier repetitions would add up and fail the count below.
        for (const auto& p : {ours, tool}) {
            // SQLite takes a journal found beside a database for that database's own and may roll
            // it back, so a leftover one must not meet the new copy.
            fs::remove(p.string() + "-journal");
            fs::copy_file(base, p, fs::copy_options::overwrite_existing);
        }
        // Measured anew each time, on the copy the tool is about to fill and before either side
        // writes.
        const double startup = b.sqlite3().startup(tool, b.dir());
        double ours_s = 0, tool_s = 0;
        auto run_ours = [&] {
            // Opening comes before the clock starts and closing after it has stopped, when `db`
            // leaves the lambda. The file is thus closed again before the rows are counted.
            auto db = bench_util::open_store(ours);
            const auto start = Clock::now();
            agent::survey::save_to_db::write_saved_rows(db.handle(), rows, {});
            ours_s = seconds_since(start);
        };
        auto run_theirs = [&] { tool_s = b.sqlite3().run(tool, script_file) - startup; };
        // Alternates as in `Upload`. The times are added only after both sides have run, so the
        // count is the number of finished repetitions.
        if (times.ours.size() % 2 == 0) {
            run_ours();
            run_theirs();
        } else {
            run_theirs();
            run_ours();
        }
        const auto stored = bench_util::row_count(ours, "module");
        // Together the two comparisons demand that both databases hold exactly `n` rows; a side
        // that skipped some would otherwise seem faster.
        if (stored != static_cast<std::int64_t>(n) || bench_util::row_count(tool, "module") != stored) {
            die("module rows: write_saved_rows stored " + std::to_string(stored) + ", sqlite3 " +
                std::to_string(bench_util::row_count(tool, "module")) + ", expected " + std::to_string(n));
        }
        times.ours.push_back(ours_s);
        times.tool.push_back(tool_s);
        state.SetIterationTime(ours_s);
        state.counters["sqlite3_s"] = tool_s;
        // With the start-up taken off, the tool's time can come out as zero or less in a small
        // run; the ratio is then given as 0.
        state.counters["ratio"] = tool_s > 0 ? ours_s / tool_s : 0;
    }
    state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(ModuleRows)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void summary() {
    auto& b = bench();
    const double input = static_cast<double>(b.json_bytes() + b.image_bytes());
    // A benchmark filter can leave out `Upload`, so the number of rounds is read only if there is
    // a side at all.
    std::printf("\nUpload: median of %zu rounds; input %.1f MB (%zu JSON parts, %zu images); MB = 10^6 bytes\n",
                sides().empty() ? std::size_t{0} : sides().begin()->second.seconds.size(), input / 1e6,
                b.part_count(), b.image_count());
    for (const auto& [name, side] : sides()) {
        const double t = median(side.seconds);
        const double cpu = median(side.sink_cpu);
        std::printf("  %-26s %9.1f ms  %8.1f MB/s of input  stored %12llu bytes  sink CPU %7.1f ms (%.0f MB/s)\n",
                    name.c_str(), t * 1000, t > 0 ? input / t / 1e6 : 0.0,
                    static_cast<unsigned long long>(side.stored), cpu * 1000,
                    cpu > 0 ? static_cast<double>(side.stored) / cpu / 1e6 : 0.0);
    }
    // This is the ratio of the two medians, not the median of the ratios of single rounds. Looking
    // the names up may add empty sides, which is harmless to the table because it has already been
    // printed.
    const double a = median(sides()["a upload_survey_results"].seconds);
    const double t = median(sides()["b gzip -1 + curl -T"].seconds);
    std::printf("  a/b %.3f (target <= 1.10)\n", t > 0 ? a / t : 0.0);
    std::printf("  of which: gzip -1 -k %.1f ms (median); on one thread, once: the walk alone %.1f ms, "
                "compressor::compress level 1 over its parts %.1f ms\n",
                median(b.gzip_seconds()) * 1000, b.walk_seconds() * 1000, b.compress_seconds() * 1000);
    std::printf("  the walk by kind:");
    for (const auto& [kind, seconds] : b.walk_by_kind()) std::printf(" %s %.1f ms", kind.c_str(), seconds * 1000);
    std::printf("\n");
    const auto& rows = row_times();
    const double ours = median(rows.ours), tool = median(rows.tool);
    const std::size_t n = sizes().module_rows;
    // Rounds up, as a last batch that is not full needs a commit too: 2,000 rows in batches of 600
    // would give 4, where plain division gives 3. The number is worked out from the batch size,
    // not observed.
    const std::size_t commits = (n + agent::survey::save_to_db::ROW_BATCH - 1) / agent::survey::save_to_db::ROW_BATCH;
    std::printf("Module rows (%zu): write_saved_rows %.1f ms (%zu commits), sqlite3 one transaction %.1f ms "
                "(start-up subtracted), ratio %.3f (no target; TMPDIR=/dev/shm leaves the commits' flushes out)\n",
                n, ours * 1000, commits, tool * 1000, tool > 0 ? ours / tool : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Put in place before `bench()` is first called, so warnings raised while the data is made are
    // seen as well.
    support::log::replace_sink(std::make_shared<WarningsToStderr>());
    support::log::set_max_level(support::log::Level::Warn);
    bench().profile();  // the data and its check first, before any clock starts
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs after the benchmarks because it reads the times they left in `sides()` and
    // `row_times()`, together with the figures from `profile()`.
    summary();
    return 0;
}
