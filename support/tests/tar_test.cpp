/*
 * Checks tar headers and archives byte for byte, and also by having GNU tar and Python's tarfile
 * read them back. Header cases call header_block and compare the fields at their fixed offsets.
 * Archive cases drive a TarWriter with add, or with begin, write_data and end, and close it with
 * finish; the bytes go to a file descriptor or to a sink function. A Member holds both what is
 * written and the words GNU tar must list for it, so one table serves both sides. The full-disk
 * case needs a mount and is skipped where that is refused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/command.hpp"
#include "support/tar.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"
#include "tests/rig/namespace.hpp"

using support::tar::BLOCK_BYTES;
using support::tar::HeaderFields;
using support::tar::TarWriter;
using support::testing::IsErrWith;
using support::testing::IsOk;
using support::testing::IsOkAnd;
using support::testing::TempDir;
using ::testing::HasSubstr;

namespace {

// Takes the hex digits in pairs and skips every other character, so the text may have blanks and
// line breaks anywhere. Letters a to f in a remark would count as digits, and an odd digit at the
// end is dropped.
std::string from_hex(const std::string& text) {
    std::string bytes;
    std::string digits;
    for (const char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)) != 0) digits.push_back(c);
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Splits at runs of blanks, which makes the comparison independent of how tar pads its columns. It
// also means that member names in these tables must hold no blanks.
std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Gives -1 on failure, which the callers check; they also close the descriptor themselves.
int open_for_archive(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// GNU tar, with the times shown in UTC.
std::expected<support::CommandOutput, support::IoError> gnu_tar(std::vector<std::string> args) {
    // env sets the time zone for this one run and leaves the test program's own environment alone.
    std::vector<std::string> argv{"/usr/bin/env", "TZ=UTC", "tar"};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run_command(argv);
}

struct Member {
    std::string name;
    std::string data;
    HeaderFields fields;
    std::vector<std::string> listed;  // permissions, owner, size, date, time
};

// GNU tar lists exactly `members`, in order, as each one's `listed` words and
// name say, and complains of nothing.
void expect_gnu_listing(const std::filesystem::path& archive, const std::vector<Member>& members,
                        std::vector<std::string> options = {}) {
    // The archive's path must come straight after -tvf, because the f takes the next argument as
    // its value; extra options therefore go in front.
    options.insert(options.end(), {"-tvf", archive.native()});
    auto listing = gnu_tar(options);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_THAT(listing, IsOk());
    EXPECT_EQ(listing->exit_code(), 0);
    EXPECT_EQ(listing->err, "");
    std::istringstream lines(listing->out);
    for (const auto& m : members) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << "missing " << m.name;
        auto expected = m.listed;
        expected.push_back(m.name);
        EXPECT_EQ(words_of(line), expected) << line;
    }
    std::string rest;
    // A line left over would be a member nobody added.
    EXPECT_FALSE(std::getline(lines, rest)) << rest;
}

}  // namespace

TEST(TarHeader, MatchesTheCommittedGolden) {
    const std::string golden = from_hex(support::testing::slurp(ZORV_TEST_DATA_DIR "/tar/manifest_header.hex"));
    // Catches a cut or badly decoded data file before it is blamed on the header.
    ASSERT_EQ(golden.size(), BLOCK_BYTES);
    auto header = support::tar::header_block("manifest.json.gz", 1234);
    ASSERT_THAT(header, IsOk());
    EXPECT_EQ(std::string(header->data(), header->size()), golden);
}

TEST(TarHeader, GivenFieldsAreOctalWithATrailingNul) {
    auto header = support::tar::header_block("a", 0, HeaderFields{.mode = 0, .uid = 07777777, .gid = 100,
                                                                 .mtime = 077777777777, .typeflag = '0'});
    ASSERT_THAT(header, IsOk());
    // Offsets of the fields in a tar header: mode 100, uid 108, gid 116, size 124, time 136, type
    // 156. The 8-byte fields hold 7 octal digits and a NUL, the 12-byte ones 11 digits and a NUL.
    // So gid 100 becomes 0000144, and 7777777 is the largest uid that fits.
    const std::string h(header->data(), header->size());
    EXPECT_EQ(h.substr(100, 8), std::string("0000000\0", 8));  // mode 0 is kept, not left blank
    EXPECT_EQ(h.substr(108, 8), std::string("7777777\0", 8));
    EXPECT_EQ(h.substr(116, 8), std::string("0000144\0", 8));
    EXPECT_EQ(h.substr(124, 12), std::string("00000000000\0", 12));
    EXPECT_EQ(h.substr(136, 12), std::string("77777777777\0", 12));
    EXPECT_EQ(h[156], '0');
}

TEST(TarHeader, RefusesWhatItCannotHold) {
    struct Case {
        std::string name;
        std::uint64_t size;
        HeaderFields fields;
        std::string error;
    };
    const std::string long_name(101, 'n');
    // Apart from the uid, each number here is the nearest one outside its field's range. The
    // messages give mode, uid and gid in octal, so 0xffffffff appears as 37777777777, but sizes
    // and times in decimal.
    const std::vector<Case> cases{
        {long_name, 0, {}, "is 101 bytes long, at most 100 fit"},
        {"", 0, {}, "tar member name is empty"},
        {std::string("a\0b", 3), 0, {}, "holds a NUL byte"},
        {"big", 077777777777ull + 1, {}, "is 8589934592 bytes long, at most 8589934591 fit"},
        {"mode", 0, {.mode = 010000000}, "mode 10000000 does not fit 7 octal digits"},
        {"uid", 0, {.uid = 0xffffffffu}, "uid 37777777777 does not fit"},
        {"gid", 0, {.gid = 010000000}, "gid 10000000 does not fit"},
        {"old", 0, {.mtime = -1}, "modification time -1 does not fit"},
        {"late", 0, {.mtime = 077777777777ll + 1}, "modification time 8589934592 does not fit"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(support::tar::header_block(c.name, c.size, c.fields), IsErrWith(HasSubstr(c.error)))
            << support::debug_quote(c.name);
    }
    // The largest size and a name of exactly 100 bytes still fit.
    EXPECT_THAT(support::tar::header_block(std::string(100, 'n'), 077777777777ull), IsOk());
}

// GNU tar reads back every member, name, size and byte, and finds nothing to
// complain about (a bad checksum or padding would show on its error output).
TEST(TarWriter, GnuTarListsAndExtractsEveryMember) {
    TempDir dir;
    const auto archive = dir / "out.tar";
    const int fd = open_for_archive(archive);
    ASSERT_GE(fd, 0);

    std::string block(512, '\0');
    // Changing letters, so that lost or shifted bytes show in the comparison, which one repeated
    // character would hide.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    // 9 bytes and 91 make 100, the longest name that fits the header's field.
    const std::string name100 = "memscans/" + std::string(91, 'x');
    // The sizes lie around the block size: nothing, exactly one block, and one byte more. Members
    // with default fields are listed without permissions, as owner 0/0 and at time 0; the last
    // one's time, 90000 seconds, is 01:00 on the second day.
    const std::vector<Member> members{
        {"empty", "", {}, {"----------", "0/0", "0", "1970-01-01", "00:00"}},
        {"block.ndjson.gz", block, {}, {"----------", "0/0", "512", "1970-01-01", "00:00"}},
        {"over", block + "!", {}, {"----------", "0/0", "513", "1970-01-01", "00:00"}},
        {name100, std::string("\0\x01\xff", 3), {}, {"----------", "0/0", "3", "1970-01-01", "00:00"}},
        {"owned", "hello\n", {.mode = 0644, .uid = 1000, .gid = 100, .mtime = 86400 + 3600, .typeflag = '0'},
         {"-rw-r--r--", "1000/100", "6", "1970-01-02", "01:00"}},
    };
    TarWriter writer(fd);
    std::uint64_t expected_size = 0;
    for (const auto& m : members) {
        ASSERT_THAT(writer.add(m.name, m.data, m.fields), IsOk()) << m.name;
        // A header block plus the data rounded up to whole blocks: 0 bytes of data take 512 in
        // all, 512 take 1024, and 513 take 512 + 1024 = 1536.
        expected_size += BLOCK_BYTES + (m.data.size() + BLOCK_BYTES - 1) / BLOCK_BYTES * BLOCK_BYTES;
    }
    ASSERT_THAT(writer.finish(), IsOk());
    ::close(fd);
    // The two closing blocks from finish bring the total for these five members to 6144 bytes.
    expected_size += 2 * BLOCK_BYTES;

    EXPECT_EQ(writer.members(), members.size());
    EXPECT_EQ(writer.bytes_written(), expected_size);
    const std::string bytes = support::testing::slurp(archive);
    // Two zero blocks close it, with no padding to a 10240-byte record.
    ASSERT_EQ(bytes.size(), expected_size);
    EXPECT_EQ(bytes.substr(bytes.size() - 2 * BLOCK_BYTES), std::string(2 * BLOCK_BYTES, '\0'));

    expect_gnu_listing(archive, members);

    for (const auto& m : members) {
        // -O sends the member's data to standard output, so nothing is unpacked to disk and the
        // bytes can be compared directly.
        auto extracted = gnu_tar({"-xOf", archive.native(), m.name});
        ASSERT_THAT(extracted, IsOk());
        EXPECT_EQ(extracted->err, "") << m.name;
        EXPECT_EQ(extracted->out, m.data) << m.name;
    }
}

TEST(TarWriter, BadNameWritesNothingAndAFinishedArchiveTakesNoMore) {
    TempDir dir;
    const auto archive = dir / "out.tar";
    const int fd = open_for_archive(archive);
    ASSERT_GE(fd, 0);
    TarWriter writer(fd);
    // The name is refused before any byte goes out, so the counters and the file stay as they were
    // and the writer can still be used.
    EXPECT_THAT(writer.add(std::string(101, 'n'), "data"), IsErrWith(HasSubstr("at most 100 fit")));
    EXPECT_EQ(writer.bytes_written(), 0u);
    EXPECT_EQ(writer.members(), 0u);
    EXPECT_EQ(support::testing::slurp(archive), "");

    // An archive without members is valid: just the two zero blocks, which the last check of the
    // file confirms.
    ASSERT_THAT(writer.finish(), IsOk());
    EXPECT_THAT(writer.add("late", "x"), IsErrWith(HasSubstr("already finished")));
    EXPECT_THAT(writer.finish(), IsErrWith(HasSubstr("already finished")));
    ::close(fd);
    EXPECT_EQ(support::testing::slurp(archive), std::string(2 * BLOCK_BYTES, '\0'));
}

// On a full file system the write's own error comes back, boxed, and what was
// written before stays in the file.
TEST(TarWriter, FullFileSystemGivesTheWriteError) {
    TempDir dir;
    const auto mount_point = dir / "small";
    std::filesystem::create_directory(mount_point);
    // Status 0 means that the body got as far as its checks, not that they passed. Whatever is
    // wrong is appended to the report, and the comparison with the bare error text at the end then
    // fails and shows it.
    const auto outcome = rig::in_namespace({}, dir.path(), [&]() -> std::pair<int, std::string> {
        // A refused mount gives the skip status; a mount that fails in any other way is a failure
        // of the test.
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
            return {rig::is_refusal(errno) ? rig::SKIP_STATUS : 1, rig::errno_text("tmpfs")};
        const auto archive = mount_point / "out.tar";
        const int fd = open_for_archive(archive);
        if (fd < 0) return {1, rig::errno_text("open")};
        TarWriter writer(fd);
        // One chunk with its header takes 41,472 bytes and fits into 64 KiB; two chunks are 80 KiB
        // and cannot.
        const std::string chunk(40 * 1024, 'm');
        auto first = writer.add("first", chunk);
        if (!first) return {1, "first member failed: " + first.error().display()};
        auto second = writer.add("second", chunk);
        ::close(fd);
        if (second) return {1, "second member fit on a 64 KiB file system"};
        // The boxed error must still be the I/O error itself; a null pointer here means that it
        // came back as some other type.
        const auto* io = second.error().downcast<support::IoError>();
        std::string report = second.error().display();
        if (io == nullptr) report += " (not an IoError)";
        if (writer.members() != 1) report += "; members " + std::to_string(writer.members());
        std::error_code ec;
        const auto size = std::filesystem::file_size(archive, ec);
        // The count has to cover at least the whole first member, 512 + 40,960 bytes, and must not
        // claim more than the file holds. The file may be larger, as the failing write can have
        // stored a part.
        if (size < writer.bytes_written() || writer.bytes_written() < BLOCK_BYTES + chunk.size())
            report += "; file holds " + std::to_string(size) + " of " + std::to_string(writer.bytes_written());
        return {0, report};
    });
    if (outcome.skipped) GTEST_SKIP() << "cannot mount a small tmpfs here: " << outcome.text;
    ASSERT_FALSE(outcome.signalled);
    ASSERT_EQ(outcome.status, 0) << outcome.text;
    EXPECT_EQ(outcome.text, "No space left on device (os error 28)");
}

// ---- GNU forms and sinks ----------------------------------------------------

namespace {

// A sink that keeps the archive in memory.
TarWriter::Sink into(std::string& out) {
    // The sink holds a reference, so the string must outlive the writer. It accepts everything and
    // never reports an error.
    return [&out](std::string_view bytes) -> std::expected<void, support::BoxedError> {
        out.append(bytes);
        return {};
    };
}

}  // namespace

TEST(TarHeader, GnuFormsWriteBase256WhereOctalCannotHoldTheNumber) {
    auto header = support::tar::header_block(
        "n", 0, HeaderFields{.uid = 3000000, .gid = 5, .mtime = -315619200, .gnu_forms = true});
    ASSERT_THAT(header, IsOk());
    const std::string h(header->data(), header->size());
    // Seven octal digits end at 2097151, so this uid goes in as a big-endian binary number, with
    // the top bit of the first byte as the mark: 0x2dc6c0 is 3000000. A negative number has its
    // sign bits there instead, hence the leading 0xff bytes of the time below.
    EXPECT_EQ(h.substr(108, 8), std::string("\x80\x00\x00\x00\x00\x2d\xc6\xc0", 8));  // 3000000
    EXPECT_EQ(h.substr(116, 8), std::string("0000005\0", 8));                          // fits: octal
    // -315619200 (1960-01-01) in 12 bytes of two's complement.
    EXPECT_EQ(h.substr(136, 12), std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xed\x30\x08\x80", 12));
    // Without them the same numbers are refused, as before.
    EXPECT_THAT(support::tar::header_block("n", 0, HeaderFields{.uid = 3000000}), IsErrWith(HasSubstr("uid")));
}

// GNU tar and Python's tarfile read every GNU form back: long names, large
// owners, times before 1970, directories, fifos and devices.
TEST(TarWriter, GnuFormsReadBackByGnuTarAndPython) {
    TempDir dir;
    std::string bytes;
    TarWriter writer(into(bytes));
    // 4 + 150 + 1 = 155 bytes, already too long for the header's name field; the file below it has
    // 155 + 200 + 4 = 359.
    const std::string long_dir = "job/" + std::string(150, 'd') + "/";
    const std::string long_file = long_dir + std::string(200, 'f') + ".log";
    const std::string exact = "job/" + std::string(507, 'e');  // with its NUL, exactly one block
    // Sets the flag on a copy of the fields; without it the long names, the large ids and the
    // early time would be refused.
    auto gnu = [](HeaderFields f) {
        f.gnu_forms = true;
        return f;
    };
    // One member for each kind, with the setuid bit on one of the files. For devices, tar lists
    // "major,minor" in the place of the size.
    const std::vector<Member> members{
        {"job/", "", gnu({.mode = 0755, .uid = 0, .gid = 0, .mtime = 86400, .typeflag = '5'}),
         {"drwxr-xr-x", "0/0", "0", "1970-01-02", "00:00"}},
        {long_dir, "", gnu({.mode = 0700, .uid = 1000, .gid = 1000, .mtime = 0, .typeflag = '5'}),
         {"drwx------", "1000/1000", "0", "1970-01-01", "00:00"}},
        {long_file, "line\n", gnu({.mode = 0640, .uid = 3000000, .gid = 4000000, .mtime = -315619200, .typeflag = '0'}),
         {"-rw-r-----", "3000000/4000000", "5", "1960-01-01", "00:00"}},
        {exact, "x", gnu({.mode = 04755, .uid = 0, .gid = 0, .mtime = 0, .typeflag = '0'}),
         {"-rwsr-xr-x", "0/0", "1", "1970-01-01", "00:00"}},
        {"job/fifo", "", gnu({.mode = 0600, .uid = 0, .gid = 0, .mtime = 0, .typeflag = '6'}),
         {"prw-------", "0/0", "0", "1970-01-01", "00:00"}},
        {"job/null", "", gnu({.mode = 0666, .uid = 0, .gid = 0, .mtime = 0, .typeflag = '3', .devmajor = 1, .devminor = 3}),
         {"crw-rw-rw-", "0/0", "1,3", "1970-01-01", "00:00"}},
        {"job/sda", "", gnu({.mode = 0660, .uid = 0, .gid = 6, .mtime = 0, .typeflag = '4', .devmajor = 8, .devminor = 0}),
         {"brw-rw----", "0/6", "8,0", "1970-01-01", "00:00"}},
    };
    for (const auto& m : members) ASSERT_THAT(writer.add(m.name, m.data, m.fields), IsOk()) << m.name;
    ASSERT_THAT(writer.finish(), IsOk());
    // The count must also include the extra blocks that carry long names, not just headers and
    // data.
    EXPECT_EQ(writer.bytes_written(), bytes.size());
    EXPECT_EQ(bytes.size() % BLOCK_BYTES, 0u);
    const auto archive = dir.write("gnu.tar", bytes);

    // Makes tar print ids as numbers, whatever names the host has for them.
    expect_gnu_listing(archive, members, {"--numeric-owner"});
    // Found by its full 359-byte name, so this also shows that the long name belongs to the right
    // data.
    auto extracted = gnu_tar({"-xOf", archive.native(), long_file});
    ASSERT_THAT(extracted, IsOk());
    EXPECT_EQ(extracted->out, "line\n");

    // Python's reader: the same names, owners, times, kinds and device numbers.
    const auto script = dir.write("read.py",
                                  "import sys, tarfile\n"
                                  "for m in tarfile.open(sys.argv[1]):\n"
                                  "    print(len(m.name), m.type.decode(), oct(m.mode), m.uid, m.gid, m.mtime, m.size,"
                                  " m.devmajor, m.devminor, repr(m.uname), repr(m.gname))\n");
    // Each line starts with the length of the name, then the type and the mode. The long directory
    // counts 154 here and not 155, because its final slash is gone.
    auto python = support::run_command({"/usr/bin/python3", script.string(), archive.string()});
    ASSERT_THAT(python, IsOk());
    EXPECT_EQ(python->err, "");
    // tarfile drops the final "/" of directory names.
    EXPECT_EQ(python->out,
              "3 5 0o755 0 0 86400 0 0 0 '' ''\n"
              "154 5 0o700 1000 1000 0 0 0 0 '' ''\n"
              "359 0 0o640 3000000 4000000 -315619200 5 0 0 '' ''\n"
              "511 0 0o4755 0 0 0 1 0 0 '' ''\n"
              "8 6 0o600 0 0 0 0 0 0 '' ''\n"
              "8 3 0o666 0 0 0 0 1 3 '' ''\n"
              "7 4 0o660 0 6 0 0 8 0 '' ''\n");
}

TEST(TarWriter, StreamedDataThatFallsShortIsPaddedAndTooMuchIsRefused) {
    TempDir dir;
    std::string bytes;
    TarWriter writer(into(bytes));
    // begin fixes the size in the header before any data is known, so exactly 1000 bytes must
    // follow, whatever the caller delivers.
    ASSERT_THAT(writer.begin("short", 1000), IsOk());
    EXPECT_EQ(writer.remaining(), 1000u);
    ASSERT_THAT(writer.write_data(std::string(300, 's')), IsOk());
    // 700 bytes are still open and 701 are offered. The piece is refused as a whole: end still
    // reports 700 missing below.
    EXPECT_THAT(writer.write_data(std::string(701, 's')), IsErrWith(HasSubstr("1 bytes longer")));
    // An open member blocks finish, but the refusal does not spoil the writer: the member can
    // still be ended and others added.
    EXPECT_THAT(writer.finish(), IsErrWith(HasSubstr("not ended")));
    // The result is how many bytes were missing and had to be filled with zeros: 1000 - 300 = 700.
    EXPECT_THAT(writer.end(), IsOkAnd(700u));
    ASSERT_THAT(writer.begin("whole", 3), IsOk());
    ASSERT_THAT(writer.write_data("ab"), IsOk());
    ASSERT_THAT(writer.write_data("c"), IsOk());
    EXPECT_THAT(writer.end(), IsOkAnd(0u));
    ASSERT_THAT(writer.add("after", "z"), IsOk());
    ASSERT_THAT(writer.finish(), IsOk());
    EXPECT_EQ(writer.members(), 3u);
    const auto archive = dir.write("streamed.tar", bytes);
    // The short member reads back at its declared 1000 bytes with the gap as zeros, and the
    // members after it are intact, so the padding kept the block positions right.
    for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
             {"short", std::string(300, 's') + std::string(700, '\0')}, {"whole", "abc"}, {"after", "z"}}) {
        auto extracted = gnu_tar({"-xOf", archive.native(), name});
        ASSERT_THAT(extracted, IsOk());
        EXPECT_EQ(extracted->err, "") << name;
        EXPECT_EQ(extracted->out, data) << name;
    }
}

TEST(TarWriter, TheSinksOwnErrorComesBack) {
    std::size_t calls = 0;
    // Accepts the first call, which brings the header, and refuses from the second one on.
    TarWriter writer([&calls](std::string_view) -> std::expected<void, support::BoxedError> {
        if (++calls > 1) return std::unexpected(support::BoxedError::message("archive larger than 512 bytes"));
        return {};
    });
    // The sink's message comes through the writer, and bytes_written counts only what the sink
    // accepted.
    EXPECT_THAT(writer.add("a", "data"), IsErrWith(HasSubstr("archive larger than 512 bytes")));
    EXPECT_EQ(writer.bytes_written(), BLOCK_BYTES);  // the header went through, the data did not
}
