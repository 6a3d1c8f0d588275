// `zorv.fs`: both listings over real fixture trees, their orders against the
// fixture's own readdir order, links and loops, odd entries, path tests, the
// descriptor and memory bounds and the stop.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <stop_token>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "response/dir_walk.hpp"
#include "response/tests/fs_test_support.hpp"

namespace {

using namespace fs_testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using namespace std::string_literals;

// 2021-06-01T12:00:05.250Z
constexpr std::int64_t JUNE_FIRST_NOON = 1'622'548'805;

TEST(FsListing, DirectoryWithOneSubdirectoryAndAFile) {
    DeepTempDir tmp;
    const std::string a = tmp / "a";
    make_dir(a);
    make_dir(a + "/b");
    make_file(a + "/b/c.txt", 12);
    set_mtime(a + "/b/c.txt", JUNE_FIRST_NOON, 250'000'000);
    set_mtime(a + "/b", JUNE_FIRST_NOON);
    auto state = fs_state(a);

    EXPECT_THAT(lines_of(state, "listed(root)"), ElementsAre("$R/b|b|-|d|2021-06-01 12:00:05 UTC"));
    EXPECT_THAT(lines_of(state, "listed(root, {'recurse'})"),
                ElementsAre("$R/b|b|-|d|2021-06-01 12:00:05 UTC",
                            "$R/b/c.txt|c.txt|12|f|2021-06-01 12:00:05.250 UTC"));
    EXPECT_THAT(lines_of(state, "streamed(root, {'recurse'})"),
                ElementsAre("$R/b/c.txt|c.txt|12|f|2021-06-01 12:00:05.250 UTC"));
    EXPECT_THAT(lines_of(state, "streamed(root)"), IsEmpty());
    EXPECT_THAT(lines_of(state, "streamed(root, {'dirs', 'recurse'})"), IsEmpty());
    // A start path with a trailing slash gets no second one.
    EXPECT_THAT(lines_of(state, "listed(root .. '/')"), ElementsAre("$R/b|b|-|d|2021-06-01 12:00:05 UTC"));

    // A loop back to the start: listed once, never entered.
    make_link("..", a + "/b/loop");
    set_mtime(a + "/b", JUNE_FIRST_NOON);
    EXPECT_THAT(lines_of(state, "listed(root, {'recurse'}); table.sort(out)"),
                ElementsAre("$R/b/c.txt|c.txt|12|f|2021-06-01 12:00:05.250 UTC", StartsWith("$R/b/loop|loop|"),
                            "$R/b|b|-|d|2021-06-01 12:00:05 UTC"));
    EXPECT_THAT(lines_of(state, "streamed(root, {'recurse'})"),
                ElementsAre("$R/b/c.txt|c.txt|12|f|2021-06-01 12:00:05.250 UTC"));
}

// A tree of directories and files with no links, three levels deep.
void build_plain_tree(const std::string& root) {
    for (const char* d : {"d1", "d2", "d3", "d1/e1", "d1/e2", "d2/e1", "d1/e1/g", "d1/e1/g/h"}) make_dir(root + "/" + d);
    for (const char* f : {"f1", "f2", "d1/f", "d1/e1/f", "d1/e1/g/f", "d1/e1/g/h/f", "d1/e2/f", "d1/e2/k", "d2/f",
                          "d2/e1/f", "d3/x", "d3/y", "d3/z"}) {
        make_file(root + "/" + f, 3);
    }
}

// Pre-order in readdir order: what `ls` with unlimited recursion must give.
void preorder(const std::string& dir, std::vector<std::string>& out) {
    for (const std::string& name : readdir_names(dir)) {
        const std::string path = dir + "/" + name;
        out.push_back(path);
        if (is_directory(path)) preorder(path, out);
    }
}

// The stream's order: a directory's regular files in readdir order, then its
// subdirectories, last found first.
void stream_order(const std::string& dir, std::vector<std::string>& out) {
    std::vector<std::string> subdirs;
    for (const std::string& name : readdir_names(dir)) {
        const std::string path = dir + "/" + name;
        if (is_directory(path)) {
            subdirs.push_back(path);
        } else {
            out.push_back(path);
        }
    }
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stream_order(*it, out);
}

std::vector<std::string> paths_of(const std::vector<response::fs::LuaFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path);
    return out;
}

