// The exec listener without the kernel: the wire bytes it sends, the netlink
// source's calls through a fake, and datagrams built byte by byte and fed
// through a scripted source, with /proc fixtures under a temp root.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "platforms/linux/processes.hpp"
#include "platforms/linux/processes/exec_listener.hpp"
#include "platforms/linux/tests/proc_fixture.hpp"
#include "support/testing/test_support.hpp"

namespace linux_survey::processes {
// Names the fields when an expectation fails.
void PrintTo(const ExecEvent& e, std::ostream* os) {
    *os << "{command_line: " << ::testing::PrintToString(e.command_line)
        << ", exe_path: " << ::testing::PrintToString(e.exe_path) << ", pid: " << ::testing::PrintToString(e.pid)
        << ", ppid: " << ::testing::PrintToString(e.ppid) << ", owner_uid: " << ::testing::PrintToString(e.owner_uid)
        << ", time: " << (e.time ? support::format_rfc3339(*e.time) : std::string("none"))
        << ", parent_path: " << ::testing::PrintToString(e.parent_path) << "}";
}
}  // namespace linux_survey::processes

namespace exec_listener_testing {
namespace {

namespace fs = std::filesystem;
using linux_survey::processes::ExecDatagram;
using linux_survey::processes::ExecEvent;
using linux_survey::processes::ExecEventSlot;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::FixedNow;
using support::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace lp = linux_survey::processes;

using Clock = std::chrono::steady_clock;

// U+FFFD as UTF-8 bytes: the mark the tests expect in a command line where /proc held a byte that
// is not valid UTF-8.
const std::string kReplacement = "\xef\xbf\xbd";
// The frozen time of the loop fixture. With the clock fixed, an event's time can be compared for
// equality instead of within a range.
const support::UtcTime kNow = support::UtcTime::from_unix(1'700'000'000, 5);

// Little-endian integers written at a byte offset, as the kernel lays them out on this host.
void put_le(std::string& out, std::size_t at, std::uint64_t value, std::size_t width) {
    // Lowest byte first: the value 40 at width 2 becomes 0x28, 0x00. Indexing does not grow the
    // string, so `out` must already reach at + width, and width must not pass 8 or the shift would
    // be undefined.
    for (std::size_t i = 0; i < width; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// The defaults describe an exec event that the listener accepts, so a test names just the fields
// it wants wrong. Designated initializers must keep the declaration order: kind, pid, id_index,
// id_value, size, port.
struct DatagramSpec {
    std::uint32_t kind = 2;  // PROC_EVENT_EXEC
    std::uint32_t pid = 4242;
    std::uint32_t id_index = 1;
    std::uint32_t id_value = 1;
    // The shortest length that is accepted: a 16-byte netlink header, a 20-byte connector header
    // and a 40-byte process event.
    std::size_t size = 76;
    // The sender's netlink port. The kernel sends from port 0; another value means that a user
    // process sent the datagram.
    std::uint32_t port = 0;
};

// A process-connector datagram: netlink header, connector header, process event.
ExecDatagram datagram(const DatagramSpec& spec) {
    // At least 76 bytes while the fields are written, so that a spec with a size of 0 or 35 does
    // not make put_le write past the end. The requested size is applied last.
    std::string b(std::max<std::size_t>(spec.size, 76), '\0');
    // The length fields here and at offset 32 keep their full values whatever spec.size says, so a
    // cut datagram still claims to be whole and can be told apart just by its real size.
    put_le(b, 0, 76, 4);             // netlink length
    put_le(b, 4, 3, 2);              // NLMSG_DONE
    put_le(b, 16, spec.id_index, 4); // connector id
    put_le(b, 20, spec.id_value, 4);
    put_le(b, 24, 7, 4);             // connector sequence
    put_le(b, 32, 40, 2);            // connector payload length
    put_le(b, 36, spec.kind, 4);     // event kind
    put_le(b, 40, 3, 4);             // cpu
    put_le(b, 44, 123456789, 8);     // timestamp
    // The event starts at 36 with kind (4 bytes), cpu (4) and timestamp (8), which puts the exec
    // data at 36 + 16 = 52.
    put_le(b, 52, spec.pid, 4);      // exec: pid
    put_le(b, 56, spec.pid, 4);      // exec: tgid
    // Cuts the datagram short or pads it with zero bytes. At size 75 just the last byte is
    // missing.
    b.resize(spec.size);
    return ExecDatagram{b, spec.port};
}

ExecDatagram exec_of(std::uint32_t pid) { return datagram({.pid = pid}); }

std::string stat_text(std::uint32_t pid, const std::string& name, std::uint32_t ppid) {
    // The parent pid is the second field after the parenthesis that closes the name.
    // stat_text(4242, "sh", 1) begins "4242 (sh) S 1 1 1 0". The name goes in unescaped, so a test
    // can put parentheses and blanks into it.
    return std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid) + " 1 1 0 -1 4194560 100 0 0 0 1 2\n";
}

// One receive of the scripted source: its result, how far the clock moves
// first, and what happens just before it returns.
struct Step {
    // Either a datagram or the errno value that the receive fails with.
    std::expected<ExecDatagram, int> result;
    // Added to the test's clock before the result is handed over, so the listener already sees the
    // later time when it handles this step.
    std::chrono::milliseconds advance{0};
    // Runs on the listener's own thread while it is inside receive(), after all earlier steps have
    // been handled and before this one is. That lets a test change the slot or the queue between
    // two events without a second thread.
    std::function<void()> before;
};

Step step(ExecDatagram d) { return Step{std::move(d), {}, {}}; }
// The error comes first and the clock step is optional: fail(ENOBUFS, 5 s) is an overflow five
// seconds after the step before it.
Step fail(int code, std::chrono::milliseconds advance = {}) { return Step{std::unexpected(code), advance, {}}; }

// Stands in for the socket. The listener pulls the steps one by one, and each pull may move the
// clock that the same listener reads, so time passes just where the script says so.
class ScriptedSource final : public lp::ExecDatagramSource {
public:
    ScriptedSource(std::deque<Step> steps, Clock::time_point& now) : steps_(std::move(steps)), now_(now) {}
    [[nodiscard]] std::expected<ExecDatagram, int> receive() override {
        // An exhausted script ends the listener.
        if (steps_.empty()) return std::unexpected(EBADF);
        // The step is taken off the queue before its hook runs, so left() counts the steps not yet
        // begun.
        Step s = std::move(steps_.front());
        steps_.pop_front();
        now_ += s.advance;
        if (s.before) s.before();
        return std::move(s.result);
    }
    // After the listener has returned, a value above 0 shows that it ended on its own before the
    // script ran out.
    std::size_t left() const { return steps_.size(); }

private:
    std::deque<Step> steps_;
    // The caller's variable, not a copy: the clock function given to the listener must read the
    // same one. It has to outlive the source.
    Clock::time_point& now_;
};

// Each test lays out /proc entries under a temp root, scripts the receives and runs the loop to
// its end on the test's own thread. Events then wait in the channel and log lines in the capture,
// so both are checked after the loop has returned, with no waiting. Counter, clock, queue count
// and caps belong to the fixture, which keeps the process-wide ones out of these tests unless a
// test calls the loop with its defaults.
class ExecListenerLoop : public ::testing::Test {
protected:
    // A new channel per test, with the sending end in the slot where the loop looks for it and the
    // receiving end kept for received().
    void SetUp() override {
        auto [tx, rx] = support::channel<ExecEvent>();
        receiver.emplace(std::move(rx));
        slot.replace(std::move(tx));
    }

    support::HostRoot root() const { return support::HostRoot{.prefix = tmp.path()}; }

    fs::path proc_dir(std::uint32_t pid) const { return tmp / "proc" / std::to_string(pid); }

    void add_process(std::uint32_t pid, const proc_testing::FakeProc& p) const {
        proc_testing::add_proc(tmp, std::to_string(pid), p);
    }

    // Runs the loop over `steps` with the test's counter, clock, queue count
    // and caps; returns what it wrote.
    std::string run(std::deque<Step> steps, std::size_t* left = nullptr) {
        // A new source per call, but the clock, the slot and the counters carry over, so a test
        // may call run() twice and see the sum.
        ScriptedSource source(std::move(steps), now);
        std::ostringstream out;
        // The clock is passed as a function because it moves during the run. The caps are read
        // from the fixture here, so a test must set them before it calls run().
        lp::run_exec_listener(source, root(), slot, out, overflows, [this] { return now; }, queued, caps);
        if (left != nullptr) *left = source.left();
        return out.str();
    }

    // Takes what is in the channel without waiting, so a second call returns just what came later.
    // It does not release the events from `queued`, whose counts therefore still include them
    // afterwards.
    std::vector<ExecEvent> received() const {
        std::vector<ExecEvent> events;
        while (auto e = receiver->try_recv()) events.push_back(std::move(*e));
        return events;
    }

    std::vector<std::string> warnings() const {
        std::vector<std::string> lines;
        for (const auto& r : log.records()) {
            // Filters by level and target, so lines from other parts of the program or at other
            // levels do not disturb the exact comparisons.
            if (r.level == Level::Warn && r.target == "linux_survey::processes") lines.push_back(r.message);
        }
        return lines;
    }

    TempDir tmp;
    CaptureLog log;
    // Must be alive while the loop runs, since the expected events carry kNow.
    FixedNow fixed_now{kNow};
    ExecEventSlot slot;
    // Optional so that a test can destroy the receiving end with reset() and make the next send
    // fail.
    std::optional<support::Receiver<ExecEvent>> receiver;
    std::atomic<std::uint64_t> overflows{0};
    Clock::time_point now{};
    // Events sent and not yet released, with their bytes. The taker has to call release() with the
    // event's own size to give the room back.
    lp::ExecQueueCount queued;
    lp::ExecQueueCaps caps;
};

// What remains of an event when /proc has nothing to say about the pid: the other fields stay
// unset.
ExecEvent pid_and_time(std::uint32_t pid) {
    ExecEvent e;
    e.pid = pid;
    e.time = kNow;
    return e;
}

TEST(ExecListenerWire, BindAddressAndSubscribeMessagesByteForByte) {
    // Port 0x00001092 (4242).
    EXPECT_THAT(lp::netlink_bind_address(4242), ElementsAre(0x10, 0x00,  // AF_NETLINK
                                                            0x00, 0x00,  // padding
                                                            0x92, 0x10, 0x00, 0x00,   // port
                                                            0x01, 0x00, 0x00, 0x00)); // CN_IDX_PROC
    // The length of 40 is 16 bytes of netlink header, 20 of connector header and 4 of operation.
    // The two requests differ just in the byte at offset 36.
    auto expected_message = [](std::uint8_t op) {
        return std::array<std::uint8_t, 40>{
            0x28, 0x00, 0x00, 0x00,  // length 40
            0x03, 0x00,              // NLMSG_DONE
            0x00, 0x00,              // flags
            0x00, 0x00, 0x00, 0x00,  // sequence
            0x92, 0x10, 0x00, 0x00,  // port
            0x01, 0x00, 0x00, 0x00,  // CN_IDX_PROC
            0x01, 0x00, 0x00, 0x00,  // CN_VAL_PROC
            0x00, 0x00, 0x00, 0x00,  // connector sequence
            0x00, 0x00, 0x00, 0x00,  // connector ack
            0x04, 0x00,              // payload length 4
            0x00, 0x00,              // connector flags
            op,   0x00, 0x00, 0x00,  // operation
        };
    };
    EXPECT_EQ(lp::proc_connector_message(4242, lp::PROC_CN_MCAST_LISTEN), expected_message(1));
    EXPECT_EQ(lp::proc_connector_message(4242, lp::PROC_CN_MCAST_IGNORE), expected_message(2));
}

TEST(ExecListenerDatagram, OnlyKernelExecEventsOfFullLengthGiveAPid) {
    struct Case {
        std::string name;
        ExecDatagram d;
        std::optional<std::uint32_t> pid;
    };
    // Each refused case changes one field of an accepted datagram, so a failure points to one
    // check. The last two show that the pid itself is not judged: 0 is a result, different from no
    // result.
    const std::vector<Case> cases = {
        {"exec", exec_of(4242), 4242},
        {"longer exec", datagram({.size = 120}), 4242},
        {"empty", datagram({.size = 0}), std::nullopt},
        {"35 bytes", datagram({.size = 35}), std::nullopt},
        {"75 bytes", datagram({.size = 75}), std::nullopt},
        {"port 4242", datagram({.port = 4242}), std::nullopt},
        {"connector (1, 2)", datagram({.id_value = 2}), std::nullopt},
        {"connector (2, 1)", datagram({.id_index = 2}), std::nullopt},
        {"ack", datagram({.kind = 0}), std::nullopt},
        {"fork", datagram({.kind = 1}), std::nullopt},
        {"uid", datagram({.kind = 4}), std::nullopt},
        {"comm", datagram({.kind = 0x200}), std::nullopt},
        {"exit", datagram({.kind = 0x80000000u}), std::nullopt},
        {"pid 0", datagram({.pid = 0}), 0},
        {"pid 4294967295", datagram({.pid = 4294967295u}), 4294967295u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lp::exec_event_pid(c.d), c.pid);
    }
}

TEST(DecodeCmdline, BlanksForNulsReplacementForInvalidBytesTrimmed) {
    // The length is given because the text holds NULs, which would end it early. The blanks for
    // NULs make "ls -l " and the trim removes the last one.
    EXPECT_EQ(lp::decode_cmdline(std::string("ls\0-l\0", 6)), "ls -l");
    // NUL, blank, NUL become three blanks, and trimming leaves nothing.
    EXPECT_EQ(lp::decode_cmdline(std::string("\0 \0", 3)), "");
    EXPECT_EQ(lp::decode_cmdline(""), "");
    EXPECT_EQ(lp::decode_cmdline(std::string("a\xff\0b", 4)), "a" + kReplacement + " b");
    EXPECT_EQ(lp::decode_cmdline("  x y  "), "x y");
}

TEST_F(ExecListenerLoop, ExecEventCarriesWhatProcSays) {
    // The name holds ") S 1 (": splitting at blanks would give parent 1.
    add_process(4242, {.exe = "/opt/gone/tool (deleted)",  // dangling link: reported as read
                       .stat = stat_text(4242, "x) S 1 (y", 77),
                       .cmdline = std::string("/bin/tool\0--flag\0\xff\0", 19)});
    // The stat text reads "4242 (x) S 1 (y) S 77 ...". Looking after the first closing parenthesis
    // would give 1; the last one gives 77. The empty return value means that no send error was
    // printed.
    ASSERT_EQ(run({step(exec_of(4242))}), "");
    ExecEvent expected;
    expected.command_line = "/bin/tool --flag " + kReplacement;
    expected.exe_path = "/opt/gone/tool (deleted)";
    expected.pid = 4242;
    expected.ppid = 77;
    struct stat st {};
    // The expected owner is read from the fixture directory itself, so the test holds for
    // whichever user runs it.
    ASSERT_EQ(::stat(proc_dir(4242).c_str(), &st), 0);
    expected.owner_uid = std::to_string(st.st_uid);
    expected.time = kNow;
    EXPECT_THAT(received(), ElementsAre(expected));
    // This warning comes from the script running out: the source then answers EBADF, which is
    // error 9. Tests whose script is used up expect it as the last line.
    EXPECT_THAT(warnings(), ElementsAre("Exec listener stopped: Bad file descriptor (os error 9)"));
}

TEST_F(ExecListenerLoop, OwnerUidIsTheProcDirectoryOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving the fixture directory another owner needs root";
    // Just the directory and its owner: with no stat, cmdline or exe given, those fields are unset
    // while the owner is still reported. One unreadable entry does not cost the others.
    add_process(4242, {.uid = 1234});
    run({step(exec_of(4242))});
    auto events = received();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].owner_uid, "1234");
    EXPECT_EQ(events[0].ppid, std::nullopt);
    EXPECT_EQ(events[0].command_line, std::nullopt);
    EXPECT_EQ(events[0].exe_path, std::nullopt);
}

TEST_F(ExecListenerLoop, EmptyCmdlineIsPresentAndEmpty) {
    add_process(4242, {.exe = "/bin/sh", .stat = stat_text(4242, "sh", 1), .cmdline = ""});
    run({step(exec_of(4242))});
    auto events = received();
    ASSERT_EQ(events.size(), 1u);
    // An empty cmdline file gives an empty string, which is not the same as the unset value for a
    // missing file.
    EXPECT_EQ(events[0].command_line, std::optional<std::string>(""));
    EXPECT_EQ(events[0].ppid, 1u);
}

TEST_F(ExecListenerLoop, VanishedOrImpossiblePidsGivePidAndTimeOnly) {
    // None of the three has a directory under the temp root. The largest value would also turn
    // negative in a signed 32-bit pid. The exec did happen, so an event is sent for each.
    run({step(exec_of(0)), step(exec_of(4294967295u)), step(exec_of(31337))});
    EXPECT_THAT(received(), ElementsAre(pid_and_time(0), pid_and_time(4294967295u), pid_and_time(31337)));
    // Compares all captured records, not just the warnings, so a vanished process must not leave a
    // line at another level either.
    EXPECT_THAT(log.records(), ElementsAre(::testing::Field(&support::testing::CapturedRecord::message,
                                                            "Exec listener stopped: Bad file descriptor (os error 9)")));
}

TEST_F(ExecListenerLoop, ForgedShortAndOtherDatagramsAreDroppedSilently) {
    // Both pids have complete /proc entries. If one of the nine bad datagrams got through, it
    // would show up as a full event for 666.
    add_process(4242, {.exe = "/bin/ok", .stat = stat_text(4242, "ok", 1), .cmdline = "ok"});
    add_process(666, {.exe = "/bin/bad", .stat = stat_text(666, "bad", 1), .cmdline = "bad"});
    run({
        step(datagram({.pid = 666, .size = 0})),
        step(datagram({.pid = 666, .size = 35})),
        step(datagram({.pid = 666, .size = 75})),
        step(datagram({.pid = 666, .port = 4242})),
        step(datagram({.pid = 666, .id_value = 2})),
        step(datagram({.kind = 1, .pid = 666})),           // fork
        step(datagram({.kind = 0x80000000u, .pid = 666})),  // exit
        step(datagram({.kind = 0x200, .pid = 666})),        // comm
        step(datagram({.kind = 0, .pid = 666})),            // ack
        step(exec_of(4242)),
    });
    // The one good datagram comes last, so its event also shows that the loop went on after the
    // dropped ones.
    auto events = received();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].pid, 4242u);
    EXPECT_THAT(warnings(), ElementsAre("Exec listener stopped: Bad file descriptor (os error 9)"));
}

