// The built agent's `survey` on the real host: children of known shape are
// started, one survey runs in the namespace rig against the real /proc, /usr,
// PATH and dpkg, and its archive is checked against the standard tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "compressor/compressor.hpp"
#include "support/command.hpp"
#include "support/testing/agent_under_test.hpp"
#include "support/testing/tar_members.hpp"
#include "support/testing/test_support.hpp"
#include "tests/rig/agent_run.hpp"
#include "tests/rig/namespace.hpp"
#include "tests/rig/survey_parts.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::testing::Child;
using support::testing::ChildOptions;
using support::testing::slurp;
using rig::injected_image;
using rig::LoopbackPair;
using rig::part_name;

constexpr const char* kHostPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr std::size_t kPartLimit = 1048576;

// Runs a tool of the host; its standard output (empty when it could not start).
support::CommandOutput host_tool(const std::vector<std::string>& argv) {
    auto out = support::run_command(argv);
    if (!out) {
        ADD_FAILURE() << argv[0] << ": " << out.error().display();
        return {};
    }
    return std::move(*out);
}

// pid -> ppid of the user-space processes `ps` shows: kernel threads (the
// children of kthreadd) and processes whose executable link even root cannot
// read (as a sandbox's init may be) are left out.
std::map<long, long> ps_parents() {
    std::map<long, long> parents;
    const auto out = host_tool({"ps", "-eo", "pid=,ppid="});
    std::istringstream lines(out.out);
    long pid = 0, ppid = 0;
    while (lines >> pid >> ppid) {
        std::error_code ec;
        if (pid != 2 && ppid != 2 && !fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).empty())
            parents[pid] = ppid;
    }
    return parents;
}

// "digest  path" lines of md5sum and its siblings over `paths`, by path.
// Names the tool escapes (a backslash in front) are left out.
std::map<std::string, std::string> tool_digests(const std::string& tool, const std::vector<std::string>& paths) {
    std::map<std::string, std::string> digests;
    if (paths.empty()) return digests;
    std::vector<std::string> argv = {tool, "--"};
    argv.insert(argv.end(), paths.begin(), paths.end());
    const auto out = host_tool(argv);
    std::istringstream lines(out.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("\\")) continue;
        const auto at = line.find("  ");
        if (at != std::string::npos) digests[line.substr(at + 2)] = line.substr(0, at);
    }
    return digests;
}

// The other spelling of a path on a merged-/usr host.
std::string other_spelling(const std::string& path) {
    for (const char* top : {"/bin/", "/sbin/", "/lib/", "/lib64/", "/lib32/", "/libx32/"}) {
        if (path.starts_with(top)) return "/usr" + path;
        if (path.starts_with(std::string("/usr") + top)) return path.substr(4);
    }
    return path;
}

// The owners `dpkg -S` prints for each of `paths` ("pkg1, pkg2: /path").
std::map<std::string, std::set<std::string>> dpkg_owners(const std::vector<std::string>& paths) {
    std::map<std::string, std::set<std::string>> owners;
    if (paths.empty()) return owners;
    std::vector<std::string> argv = {"dpkg", "-S", "--"};
    argv.insert(argv.end(), paths.begin(), paths.end());
    const auto out = support::run_command(argv);
    if (!out) return owners;
    std::istringstream lines(out->out);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(": /");
        if (at == std::string::npos) continue;
        std::string names = line.substr(0, at);
        const std::string path = line.substr(at + 2);
        for (std::size_t start = 0; start <= names.size();) {
            auto end = names.find(", ", start);
            if (end == std::string::npos) end = names.size();
            owners[path].insert(names.substr(start, end - start));
            start = end + 2;
        }
    }
    return owners;
}

// The MD5 the package's md5sums list (`package` as dpkg prints it) gives for `path` (absent: not listed).
std::optional<std::string> listed_md5(const std::string& package, const std::string& path) {
    {
        std::ifstream in(fs::path("/var/lib/dpkg/info") / (package + ".md5sums"));
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("  ");
            if (at == std::string::npos) continue;
            const std::string listed = "/" + line.substr(at + 2);
            if (listed == path || listed == other_spelling(path)) return line.substr(0, at);
        }
    }
    return std::nullopt;
}