TEST(FsListing, EagerWalkIsPreOrderInReaddirOrderWhateverTheDescriptorBound) {
    DeepTempDir tmp;
    build_plain_tree(tmp.path());
    std::vector<std::string> expected;
    preorder(tmp.path(), expected);

    auto state = fs_state(tmp.path());
    std::vector<std::string> listed;
    for (const auto& line : lines_of(state, "listed(root, {'recurse'})")) {
        listed.push_back(tmp.path() + line.substr(2, line.find('|') - 2));
    }
    EXPECT_THAT(listed, ElementsAreArray(expected));

    // At most one open descriptor (and none): deeper levels are read to the
    // end and closed before they are expanded, with the same result.
    const std::vector<response::fs::FsFilter> recurse = {{response::fs::FsFilter::Recurse{}}};
    for (std::size_t bound : {0, 1, 2, 64}) {
        std::vector<response::fs::LuaFile> out;
        response::MemoryCharge charge(state.get(), 0);
        response::fs::WalkContext context(state.get(), out, charge, bound);
        const std::string start = tmp.path();
        response::fs::walk_start_paths(context, std::span(&start, 1), recurse);
        EXPECT_THAT(paths_of(out), ElementsAreArray(expected)) << bound;
        EXPECT_EQ(context.open_directories, 0u);
        std::size_t footprints = 0;
        for (const auto& f : out) footprints += f.footprint();
        EXPECT_EQ(charge.bytes(), footprints) << "the records stay charged, the frames are given back";
    }
}

TEST(FsListing, DepthsAndFiltersApplyPerLevel) {
    DeepTempDir tmp;
    build_plain_tree(tmp.path());
    auto state = fs_state(tmp.path());
    const auto count = [&](const std::string& args) {
        return lines_of(state, "listed(root, " + args + ")").size();
    };
    // 3 dirs + 2 files at the top.
    EXPECT_EQ(count("{}"), 5u);
    EXPECT_EQ(count("{'recurse=0'}"), 5u);
    EXPECT_EQ(count("{'recurse=1'}"), 5u + 3 + 2 + 3);       // d1: f e1 e2; d2: f e1; d3: x y z
    EXPECT_EQ(count("{'recurse=2'}"), 13u + 2 + 2 + 1);      // d1/e1: f g; d1/e2: f k; d2/e1: f
    EXPECT_EQ(count("{'recurse=2', 'recurse=0'}"), count("{'recurse=2'}"));
    EXPECT_EQ(count("{'recurse=0', 'recurse'}"), 5u);
    EXPECT_EQ(count("{'recurse'}"), 21u);
    EXPECT_EQ(count("{'recurse=1kb'}"), 21u);
    // Descent goes on below directories that did not match.
    EXPECT_EQ(count("{'files', 'recurse'}"), 13u);
    EXPECT_EQ(count("{'dirs', 'recurse'}"), 8u);
    EXPECT_EQ(count("{'files', 'recurse=1'}"), 2u + 1 + 1 + 3);
    EXPECT_EQ(count("{'size>2', 'size<4', 'recurse'}"), 13u);
    EXPECT_EQ(count("{'size=3', x = 'dirs', 'recurse'}"), 0u);
}

TEST(FsListing, StreamGivesFilesBeforeSubdirectoriesLastFoundFirst) {
    DeepTempDir tmp;
    build_plain_tree(tmp.path());
    std::vector<std::string> expected;
    stream_order(tmp.path(), expected);
    auto state = fs_state(tmp.path());
    std::vector<std::string> streamed;
    for (const auto& line : lines_of(state, "streamed(root, {'recurse'})")) {
        streamed.push_back(tmp.path() + line.substr(2, line.find('|') - 2));
    }
    EXPECT_THAT(streamed, ElementsAreArray(expected));
    EXPECT_EQ(lines_of(state, "streamed(root, {'recurse=1'})").size(), 2u + 1 + 1 + 3);
    EXPECT_EQ(lines_of(state, "streamed(root, {'recurse', 'size>3'})").size(), 0u);
}