TEST_F(ExecListenerLoop, InterruptedReceiveIsRetriedSilently) {
    run({fail(EINTR), fail(EINTR), step(exec_of(31337))});
    EXPECT_THAT(received(), ElementsAre(pid_and_time(31337)));
    EXPECT_THAT(warnings(), ElementsAre("Exec listener stopped: Bad file descriptor (os error 9)"));
}

TEST_F(ExecListenerLoop, OverflowsWithinTenSecondsGiveOneWarningAndTheListenerGoesOn) {
    // ENOBUFS is how the socket tells that its queue overflowed. The first one, at 0 s, is logged
    // at once. The one at 5 s is counted but held back, and the script ends before its line is
    // due.
    run({fail(ENOBUFS), fail(ENOBUFS, std::chrono::seconds(5)), step(exec_of(31337))});
    EXPECT_EQ(overflows.load(), 2u);
    EXPECT_THAT(warnings(), ElementsAre("Exec events were lost: the event queue overflowed 1 time(s)",
                                        "Exec listener stopped: Bad file descriptor (os error 9)"));
    EXPECT_THAT(received(), ElementsAre(pid_and_time(31337)));
}

TEST_F(ExecListenerLoop, OverflowLinesCountSinceTheLastLine) {
    // The clock reads 0, 4, 8, 10 and 11 s at the overflows. The line at 0 s tells 1, the one at
    // 10 s tells those of 4, 8 and 10 s, and the one of 11 s is held. At 21 s, 11 s after the last
    // line, a plain datagram brings it out: 1 + 3 + 1 = 5.
    run({fail(ENOBUFS), fail(ENOBUFS, std::chrono::seconds(4)), fail(ENOBUFS, std::chrono::seconds(4)),
         fail(ENOBUFS, std::chrono::seconds(2)),  // 10 s after the first line
         fail(ENOBUFS, std::chrono::seconds(1)),
         step(exec_of(1)),
         Step{exec_of(2), std::chrono::seconds(10), {}}});  // held count told on the next datagram when due
    EXPECT_EQ(overflows.load(), 5u);
    EXPECT_THAT(warnings(), ElementsAre("Exec events were lost: the event queue overflowed 1 time(s)",
                                        "Exec events were lost: the event queue overflowed 3 time(s)",
                                        "Exec events were lost: the event queue overflowed 1 time(s)",
                                        "Exec listener stopped: Bad file descriptor (os error 9)"));
}