// One `agent.exe --debug survey` of the real host in the namespace rig (a
// fresh identity folder, a fixed host name, /etc/hosts for name lookups),
// from `work`, with TMPDIR `tmp` and the host's PATH.
struct HostRun {
    bool skipped = false;
    std::string why;  // the namespace's failure, if any
    int status = -1;
    bool timed_out = false;
    std::string out, err;
};
HostRun survey_host(const rig::AgentFolder& folder, const fs::path& work, const fs::path& tmp) {
    rig::NamespaceSetup setup;
    setup.fresh_dirs = {"/var/lib/quelnor"};
    setup.host_name = rig::AGENT_HOST_NAME;
    setup.files["/etc/hosts"] = std::string("127.0.0.1 localhost\n::1 localhost\n127.0.1.1 ") + rig::AGENT_HOST_NAME + "\n";
    rig::AgentRun run{.args = {"--debug", "survey"}, .env = {"TMPDIR=" + tmp.native()}};
    run.cwd = work;
    run.timeout = std::chrono::seconds(300);
    const fs::path io = folder.scratch() / "io";
    const auto ns = rig::in_namespace(setup, folder.scratch(), [&] {
        const auto r = rig::run_agent(folder, kHostPath, run, io);
        return std::pair{0, json{{"status", r.status}, {"timed_out", r.timed_out}}.dump()};
    });
    HostRun result;
    if (ns.skipped) return {.skipped = true, .why = ns.text};
    const json report = json::parse(ns.text, nullptr, false);
    if (ns.status != 0 || report.is_discarded()) return {.why = "namespace child: " + ns.text};
    result.status = report["status"];
    result.timed_out = report["timed_out"];
    result.out = slurp(io / "stdout");
    result.err = slurp(io / "stderr");
    return result;
}