TEST(FsListing, StartPathsOfBothListings) {
    DeepTempDir tmp;
    for (const char* d : {"a", "a/sub", "b", "b/sub"}) make_dir(tmp / d);
    for (const char* f : {"f1", "f2", "a/fa", "a/sub/fs", "b/fb", "b/sub/fbs"}) make_file(tmp / f, 1);
    auto state = fs_state(tmp.path());
    const auto paths = [&](const std::string& code) {
        std::vector<std::string> out;
        for (const auto& line : lines_of(state, code)) out.push_back(line.substr(0, line.find('|')));
        return out;
    };
    struct Case {
        const char* code;
        std::vector<std::string> expected;
        bool any_order = false;  // compared sorted (readdir's order is tested above)
    };
    const std::vector<Case> cases = {
        // A regular start file is listed unfiltered; a start directory never.
        {"listed(root .. '/f1', {'dirs'})", {"$R/f1"}},
        {"listed(root .. '/f1', root .. '/a')", {"$R/a/fa", "$R/a/sub", "$R/f1"}, true},
        {"listed(root .. '/missing')", {}},
        {"listed()", {}},
        {"listed(root .. '/a', root .. '/a')", {"$R/a/fa", "$R/a/fa", "$R/a/sub", "$R/a/sub"}, true},
        // Non-directory start paths come first, the last one first, filtered.
        {"streamed(root .. '/f1', root .. '/f2')", {"$R/f2", "$R/f1"}},
        {"streamed(root .. '/a', root .. '/f1', root .. '/f2')", {"$R/f2", "$R/f1", "$R/a/fa"}},
        {"streamed(root .. '/f1', root .. '/f2', {'size>1'})", {}},
        // Without descent a second start directory is ignored ...
        {"streamed(root .. '/a', root .. '/b')", {"$R/a/fa"}},
        // ... with it, it waits below the first with its depth already lowered.
        {"streamed(root .. '/a', root .. '/b', {'recurse=1'})", {"$R/a/fa", "$R/a/sub/fs", "$R/b/fb"}},
        {"streamed(root .. '/a', root .. '/b', {'recurse'})", {"$R/a/fa", "$R/a/sub/fs", "$R/b/fb", "$R/b/sub/fbs"}},
        {"streamed(root .. '/a', root .. '/a', {'recurse'})", {"$R/a/fa", "$R/a/sub/fs", "$R/a/fa", "$R/a/sub/fs"}},
        {"streamed()", {}},
    };
    for (const auto& c : cases) {
        auto got = paths(c.code);
        if (c.any_order) std::sort(got.begin(), got.end());
        EXPECT_THAT(got, ElementsAreArray(c.expected)) << c.code;
    }
    // The first directory that cannot be opened gives the next one its turn.
    ::chmod((tmp / "a").c_str(), 0);
    if (::geteuid() != 0) {
        EXPECT_THAT(paths("streamed(root .. '/a', root .. '/b')"), ElementsAre("$R/b/fb"));
    }
    ::chmod((tmp / "a").c_str(), 0755);
    // A missing start path streams as an entry without metadata.
    EXPECT_THAT(lines_of(state, "streamed(root .. '/missing')"), ElementsAre("$R/missing|missing|0|f|-"));
}

// The links, odd entries and names of the hostile tree.
void build_hostile_tree(const std::string& root) {
    make_dir(root + "/p");
    make_dir(root + "/r");
    make_dir(root + "/loops");
    make_link(".", root + "/loops/self");
    make_link("..", root + "/loops/up");
    make_link("../r", root + "/p/q");
    make_link("../p", root + "/r/s");
    make_file(root + "/r/file", 5);
    make_link("missing", root + "/dangling");
    make_link("/dev/null", root + "/null");
    check(::mkfifo((root + "/fifo").c_str(), 0644) == 0, "mkfifo");
    make_socket(root + "/sock");
    make_file(root + "/\xff\xfe", 2);
    make_file(root + "/a\nb", 3);
}