TEST_F(ExecListenerLoop, OverflowsCountInTheProcessWideCounterByDefault) {
    ScriptedSource source({fail(ENOBUFS)}, now);
    std::ostringstream out;
    // The counter is shared by the whole process and other tests may have raised it, so just the
    // difference is compared.
    const std::uint64_t before = lp::exec_overflow_counter().load();
    lp::run_exec_listener(source, root(), slot, out);
    EXPECT_EQ(lp::exec_overflow_counter().load(), before + 1);
}

TEST_F(ExecListenerLoop, OtherReceiveErrorsEndTheListener) {
    std::size_t left = 0;
    run({fail(EBADF), step(exec_of(31337))}, &left);
    // The exec event behind the error was left untouched: the loop returned on EBADF instead of
    // trying again.
    EXPECT_EQ(left, 1u);
    EXPECT_THAT(received(), IsEmpty());
    EXPECT_THAT(warnings(), ElementsAre("Exec listener stopped: Bad file descriptor (os error 9)"));
}

TEST_F(ExecListenerLoop, EmptySlotDropsEventsAndKeepsListening) {
    // Holding the sender here keeps the channel connected while the slot is empty.
    auto sender = slot.get();
    slot.replace(std::nullopt);
    // The slot is filled while the second receive is under way. Event 2 arrives because the loop
    // looks into the slot for each event, not once at the start; event 1 found it empty and is
    // gone.
    run({step(exec_of(1)), Step{exec_of(2), {}, [&] { slot.replace(sender); }}});
    EXPECT_THAT(received(), ElementsAre(pid_and_time(2)));
}