TEST(AgentSurveyHost, SurveysTheRealHostAsTheToolsSeeIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "the survey of the real host needs root";
    for (const char* tool : {"ps", "tar", "gzip", "md5sum", "sha1sum", "sha256sum", "dpkg", "perl", "bash", "sleep"})
        if (!support::run_command({"sh", "-c", std::string("command -v ") + tool}))
            GTEST_SKIP() << tool << " is missing (bash scripts/setup.sh installs it)";

    // No flood of injected regions from a test beside this one while it looks for its own.
    support::testing::HostTestLock memory_lock("host-memory", support::testing::HostTestLock::Mode::shared);
    rig::AgentFolder folder{support::testing::agent_exe()};
    const fs::path scratch = folder.scratch();
    const fs::path work = scratch / "work", tmp = scratch / "tmp", scripts = scratch / "scripts",
                   blank = scratch / "with blank", extracted = scratch / "members";
    for (auto& d : {work, tmp, scripts, blank, extracted}) fs::create_directories(d);
    {
        // Each waits on its standard input, a pipe from this test.
        std::ofstream(scripts / "x.sh") << "read -r line\n";
        std::ofstream(blank / "y z.sh") << "read -r line\n";
    }
    const std::string x_sh = (scripts / "x.sh").native(), y_sh = (blank / "y z.sh").native();

    // The children, and this process's loopback pair.
    Child sleeper("/bin/sleep", {"sleep", "300"});
    Child perl("/usr/bin/perl", {"perl", "-e", "sleep 30"});
    Child relative("/bin/sh", {"sh", "-c", "cd '" + scripts.native() + "' && exec bash x.sh"}, ChildOptions{{}, true});
    Child spaced("/bin/bash", {"bash", y_sh}, ChildOptions{{}, true});
    Child helper(ZORV_MEMORY_HELPER, {"memory_helper", "65536:rwx:elf"}, ChildOptions{{}, true});
    LoopbackPair pair;
    ASSERT_TRUE(sleeper.started() && perl.started() && relative.started() && spaced.started() && helper.started());
    ASSERT_TRUE(pair.ready()) << "no loopback pair";
    const std::string address =
        helper.next_line(std::chrono::steady_clock::now() + std::chrono::seconds(20)).value_or("error: no line");
    if (!address.starts_with("0x")) GTEST_SKIP() << "the helper could not map its region: " << address;
    // Until the shell has become `bash x.sh` in the scripts' folder.
    const std::string relative_cmdline = "/proc/" + std::to_string(relative.pid()) + "/cmdline";
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < settle && slurp(relative_cmdline) != std::string("bash\0x.sh\0", 10))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(slurp(relative_cmdline), std::string("bash\0x.sh\0", 10));

    const auto before = ps_parents();
    const auto run_start = std::chrono::system_clock::now();

    const auto run = survey_host(folder, work, tmp);
    if (run.skipped) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root): " << run.why;
    ASSERT_EQ(run.why, "");
    const std::string& log = run.out;
    const std::string& err = run.err;
    ASSERT_FALSE(run.timed_out) << err;
    ASSERT_EQ(run.status, 0) << err << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    const auto after = ps_parents();
    EXPECT_EQ(err, "") << "standard error is not a terminal";

    // ---- Structure.
    std::vector<std::string> in_tmp;
    for (auto& e : fs::directory_iterator(tmp)) in_tmp.push_back(e.path().filename());
    EXPECT_THAT(in_tmp, ::testing::IsEmpty()) << "the private database is left in TMPDIR";

    const auto members = support::testing::tar_members(slurp(work / "HostSurvey.tar"));
    ASSERT_GE(members.size(), 2u);
    EXPECT_EQ(members.back().first, "manifest.json.gz");
    // tar's own listing: no mode bits, owner 0/0 and the epoch for every member.
    const auto listing = host_tool({"env", "TZ=UTC", "tar", "-tvf", (work / "HostSurvey.tar").native()}).out;
    std::istringstream listed_lines(listing);
    std::size_t listed_members = 0;
    for (std::string line; std::getline(listed_lines, line); ++listed_members) {
        EXPECT_TRUE(line.starts_with("---------- 0/0 ")) << line;
        EXPECT_NE(line.find(" 1970-01-01 00:00 "), std::string::npos) << line;
    }
    EXPECT_EQ(listed_members, members.size()) << listing;
    const auto& kind_order = rig::PART_KIND_ORDER;
    std::vector<std::string> gz_files, listed;
    std::map<std::string, std::vector<std::vector<std::string>>> parts;  // kind -> its parts' lines
    std::map<std::string, std::string> images;                           // member -> bytes
    std::map<std::string, std::vector<json>> lines;                      // kind -> every line
    std::size_t last_kind = 0;
    bool images_begun = false;
    for (std::size_t i = 0; i + 1 < members.size(); ++i) {
        const auto& [name, bytes] = members[i];
        SCOPED_TRACE(name);
        if (name.starts_with("memscans/") && name.ends_with(".mem")) {
            images_begun = true;
            images[name] = bytes;
            continue;
        }
        const auto part = part_name(name);
        ASSERT_TRUE(part) << "unexpected member";
        EXPECT_FALSE(images_begun) << "a part after the memory images";
        const auto kind = std::find(kind_order.begin(), kind_order.end(), part->kind) - kind_order.begin();
        ASSERT_LT(static_cast<std::size_t>(kind), kind_order.size()) << "unknown kind";
        EXPECT_GE(static_cast<std::size_t>(kind), last_kind) << "kinds out of order";
        last_kind = static_cast<std::size_t>(kind);
        EXPECT_EQ(part->number, parts[part->kind].size()) << "part numbers not consecutive from 0";
        if (!name.starts_with("filerep") && !name.starts_with("script")) listed.push_back(name);
        const fs::path file = extracted / name;
        std::ofstream(file, std::ios::binary) << bytes;
        gz_files.push_back(file.native());
        const auto text = host_tool({"gzip", "-dc", "--", file.native()}).out;
        ASSERT_TRUE(!text.empty() && text.back() == '\n') << "a part is empty or does not end its last line";
        auto& part_lines = parts[part->kind].emplace_back();
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            part_lines.push_back(line);
            json value = json::parse(line, nullptr, false);
            EXPECT_FALSE(value.is_discarded()) << "not JSON: " << line.substr(0, 200);
            lines[part->kind].push_back(std::move(value));
        }
    }
    std::vector<std::string> gzip_t = {"gzip", "-t", "--"};
    gzip_t.insert(gzip_t.end(), gz_files.begin(), gz_files.end());
    {
        const fs::path manifest_file = extracted / "manifest.json.gz";
        std::ofstream(manifest_file, std::ios::binary) << members.back().second;
        gzip_t.push_back(manifest_file.native());
    }
    EXPECT_EQ(host_tool(gzip_t).exit_code(), 0) << "gzip -t failed";
    for (const auto& [kind, kind_parts] : parts) {
        for (std::size_t p = 0; p < kind_parts.size(); ++p) {
            SCOPED_TRACE(kind + "-" + std::to_string(p));
            std::size_t total = 0;
            for (std::size_t l = 0; l + 1 < kind_parts[p].size(); ++l) total += kind_parts[p][l].size();
            EXPECT_LE(total, kPartLimit) << "the part went on past the limit";
            if (p + 1 < kind_parts.size()) {
                EXPECT_GT(total + kind_parts[p].back().size(), kPartLimit) << "the part closed below the limit";
            }
        }
    }
    const auto manifest_text = host_tool({"gzip", "-dc", "--", (extracted / "manifest.json.gz").native()}).out;
    const auto manifest = nlohmann::ordered_json::parse(manifest_text, nullptr, false);
    ASSERT_FALSE(manifest.is_discarded()) << manifest_text.substr(0, 400);
    std::vector<std::string> keys;
    for (auto& [k, v] : manifest.items()) keys.push_back(k);
    EXPECT_THAT(keys, ::testing::ElementsAre("surveyInfo", "hostInfo", "files"));
    EXPECT_EQ(manifest.value("files", std::vector<std::string>{}), listed);

    // ---- Findings.
    std::map<long, long> surveyed;  // pid -> ppid of the process lines
    for (auto& p : lines["process"]) surveyed[p.value("pid", -1L)] = p.value("ppid", -1L);
    for (const auto& [pid, ppid] : before) {
        const auto later = after.find(pid);
        if (later == after.end() || later->second != ppid) continue;
        const auto found = surveyed.find(pid);
        if (found == surveyed.end()) {
            ADD_FAILURE() << "pid " << pid << " (ppid " << ppid << ") is missing";
        } else {
            EXPECT_EQ(found->second, ppid) << "pid " << pid;
        }
    }

    // Every line with a path and digests, from every kind.
    struct Hashed {
        std::string kind, path, md5, sha1, sha256;
        std::optional<std::string> package;
    };
    std::vector<Hashed> hashed;
    std::size_t failed_reads = 0;
    for (const auto& [kind, values] : lines) {
        for (const auto& v : values) {
            // A script's digests are those of its text, a memory scan's those of its
            // image, and FileRep repeats the other kinds.
            if (kind == "script" || kind == "memscan" || kind == "filerep") continue;
            if (!v.is_object() || !v.contains("path") || !v["path"].is_string()) continue;
            if (v.contains("error") && !v["error"].is_null()) {
                ++failed_reads;  // a read that failed still counts as one
                continue;
            }
            const std::string sha1 = v.value("sha1", std::string());
            if (sha1.empty()) continue;
            Hashed h{kind, v["path"], v.value("md5", std::string()), sha1, v.value("sha256", std::string()), std::nullopt};
            if (v.contains("package") && v["package"].is_object())
                h.package = v["package"].value("packageName", std::string());
            hashed.push_back(std::move(h));
        }
    }
    ASSERT_FALSE(hashed.empty());
    std::set<std::string> unchanged_set, all_paths;
    // Other tests run beside this one, and their programs write files the survey
    // finds (a server's request log named on its command line). A path counts as
    // unchanged only when it looks the same before and after the tools read it
    // and was last written before the run began; every other one is unsettled.
    struct Look {
        dev_t dev;
        ino_t ino;
        off_t size;
        timespec mtime, ctime;
        bool operator==(const Look& o) const {
            return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
                   mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
                   ctime.tv_nsec == o.ctime.tv_nsec;
        }
    };
    auto look = [](const std::string& path) -> std::optional<Look> {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return Look{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    };
    const auto started_at = std::chrono::system_clock::to_time_t(run_start);
    std::map<std::string, Look> first_look;
    for (const auto& h : hashed) {
        all_paths.insert(h.path);
        const auto seen = look(h.path);
        if (seen && seen->ctime.tv_sec < started_at && seen->mtime.tv_sec < started_at) {
            first_look.emplace(h.path, *seen);
            unchanged_set.insert(h.path);
        }
    }
    const std::vector<std::string> candidates(unchanged_set.begin(), unchanged_set.end());
    const auto md5 = tool_digests("md5sum", candidates), sha1 = tool_digests("sha1sum", candidates),
               sha256 = tool_digests("sha256sum", candidates);
    for (const auto& path : candidates)
        if (look(path) != std::optional<Look>(first_look.at(path))) unchanged_set.erase(path);
    std::set<std::pair<dev_t, ino_t>> identities;
    for (const auto& path : unchanged_set) identities.insert({first_look.at(path).dev, first_look.at(path).ino});
    // Each item on an unsettled path may have been one more read of one more version.
    std::size_t unsettled_items = 0;
    for (const auto& h : hashed) unsettled_items += unchanged_set.contains(h.path) ? 0 : 1;
    std::size_t compared = 0;
    for (const auto& h : hashed) {
        if (!unchanged_set.contains(h.path) || !md5.contains(h.path) || !sha1.contains(h.path) ||
            !sha256.contains(h.path))
            continue;
        ++compared;
        EXPECT_EQ(h.md5, md5.at(h.path)) << h.kind << " " << h.path;
        EXPECT_EQ(h.sha1, sha1.at(h.path)) << h.kind << " " << h.path;
        EXPECT_EQ(h.sha256, sha256.at(h.path)) << h.kind << " " << h.path;
    }
    EXPECT_GT(compared, 10u) << "too few files to compare";

    // Packages against dpkg.
    std::vector<std::string> spellings;
    for (auto& p : all_paths) {
        spellings.push_back(p);
        if (other_spelling(p) != p) spellings.push_back(other_spelling(p));
    }
    const auto owners = dpkg_owners(spellings);
    auto owners_of = [&](const std::string& path) {
        std::set<std::string> all;
        for (auto& p : {path, other_spelling(path)})
            if (auto it = owners.find(p); it != owners.end()) all.insert(it->second.begin(), it->second.end());
        return all;
    };
    std::size_t packaged = 0;
    for (const auto& h : hashed) {
        const auto who = owners_of(h.path);
        // dpkg qualifies a multi-arch package with its architecture ("zlib1g:amd64").
        std::set<std::string> names;
        for (auto& owner : who) names.insert(owner.substr(0, owner.find(':')));
        if (h.package) {
            ++packaged;
            EXPECT_TRUE(names.contains(*h.package)) << h.kind << " " << h.path << ": " << *h.package << " is not an owner";
        } else if (!who.empty() && unchanged_set.contains(h.path)) {
            // A package lists no MD5 for a link it owns ("/usr/bin/python3"): nothing to match either.
            bool differs = false;
            for (auto& owner : who)
                if (auto listed_sum = listed_md5(owner, h.path); !listed_sum || *listed_sum != h.md5) differs = true;
            EXPECT_TRUE(differs) << h.kind << " " << h.path << ": owned by dpkg, matching its list, and no package";
        }
    }
    EXPECT_GT(packaged, 0u) << "no item carries a package";

    // The perl script, the scripts named by path, and libc's pids.
    const auto perl_script = std::find_if(lines["script"].begin(), lines["script"].end(), [&](const json& s) {
        return s.value("pid", -1L) == perl.pid();
    });
    ASSERT_NE(perl_script, lines["script"].end()) << "no script item for perl -e";
    EXPECT_EQ(perl_script->value("content", std::string()), "sleep 30");
    EXPECT_EQ(perl_script->value("type", std::string()), "perl");
    const auto script_md5 = tool_digests("md5sum", {x_sh, y_sh});
    for (const auto& script : {x_sh, y_sh}) {
        const auto artifact = std::find_if(lines["artifact"].begin(), lines["artifact"].end(),
                                           [&](const json& a) { return a.value("path", std::string()) == script; });
        ASSERT_NE(artifact, lines["artifact"].end()) << "no artifact for " << script;
        ASSERT_TRUE(script_md5.contains(script)) << "md5sum did not read " << script;
        EXPECT_EQ(artifact->value("md5", std::string()), script_md5.at(script)) << script;
    }
    bool libc_seen = false;
    for (const auto& m : lines["module"]) {
        const std::string name = fs::path(m.value("path", std::string())).filename();
        if (!name.starts_with("libc.so") && !name.starts_with("libc-")) continue;
        const auto pids = m.value("pids", std::vector<long>{});
        if (std::find(pids.begin(), pids.end(), sleeper.pid()) == pids.end()) continue;
        libc_seen = true;
        EXPECT_NE(std::find(pids.begin(), pids.end(), helper.pid()), pids.end()) << "helper not among libc's pids";
    }
    EXPECT_TRUE(libc_seen) << "sleep's pid is in no libc module's pids";

    // The injected region: its line without the bytes, its image by its SHA-256.
    const auto scan = std::find_if(lines["memscan"].begin(), lines["memscan"].end(), [&](const json& s) {
        return s.value("pid", -1L) == helper.pid() && s.value("address", std::string()) == address;
    });
    ASSERT_NE(scan, lines["memscan"].end()) << "no memscan line for the helper's region";
    EXPECT_FALSE(scan->contains("bytes"));
    const fs::path image_file = extracted / "image.mem";
    std::ofstream(image_file, std::ios::binary) << injected_image(65536);
    const auto image_sha = tool_digests("sha256sum", {image_file.native()});
    ASSERT_TRUE(image_sha.contains(image_file.native()));
    const std::string image_member = "memscans/" + image_sha.at(image_file.native()) + ".mem";
    ASSERT_TRUE(images.contains(image_member)) << image_member;
    EXPECT_TRUE(images.at(image_member) == injected_image(65536)) << "the image's bytes differ";

    // The loopback pair, both ends, held by this process.
    std::set<std::pair<unsigned, unsigned>> ports;
    for (const auto& c : lines["connection"])
        if (c.value("pid", -1L) == ::getpid()) ports.insert({c.value("localPort", 0u), c.value("remotePort", 0u)});
    EXPECT_TRUE(ports.contains({pair.listen_port, pair.client_port})) << "no line for the accepted end";
    EXPECT_TRUE(ports.contains({pair.client_port, pair.listen_port})) << "no line for the client end";

    // "files read": each distinct file read once.
    const std::string mark = "Hash cache: ";
    const auto at = log.rfind(mark);
    ASSERT_NE(at, std::string::npos) << "no hash cache line";
    const auto files_read = std::stoul(log.substr(at + mark.size()));
    EXPECT_GE(files_read, identities.size()) << "files read against distinct device:inode pairs";
    // Each settled path is read once (two spellings of one file, "/bin/sleep"
    // and "/usr/bin/sleep", are two reads); every other item may be one more.
    EXPECT_LE(files_read, unchanged_set.size() + unsettled_items + failed_reads)
        << "files read against settled paths (" << unsettled_items << " items on unsettled paths, " << failed_reads
        << " failed reads)";
}