TEST(FsListing, LinksAreFollowedButNoDirectoryOnTheDescentPathIsEnteredAgain) {
    DeepTempDir tmp;
    build_hostile_tree(tmp.path());
    auto state = fs_state(tmp.path());
    std::vector<std::string> paths;
    for (const auto& line : lines_of(state, "listed(root, {'recurse'})")) paths.push_back(line.substr(0, line.rfind('|')));
    const std::vector<std::string> expected = {
        "$R/p|p|-|d",       "$R/p/q|q|-|d",     "$R/p/q/s|s|-|d",  "$R/p/q/file|file|5|f",
        "$R/r|r|-|d",       "$R/r/s|s|-|d",     "$R/r/s/q|q|-|d",  "$R/r/file|file|5|f",
        "$R/loops|loops|-|d", "$R/loops/self|self|-|d", "$R/loops/up|up|-|d", "$R/dangling|dangling|0|f",
        "$R/null|null|0|f",    "$R/fifo|fifo|0|f",    "$R/sock|sock|0|f",   "<nil>||2|f",
        "$R/a\nb|a\nb|3|f",
    };
    EXPECT_THAT(paths, UnorderedElementsAreArray(expected));
    // p/q/s leads back to p, which is on the path: listed, not entered (so
    // nothing below it); the same for r/s/q. Pre-order holds for what is entered.
    const auto at = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) - paths.begin(); };
    EXPECT_LT(at("$R/p|p|-|d"), at("$R/p/q|q|-|d"));
    EXPECT_LT(at("$R/p/q|q|-|d"), at("$R/p/q/file|file|5|f"));

    // The stream gives only the regular files, each where its directory is met.
    std::vector<std::string> streamed;
    for (const auto& line : lines_of(state, "streamed(root, {'recurse'})")) streamed.push_back(line.substr(0, line.find('|')));
    EXPECT_THAT(streamed, UnorderedElementsAre("<nil>", "$R/a\nb", "$R/p/q/file", "$R/r/file"));

    // Filters still apply to an entry whose name is not UTF-8.
    EXPECT_THAT(lines_of(state, "listed(root, {'size=2'})"), ElementsAre(StartsWith("<nil>||2|f|")));
}

TEST(FsListing, OddEntriesAreNeverOpened) {
    DeepTempDir tmp;
    build_hostile_tree(tmp.path());
    auto state = fs_state(tmp.path());
    // A FIFO without a writer would block an open: these end at once.
    EXPECT_THAT(lines_of(state, "listed(root .. '/fifo', {'recurse'})"), IsEmpty());
    EXPECT_THAT(lines_of(state, "streamed(root .. '/fifo', {'recurse'})"), ElementsAre(StartsWith("$R/fifo|fifo|0|f|")));
    EXPECT_THAT(lines_of(state, "streamed(root .. '/null', root .. '/sock')"),
                ElementsAre(StartsWith("$R/sock|sock|0|f|"), StartsWith("$R/null|null|0|f|")));
    struct Case {
        const char* path;
        const char* exists_dir_file;
    };
    const Case cases[] = {
        {"/r/file", "true false true"},       {"/r", "true true false"},     {"/loops/self", "true true false"},
        {"/sock", "true false false"},        {"/fifo", "true false false"}, {"/null", "true false false"},
        {"/dangling", "false false false"},  {"/missing", "false false false"},
    };
    for (const auto& c : cases) {
        const std::string code = std::string("local p = root .. '") + c.path +
                                 "'\nout = {tostring(zorv.fs.path_exists(p)) .. ' ' .. tostring(zorv.fs.is_dir(p)) .. ' '"
                                 " .. tostring(zorv.fs.is_file(p))}";
        EXPECT_THAT(lines_of(state, code), ElementsAre(c.exists_dir_file)) << c.path;
    }
}