TEST_F(ExecListenerLoop, FailedSendPrintsTheSendErrorAndEnds) {
    receiver.reset();
    std::size_t left = 0;
    EXPECT_EQ(run({step(exec_of(1)), step(exec_of(2))}, &left), "Send error: sending on a disconnected channel\n");
    // The loop ended at the first failed send, so the second step was not taken. It ends with the
    // printed line alone, without a warning.
    EXPECT_EQ(left, 1u);
    EXPECT_THAT(warnings(), IsEmpty());
}

// A process whose event counts `bytes` against the byte cap: a command line of
// that many letters and no executable link.
void add_sized_process(const TempDir& tmp, std::uint32_t pid, std::size_t bytes) {
    // The letters survive decoding and trimming unchanged, so the size on disk is the size that is
    // counted.
    proc_testing::add_proc(tmp, std::to_string(pid), {.cmdline = std::string(bytes, 'a')});
}

TEST_F(ExecListenerLoop, EventsPastTheEventCapAreDroppedAsOverflowsUntilTheThreadTakesOne) {
    // These processes have no /proc entries, so their events count 0 bytes and just the cap of 10
    // events can be reached.
    caps = {.max_events = 10, .max_bytes = 1024};
    std::deque<Step> steps;
    // Pids 1 to 10 fill the queue and 11 is refused.
    for (std::uint32_t pid = 1; pid <= 11; ++pid) steps.push_back(step(exec_of(pid)));
    // The thread takes one event: the next one finds room again.
    steps.push_back(Step{exec_of(12), {}, [&] {
                             auto taken = receiver->try_recv();
                             ASSERT_TRUE(taken.has_value());
                             // Taking an event from the channel does not free its room by itself.
                             // release() takes off one event and the bytes given, which must be
                             // the same size that was counted when it was sent.
                             queued.release(lp::exec_event_bytes(*taken));
                         }});
    run(std::move(steps));
    std::vector<std::uint32_t> pids;
    for (const auto& e : received()) pids.push_back(e.pid.value_or(0));
    // Pid 1 was taken by the hook and 11 was refused; 12 got the room that 1 had left.
    EXPECT_THAT(pids, ElementsAre(2, 3, 4, 5, 6, 7, 8, 9, 10, 12));
    EXPECT_EQ(overflows.load(), 1u);
    // Ten were sent, one was released and one more was sent. The events drained just above still
    // count, since received() releases nothing.
    EXPECT_EQ(queued.events(), 10u);
    EXPECT_THAT(warnings(), ElementsAre("Exec events were lost: the event queue overflowed 1 time(s)",
                                        "Exec listener stopped: Bad file descriptor (os error 9)"));
}