// Two helpers with 40 injected regions each: the survey keeps 64 findings,
// says once that it stopped, and ends well.
TEST(AgentSurveyHost, MemoryScansStopAfterSixtyFourFindings) {
    if (::geteuid() != 0) GTEST_SKIP() << "the survey of the real host needs root";
    // Its 80 regions would crowd out the region another real-host survey looks for.
    support::testing::HostTestLock memory_lock("host-memory", support::testing::HostTestLock::Mode::exclusive);
    rig::AgentFolder folder{support::testing::agent_exe()};
    const fs::path work = folder.scratch() / "work", tmp = folder.scratch() / "tmp";
    fs::create_directories(work);
    fs::create_directories(tmp);
    const std::vector<std::string> regions(40, "4096:rwx:elf");
    std::vector<std::string> argv = {"memory_helper"};
    argv.insert(argv.end(), regions.begin(), regions.end());
    Child first(ZORV_MEMORY_HELPER, argv, ChildOptions{{}, true});
    Child second(ZORV_MEMORY_HELPER, argv, ChildOptions{{}, true});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (Child* helper : {&first, &second}) {
        ASSERT_TRUE(helper->started());
        for (std::size_t i = 0; i < regions.size(); ++i) {
            const auto line = helper->next_line(deadline).value_or("error: no line");
            if (!line.starts_with("0x")) GTEST_SKIP() << "the helper could not map its regions: " << line;
        }
    }

    const auto run = survey_host(folder, work, tmp);
    if (run.skipped) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root): " << run.why;
    ASSERT_EQ(run.why, "");
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;

    std::size_t scans = 0;
    for (const auto& [name, bytes] : support::testing::tar_members(slurp(work / "HostSurvey.tar"))) {
        if (!name.starts_with("memscan-")) continue;
        const auto text = compressor::decompress(std::string_view(bytes));
        ASSERT_TRUE(text) << name;
        scans += static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n'));
    }
    EXPECT_EQ(scans, 64u);
    std::vector<std::string> stopped;
    std::istringstream log(run.out);
    for (std::string line; std::getline(log, line);)
        if (line.find("Memory scans stopped after ") != std::string::npos) stopped.push_back(line);
    ASSERT_EQ(stopped.size(), 1u) << run.out.substr(run.out.size() > 4000 ? run.out.size() - 4000 : 0);
    EXPECT_THAT(stopped[0], ::testing::HasSubstr("[WARN]"));
    EXPECT_THAT(stopped[0], ::testing::HasSubstr("] Memory scans stopped after 64 findings and "));
}

}  // namespace