TEST(FsListing, PathsHoldingNulNameNoFileAndArgumentsAreSortedByType) {
    DeepTempDir tmp;
    make_file(tmp / "f", 4);
    auto state = fs_state(tmp.path());
    EXPECT_THAT(lines_of(state, "out = {tostring(zorv.fs.is_file(root .. '/f')), tostring(zorv.fs.is_file(root .. "
                                "'/f\\0x')), tostring(zorv.fs.path_exists('/\\0')), tostring(zorv.fs.is_dir('/\\0'))}"),
                ElementsAre("true", "false", "false", "false"));
    EXPECT_THAT(lines_of(state, "listed(root .. '/f\\0x')"), IsEmpty());
    EXPECT_THAT(lines_of(state, "listed('/\\0', {'recurse'})"), IsEmpty());
    EXPECT_THAT(lines_of(state, "streamed(root .. '/f\\0x'); local e = zorv.fs.ls_stream(root .. '/f\\0x'):next();"
                                " out[2] = tostring(e:full())"),
                ElementsAre("$R/f\0x|f\0x|0|f|-"s, "nil"));
    // Numbers, booleans, non-UTF-8 strings and later tables are ignored.
    EXPECT_THAT(lines_of(state, "listed(12, true, '\\xff', {'recurse'}, {'dirs'})"), IsEmpty());
    EXPECT_THAT(lines_of(state, "listed(12, root, {'files'}, {'dirs'})"), ElementsAre(StartsWith("$R/f|f|4|f|")));
    EXPECT_THAT(lines_of(state, "streamed(12, root .. '/f', '\\xff')"), ElementsAre(StartsWith("$R/f|f|4|f|")));
    const struct {
        const char* code;
        const char* error;
    } raised[] = {
        {"zorv.fs.is_dir({})", "error converting Lua table to String (expected string or number)"},
        {"zorv.fs.is_file()", "error converting Lua nil to String (expected string or number)"},
        {"zorv.fs.path_exists('\\xff')", "error converting Lua string to &str"},
        {"zorv.fs.ls(root .. '/f')[1].path()", "error converting Lua missing argument to userdata"},
        {"local it = zorv.fs.ls_stream(root); it.next(zorv.fs.ls(root .. '/f')[1])", "userdata is not expected type"},
    };
    for (const auto& r : raised) {
        EXPECT_THAT(lines_of(state, std::string("local ok, e = pcall(function() ") + r.code +
                                        " end) out = {tostring(ok), tostring(e)}"),
                    ElementsAre("false", HasSubstr(r.error)))
            << r.code;
    }
}