TEST_F(ExecListenerLoop, EventsPastTheByteCapAreDroppedAndTheQueueKeepsWhatFits) {
    caps = {.max_events = 10, .max_bytes = 1024};
    // Queued bytes after each: 600, (+500 refused), 1000, 1024 (exactly the
    // cap), (+1 refused); alone, 1025 bytes never fit.
    const std::vector<std::pair<std::uint32_t, std::size_t>> sizes = {
        {101, 600}, {102, 500}, {103, 400}, {104, 24}, {105, 1}};
    // 600 + 500 = 1100 is over 1024, so 102 is refused, yet 103 still fits at 1000 and 104 at
    // 1024. A refusal does not close the queue for smaller events that follow.
    std::deque<Step> steps;
    for (const auto& [pid, bytes] : sizes) {
        add_sized_process(tmp, pid, bytes);
        steps.push_back(step(exec_of(pid)));
    }
    add_sized_process(tmp, 106, 1025);
    steps.push_back(Step{exec_of(106), {}, [&] {
                             // An empty queue: still too big on its own.
                             for (auto e = receiver->try_recv(); e; e = receiver->try_recv()) {
                                 queued.release(lp::exec_event_bytes(*e));
                             }
                             // Without an empty queue the refusal of 106 could be put down to
                             // events before it, and the test would not show the limit for a
                             // single event.
                             ASSERT_EQ(queued.events(), 0u);
                             ASSERT_EQ(queued.bytes(), 0u);
                         }});
    // Exactly the cap, with the queue empty: it fits, which also shows that the refused 106 left
    // no bytes behind.
    add_sized_process(tmp, 107, 1024);
    steps.push_back(step(exec_of(107)));
    run(std::move(steps));

    auto events = received();
    // Events 101, 103 and 104 were sent too, but the hook of 106 has already taken them.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].pid, 107u);
    EXPECT_EQ(events[0].command_line->size(), 1024u);
    EXPECT_EQ(queued.events(), 1u);
    EXPECT_EQ(queued.bytes(), 1024u);
    EXPECT_EQ(overflows.load(), 3u);  // 102, 105, 106
}

