// The built agent's `survey` sub-command end to end: what it refuses before
// any step, what it leaves behind, and how a signal ends it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e_scene.hpp"

namespace {

using namespace e2e;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A survey scene: the run's working directory and an empty TMPDIR of its own.
struct SurveyScene {
    Scene scene;
    fs::path work = scene.folder.scratch() / "work";
    fs::path tmp = scene.folder.scratch() / "tmp";

    SurveyScene() {
        fs::create_directories(work);
        fs::create_directories(tmp);
    }
    rig::AgentRun run(std::vector<std::string> args) const {
        rig::AgentRun r{.args = std::move(args), .env = {"TMPDIR=" + tmp.native()}};
        r.timeout = std::chrono::seconds(120);
        r.cwd = work;
        return r;
    }
};

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------
// Refused before any step.

struct RefusedStart {
    std::string name;
    std::vector<std::string> args;
    std::function<void(SurveyScene&)> arrange;
    std::string err;  // the whole of standard error
    // What stays in the working directory, in name order.
    std::vector<std::string> work_after;
};

std::vector<RefusedStart> refused_starts() {
    const std::string not_one = ": not a regular file with one link\"\n";
    return {
        {"HostSurvey.tar a link to a sentinel",
         {"--debug", "survey"},
         [](SurveyScene& s) {
             write_file(s.work / "sentinel", "sentinel text");
             fs::create_symlink("sentinel", s.work / "HostSurvey.tar");
         },
         "Error: \"Cannot write survey archive HostSurvey.tar" + not_one,
         {"HostSurvey.tar", "sentinel"}},
        {"HostSurvey.tar a FIFO",
         {"--debug", "survey"},
         [](SurveyScene& s) { ::mkfifo((s.work / "HostSurvey.tar").c_str(), 0644); },
         "Error: \"Cannot write survey archive HostSurvey.tar" + not_one,
         {"HostSurvey.tar"}},
        {"--output-file a directory",
         {"--debug", "survey", "--output-file", "folder"},
         [](SurveyScene& s) { fs::create_directory(s.work / "folder"); },
         "Error: \"Cannot write survey archive folder" + not_one,
         {"folder"}},
        {"--output-file in a missing folder",
         {"--debug", "survey", "--output-file", "missing/out.tar"},
         [](SurveyScene&) {},
         "Error: \"Cannot write survey archive missing/out.tar: No such file or directory (os error 2)\"\n",
         {}},
        {"HostSurvey.tar with a second link",
         {"--debug", "survey"},
         [](SurveyScene& s) {
             write_file(s.work / "HostSurvey.tar", "earlier archive");
             fs::create_hard_link(s.work / "HostSurvey.tar", s.work / "copy.tar");
         },
         "Error: \"Cannot write survey archive HostSurvey.tar" + not_one,
         {"HostSurvey.tar", "copy.tar"}},
        {"TMPDIR a regular file",
         {"--debug", "survey"},
         [](SurveyScene& s) {
             fs::remove(s.tmp);
             write_file(s.tmp, "not a folder");
         },
         "Error: \"Cannot create the survey's private database: Not a directory (os error 20)\"\n",
         {}},
        {"TMPDIR a missing directory",
         {"--debug", "survey"},
         [](SurveyScene& s) { fs::remove(s.tmp); },
         "Error: \"Cannot create the survey's private database: No such file or directory (os error 2)\"\n",
         {}},
    };
}

TEST(AgentSurvey, ABadArchivePathOrTmpdirEndsItBeforeAnyStep) {
    for (const auto& c : refused_starts()) {
        SCOPED_TRACE(c.name);
        SurveyScene s;
        c.arrange(s);
        auto texts_before = [&] {
            std::vector<std::string> texts;
            for (auto& name : entries(s.work))
                if (fs::is_regular_file(fs::symlink_status(s.work / name))) texts.push_back(slurp(s.work / name));
            return texts;
        };
        const auto before = texts_before();
        auto run = s.run(c.args);
        run.timeout = std::chrono::seconds(30);  // a FIFO opened would hang here
        const auto o = start(s.scene, run);
        if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
        EXPECT_FALSE(o->run.timed_out);
        EXPECT_EQ(o->run.status, 1);
        EXPECT_EQ(o->run.err, c.err);
        EXPECT_THAT(s.scene.logs(), Not(HasSubstr("Step 1:"))) << "a step ran";
        EXPECT_EQ(entries(s.work), c.work_after);
        EXPECT_EQ(texts_before(), before) << "a file in the way was changed";
        if (fs::is_directory(s.tmp)) EXPECT_THAT(entries(s.tmp), IsEmpty());
    }
}

// A full tmpfs (no page left) mounted in the namespace before the run.
void mount_full_tmpfs(const fs::path& at) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16k,mode=0755") != 0) return;
    std::ofstream filler(at / "filler", std::ios::binary);
    filler << std::string(64 * 1024, 'f');
}

TEST(AgentSurvey, AFullDiskFailsTheRunWithItsText) {
    struct Case {
        std::string name;
        bool archive_on_full;  // else TMPDIR
        std::string err_has;
    };
    const std::vector<Case> cases = {
        {"TMPDIR on a full disk: no private database, no step", false,
         "Error: \"Cannot create the survey's private database: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SurveyScene s;
        const fs::path full = s.work / "full";
        s.scene.inside.push_back([full] { mount_full_tmpfs(full); });
        auto run = c.archive_on_full ? s.run({"--debug", "survey", "--only-host-info", "--output-file", "full/HostSurvey.tar"})
                                     : s.run({"--debug", "survey", "--only-host-info"});
        if (!c.archive_on_full) run.env = {"TMPDIR=" + full.native()};
        const auto o = start(s.scene, run, [&] {
            // The tmpfs is only seen inside the namespace.
            std::string names;
            for (auto& n : entries(full)) names += n + " ";
            return names;
        });
        if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
        EXPECT_EQ(o->run.status, 1);
        EXPECT_THAT(o->run.err, HasSubstr(c.err_has));
        EXPECT_THAT(entries(s.tmp), IsEmpty());
        if (c.archive_on_full) {
            EXPECT_EQ(o->extra, "HostSurvey.tar filler ") << "the archive begun is kept";
            EXPECT_THAT(s.scene.logs(), HasSubstr("Step 1:"));
        } else {
            EXPECT_EQ(o->extra, "filler ") << "the private directory is left";
            EXPECT_THAT(s.scene.logs(), Not(HasSubstr("Step 1:")));
            EXPECT_THAT(entries(s.work), ElementsAre("full")) << "the archive this run made is left";
        }
    }
}

}  // namespace