TEST(FsListing, LuaFileGetters) {
    DeepTempDir tmp;
    make_dir(tmp / "d");
    make_file(tmp / "d/old", 1);
    set_mtime(tmp / "d/old", -2, 500'000'000);  // 1969-12-31T23:59:58.5Z
    make_file(tmp / "d/exact", 1);
    set_mtime(tmp / "d/exact", JUNE_FIRST_NOON, 123'456'789);
    make_link("d/exact", tmp / "link");
    auto state = fs_state(tmp.path());
    const auto one = [&](const std::string& path, const std::string& getter) {
        const auto lines = lines_of(state, "out = {tostring(zorv.fs.ls_stream(" + path + "):next():" + getter + "())}");
        return lines.empty() ? std::string("<none>") : lines[0];
    };
    EXPECT_EQ(one("root .. '/d/old'", "modified"), "1969-12-31 23:59:58.500 UTC");
    EXPECT_EQ(one("root .. '/d/exact'", "modified"), "2021-06-01 12:00:05.123456789 UTC");
    EXPECT_EQ(one("root .. '/d/exact'", "created"), "nil");
    EXPECT_EQ(one("root .. '/link'", "full"), tmp / "d/exact");
    EXPECT_EQ(one("root .. '/d/../link'", "full"), tmp / "d/exact");
    EXPECT_EQ(one("root .. '/d/../link'", "path"), tmp / "d/../link");
    EXPECT_EQ(one("root .. '/gone'", "full"), "nil");
    EXPECT_EQ(one("root .. '/gone'", "modified"), "nil");
    // The name is the last component that is not empty or "."; ".." has none.
    const struct {
        const char* path;
        const char* name;
    } names[] = {{"'/missing-zorv/..'", ""}, {"'/a/b/.'", "b"},   {"'/a/b//'", "b"}, {"'a/..'", ""},
                 {"'x'", "x"},          {"'./x/./'", "x"},  {"''", ""}};
    for (const auto& n : names) EXPECT_EQ(one(n.path, "name"), n.name) << n.path;

    // Years past 9999 cannot be written in four digits: no time at all
    // (tmpfs holds such times; other file systems clamp them).
    const std::string shm = "/dev/shm";
    if (is_directory(shm)) {
        const std::string far = shm + "/zorv-fs-far-" + std::to_string(::getpid());
        make_file(far, 1);
        set_mtime(far, 253'402'300'800);  // 10000-01-01T00:00:00Z
        struct stat st {};
        ::stat(far.c_str(), &st);
        if (st.st_mtim.tv_sec == 253'402'300'800) {
            EXPECT_EQ(one("'" + far + "'", "modified"), "nil");
            EXPECT_THAT(lines_of(state, "out = {tostring(#zorv.fs.ls('" + far + "'))}"), ElementsAre("1"));
        }
        set_mtime(far, 253'402'300'799);
        EXPECT_EQ(one("'" + far + "'", "modified"), "9999-12-31 23:59:59 UTC");
        ::unlink(far.c_str());
    }
}

// A chain of `depth` directories "d" below `root`, each with a file "f".
void build_chain(const std::string& root, int depth) {
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(dir >= 0, "open " + root);
    for (int i = 0; i < depth; ++i) {
        const int file = ::openat(dir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        check(file >= 0, "create f");
        ::close(file);
        check(::mkdirat(dir, "d", 0755) == 0, "mkdirat");
        const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(dir);
        check(next >= 0, "open d");
        dir = next;
    }
    ::close(dir);
}

TEST(FsListing, AChainDeeperThanThePathLimitEndsAtTheLimitWithinFewDescriptors) {
    DeepTempDir tmp;
    constexpr int DEPTH = 3000;
    build_chain(tmp.path(), DEPTH);
    auto state = fs_state(tmp.path());
    const std::size_t before = open_descriptors();
    // Room for the walk's 64 and a few more: one descriptor per level would fail.
    DescriptorLimit limit(before + 64 + 16);
    const auto lines = lines_of(state, "listed(root, {'recurse'})");
    ASSERT_FALSE(lines.empty());
    ASSERT_FALSE(lines[0].starts_with("failed")) << lines[0];
    // Level k lies at root + "/d" * k. A level is entered while its path is
    // shorter than the limit; the two entries of the last level entered
    // ("d" and "f") reach the limit: listed without metadata, not entered.
    const std::size_t root_size = tmp.path().size();
    const std::size_t deepest = (response::fs::PATH_LIMIT - 1 - root_size) / 2;
    ASSERT_EQ(lines.size(), 2 + 2 * deepest);
    for (const auto& line : lines) {
        const std::string path = tmp.path() + line.substr(2, line.find('|') - 2);
        if (path.size() < response::fs::PATH_LIMIT) {
            EXPECT_THAT(line, path.ends_with("/f") ? HasSubstr("|f|0|f|20") : HasSubstr("|d|-|d|20")) << path.size();
        } else {
            EXPECT_LE(path.size(), response::fs::PATH_LIMIT + 1);
            EXPECT_THAT(line, ::testing::EndsWith("|0|f|-")) << path.size();
        }
    }

    // The stream: one descriptor, files down to the limit.
    const auto streamed = lines_of(state, "streamed(root, {'recurse'})");
    ASSERT_FALSE(streamed.empty());
    ASSERT_FALSE(streamed[0].starts_with("failed")) << streamed[0];
    EXPECT_EQ(streamed.size(), deepest);
    for (const auto& line : streamed) EXPECT_THAT(line, HasSubstr("|f|0|f|"));
    EXPECT_EQ(open_descriptors(), before);
}

TEST(FsListing, ThreeThousandSubdirectoriesUnderALowDescriptorLimit) {
    DeepTempDir tmp;
    for (int i = 0; i < 3000; ++i) {
        const std::string dir = tmp.path() + "/s" + std::to_string(i);
        make_dir(dir);
        make_file(dir + "/f", 1);
    }
    auto state = fs_state(tmp.path());
    const std::size_t before = open_descriptors();
    DescriptorLimit limit(before + 8);
    EXPECT_EQ(lines_of(state, "streamed(root, {'recurse'})").size(), 3000u);
    EXPECT_EQ(lines_of(state, "listed(root, {'recurse', 'files'})").size(), 3000u);
    EXPECT_EQ(open_descriptors(), before);

    // The stream holds at most one descriptor at any step.
    response::MemoryCharge charge(state.get(), 0);
    response::fs::DirWalker walker({{response::fs::FsFilter::Recurse{}}}, {tmp.path()});
    std::size_t files = 0, most_open = walker.open_descriptors();
    while (walker.next(state.get(), charge)) {
        ++files;
        most_open = std::max(most_open, walker.open_descriptors());
    }
    EXPECT_EQ(files, 3000u);
    EXPECT_EQ(most_open, 1u);
    EXPECT_EQ(walker.open_descriptors(), 0u);
    EXPECT_EQ(charge.bytes(), 0u) << "every waiting directory's charge is given back";
    EXPECT_FALSE(walker.next(state.get(), charge).has_value());
}

TEST(FsListing, AStopEndsAListingThroughALinkToTheRoot) {
    DeepTempDir tmp;
    make_link("/", tmp / "top");
    for (const char* listing : {"listed", "streamed"}) {
        std::stop_source stop;
        auto state = fs_state(tmp.path(), {.stop = stop.get_token()});
        std::jthread stopper([&stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stop.request_stop();
        });
        const auto start = std::chrono::steady_clock::now();
        const std::string failure = response_testing::outcome(state, std::string(listing) + "(root, {'recurse'})");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << listing;
        EXPECT_THAT(failure, HasSubstr("extension stopped: maximum run time exceeded")) << listing;
    }
    // One level down through the link: the root's entries, and it ends.
    auto state = fs_state(tmp.path());
    const auto lines = lines_of(state, "listed(root, {'recurse=1'})");
    std::set<std::string> root_entries;
    for (const auto& name : readdir_names("/")) root_entries.insert("$R/top/" + name);
    std::set<std::string> listed;
    for (const auto& line : lines) listed.insert(line.substr(0, line.find('|')));
    listed.erase("$R/top");
    EXPECT_EQ(listed, root_entries);
}

TEST(FsListing, ChargesAndTheMemoryCap) {
    DeepTempDir tmp;
    for (int i = 0; i < 5000; ++i) make_file(tmp / ("file-with-a-longer-name-" + std::to_string(i)), 0);
    auto state = fs_state(tmp.path(), {.memory_cap = 1024 * 1024});
    const std::size_t used = state.control().memory_used;
    EXPECT_THAT(response_testing::outcome(state, "local t = zorv.fs.ls(root)"), HasSubstr("not enough memory"));
    // The agent goes on: what the failed call held is given back, the state works.
    EXPECT_EQ(response_testing::outcome(state, "collectgarbage() collectgarbage()"), "");
    EXPECT_LE(state.control().memory_used, used + 64 * 1024);
    EXPECT_EQ(lines_of(state, "out = {tostring(#zorv.fs.ls(root .. '/file-with-a-longer-name-7'))}"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(lines_of(state, "local n = 0 local it = zorv.fs.ls_stream(root) while it:next() do n = n + 1 "
                              "if n % 100 == 0 then collectgarbage() end end out = {tostring(n)}"),
              std::vector<std::string>{"5000"});
}

TEST(FsListing, AnUnreadableDirectoryIsListedWithNothingBelow) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads mode 000 directories; the agent tests run this as uid 65534";
    DeepTempDir tmp;
    make_dir(tmp / "closed");
    make_file(tmp / "closed/f", 1);
    ::chmod((tmp / "closed").c_str(), 0);
    auto state = fs_state(tmp.path());
    EXPECT_THAT(lines_of(state, "listed(root, {'recurse'})"), ElementsAre(StartsWith("$R/closed|closed|")));
    EXPECT_THAT(lines_of(state, "streamed(root, {'recurse'})"), IsEmpty());
    ::chmod((tmp / "closed").c_str(), 0755);
}

}  // namespace