TEST_F(ExecListenerLoop, PathAndCommandLineBothCountAgainstTheByteCap) {
    caps = {.max_events = 10, .max_bytes = 20};
    add_process(201, {.exe = "/bin/0123456789", .cmdline = "abcde"});   // 15 + 5: fits exactly
    add_process(202, {.exe = "/b", .cmdline = ""});                      // 2 more: refused
    // "/bin/0123456789" is 15 bytes and "abcde" 5, which reaches the cap of 20. The 2 bytes of
    // "/b" would make 22. Counting one of the two fields alone would let 202 in.
    run({step(exec_of(201)), step(exec_of(202))});
    auto events = received();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].pid, 201u);
    EXPECT_EQ(queued.bytes(), 20u);
    EXPECT_EQ(overflows.load(), 1u);
}

TEST_F(ExecListenerLoop, FailedSendAndEmptySlotLeaveNoRoomTaken) {
    add_sized_process(tmp, 301, 100);
    {
        // Kept so that it can go back into the slot. The second run needs it there, or its event
        // would be dropped for the empty slot and would not reach the failing send.
        auto sender = slot.get();
        slot.replace(std::nullopt);
        run({step(exec_of(301))});
        EXPECT_EQ(queued.events(), 0u);
        EXPECT_EQ(queued.bytes(), 0u);
        slot.replace(sender);
    }
    receiver.reset();
    EXPECT_EQ(run({step(exec_of(301))}), "Send error: sending on a disconnected channel\n");
    EXPECT_EQ(queued.events(), 0u);
    EXPECT_EQ(queued.bytes(), 0u);
    // Events lost to an empty slot or a failed send are not overflows; that counter is for a full
    // queue.
    EXPECT_EQ(overflows.load(), 0u);
}

TEST_F(ExecListenerLoop, SentEventsCountInTheProcessWideQueueByDefault) {
    add_sized_process(tmp, 401, 7);
    ScriptedSource source({step(exec_of(401))}, now);
    std::ostringstream out;
    lp::ExecQueueCount& shared = lp::exec_queue_count();
    // Taken before the run because the count is shared by the process and need not start at 0.
    const std::uint64_t events_before = shared.events();
    const std::uint64_t bytes_before = shared.bytes();
    lp::run_exec_listener(source, root(), slot, out);
    EXPECT_EQ(shared.events(), events_before + 1);
    EXPECT_EQ(shared.bytes(), bytes_before + 7);
    // Gives back the room of the one 7-byte event, so the shared count is as it was for the tests
    // that follow.
    shared.release(7);
}

// The netlink source's socket calls, recorded; any of them can fail.
class FakeNetlinkCalls final : public lp::NetlinkCalls {
public:
    // When false, opening must stop before it makes a socket call.
    bool initial = true;
    std::map<std::string, int> failures;  // "socket", "rcvbuf", "bind", "listen", "ignore" -> errno
    // The calls in the order they came, failed ones included. The tests compare the whole list, so
    // an extra or missing call shows.
    std::vector<std::string> calls;
    std::vector<std::array<std::uint8_t, 40>> sent;
    std::vector<std::uint8_t> bound;
    // What receive() hands out in turn. Once it is empty, receive() fails with EBADF, which ends
    // the listener.
    std::deque<std::expected<ExecDatagram, int>> datagrams;

    bool in_initial_namespaces() override { return initial; }
    // 7 is just a made-up descriptor. The other calls check that they are given this same one.
    [[nodiscard]] std::expected<int, int> open_socket() override { return called("socket", 7); }
    [[nodiscard]] std::expected<void, int> set_receive_buffer(int fd, int bytes) override {
        EXPECT_EQ(fd, 7);
        // 4 << 20 is 4194304 bytes, the least the source may ask for.
        EXPECT_GE(bytes, 4 << 20);
        return unit(called("rcvbuf", 0));
    }
    [[nodiscard]] std::expected<void, int> bind(int fd, std::span<const std::uint8_t> address) override {
        EXPECT_EQ(fd, 7);
        // Copied, because the span refers to memory of the caller that may be gone when the test
        // looks at it.
        bound.assign(address.begin(), address.end());
        return unit(called("bind", 0));
    }
    [[nodiscard]] std::expected<void, int> send(int fd, std::span<const std::uint8_t> message) override {
        EXPECT_EQ(fd, 7);
        EXPECT_EQ(message.size(), 40u);
        std::array<std::uint8_t, 40> m{};
        // Copies at most 40 bytes, so a message of the wrong length fails the expectation above
        // instead of reading or writing out of bounds.
        std::copy_n(message.begin(), std::min<std::size_t>(message.size(), 40), m.begin());
        sent.push_back(m);
        // Byte 36 is the low byte of the operation, after the 16 and 20 bytes of headers. Naming
        // the call by it lets a test fail the subscription and leave the unsubscription alone. The
        // message is recorded even when the send is made to fail.
        return unit(called(m[36] == 1 ? "listen" : m[36] == 2 ? "ignore" : "send ?", 0));
    }
    [[nodiscard]] std::expected<ExecDatagram, int> receive(int fd) override {
        EXPECT_EQ(fd, 7);
        // Recorded directly, not through called(), so `failures` has no effect here: a failing
        // receive is queued in `datagrams`.
        calls.push_back("receive");
        if (datagrams.empty()) return std::unexpected(EBADF);
        auto d = std::move(datagrams.front());
        datagrams.pop_front();
        return d;
    }
    void close(int fd) override {
        EXPECT_EQ(fd, 7);
        calls.push_back("close");
    }

private:
    [[nodiscard]] std::expected<int, int> called(const std::string& name, int value) {
        // Recorded before the failure is looked up, so a failed call is in the list as well.
        calls.push_back(name);
        if (auto f = failures.find(name); f != failures.end()) return std::unexpected(f->second);
        return value;
    }
    // Drops the value and keeps the error, for the calls that return nothing on success.
    [[nodiscard]] static std::expected<void, int> unit(std::expected<int, int> r) {
        if (!r) return std::unexpected(r.error());
        return {};
    }
};

TEST(ExecListenerSource, StartFailuresCloseWhatWasOpenedAndNeverUnsubscribe) {
    struct Case {
        std::string name;
        bool initial;
        std::map<std::string, int> failures;
        std::string error;
        std::vector<std::string> calls;
    };
    // Each case fails one stage later than the one before. A close is expected just where a socket
    // was opened, and "ignore" nowhere, because no subscription had been made.
    const std::vector<Case> cases = {
        {"namespace", false, {}, "namespace: not in the initial pid and user namespaces", {}},
        {"socket", true, {{"socket", EPROTONOSUPPORT}}, "socket: Protocol not supported (os error 93)", {"socket"}},
        {"bind", true, {{"bind", EPERM}}, "bind: Operation not permitted (os error 1)",
         {"socket", "rcvbuf", "bind", "close"}},
        {"subscribe", true, {{"listen", ECONNREFUSED}}, "subscribe: Connection refused (os error 111)",
         {"socket", "rcvbuf", "bind", "listen", "close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNetlinkCalls calls;
        calls.initial = c.initial;
        calls.failures = c.failures;
        auto source = lp::NetlinkExecSource::open(calls);
        ASSERT_FALSE(source.has_value());
        EXPECT_EQ(source.error().display(), c.error);
        // Checked while the failed result is still in scope, so the close must have happened
        // inside open() itself.
        EXPECT_EQ(calls.calls, c.calls);
    }
}

TEST(ExecListenerSource, SubscribedSourceUnsubscribesExactlyOnceWhenDestroyed) {
    FakeNetlinkCalls calls;
    {
        auto source = lp::NetlinkExecSource::open(calls);
        ASSERT_TRUE(source.has_value()) << source.error().display();
        // Both objects are destroyed at the end of this block. The moved-from one must do nothing
        // then, or "ignore" and "close" would appear twice.
        lp::NetlinkExecSource moved(std::move(*source));
        // Moving makes no socket calls, and while the source lives there is no unsubscription.
        EXPECT_THAT(calls.calls, ElementsAre("socket", "rcvbuf", "bind", "listen"));
    }
    // "ignore" has to come before "close", since it is sent over the same socket.
    EXPECT_THAT(calls.calls, ElementsAre("socket", "rcvbuf", "bind", "listen", "ignore", "close"));
    const auto port = static_cast<std::uint32_t>(::getpid());
    const auto address = lp::netlink_bind_address(port);
    EXPECT_EQ(calls.bound, std::vector<std::uint8_t>(address.begin(), address.end()));
    // Both messages carry the port that was bound, which is the process id.
    EXPECT_THAT(calls.sent, ElementsAre(lp::proc_connector_message(port, lp::PROC_CN_MCAST_LISTEN),
                                        lp::proc_connector_message(port, lp::PROC_CN_MCAST_IGNORE)));
}

TEST(ExecListenerSource, RefusedReceiveBufferIsOnlyADebugLine) {
    CaptureLog log;
    FakeNetlinkCalls calls;
    // The source goes on with the buffer size it has: the call list below is the same as for a
    // start without failures.
    calls.failures = {{"rcvbuf", EPERM}};
    {
        auto source = lp::NetlinkExecSource::open(calls);
        ASSERT_TRUE(source.has_value()) << source.error().display();
    }
    // The block above has ended, so this covers the closing of the source too: the refused buffer
    // is the one line logged from start to end.
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, Level::Debug);
    EXPECT_THAT(log.records()[0].message, ::testing::HasSubstr("Operation not permitted (os error 1)"));
    EXPECT_THAT(calls.calls, ElementsAre("socket", "rcvbuf", "bind", "listen", "ignore", "close"));
}

TEST(ExecListenerSource, ListenerWarnsWhenItCannotStartAndUnsubscribesWhenItStops) {
    CaptureLog log;
    ExecEventSlot slot;
    std::ostringstream out;
    {
        FakeNetlinkCalls calls;
        // A failed start returns to the caller after one warning, with the socket closed and no
        // receive tried.
        calls.failures = {{"bind", EADDRINUSE}};
        lp::run_netlink_exec_listener(calls, support::HostRoot{.prefix = "/nonexistent"}, slot, out);
        EXPECT_THAT(calls.calls, ElementsAre("socket", "rcvbuf", "bind", "close"));
    }
    {
        FakeNetlinkCalls calls;
        // The interrupted receive is tried again, and the second one finds the queue empty and
        // gets EBADF. Hence two "receive" entries before the source unsubscribes and closes.
        calls.datagrams.push_back(std::unexpected(EINTR));
        lp::run_netlink_exec_listener(calls, support::HostRoot{.prefix = "/nonexistent"}, slot, out);
        EXPECT_THAT(calls.calls,
                    ElementsAre("socket", "rcvbuf", "bind", "listen", "receive", "receive", "ignore", "close"));
    }
    std::vector<std::string> warns;
    for (const auto& r : log.records()) {
        if (r.level == Level::Warn) warns.push_back(r.message);
    }
    // One warning per run, with different words: "not started" when opening failed, "stopped" when
    // a running listener ended on an error.
    EXPECT_THAT(warns, ElementsAre("Exec listener not started: bind: Address already in use (os error 98)",
                                   "Exec listener stopped: Bad file descriptor (os error 9)"));
    // That stream gets a line for a failed send, and neither run came as far as sending.
    EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace exec_listener_testing
