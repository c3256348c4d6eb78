// The controller model driven directly through its register window, the way
// any driver would have to drive the silicon.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

#include "air/access_point.h"
#include "air/air.h"
#include "card/controller.h"
#include "sim/scheduler.h"

namespace {

using namespace card;

// Each test owns a scheduler and a controller built on it. Make replaces the controller with a
// fresh one on the same scheduler, which is how a test picks another config or starts over inside
// a loop.
class ControllerTest : public ::testing::Test {
  protected:
    void Make(ControllerConfig config = {}) { c_ = std::make_unique<Controller>(s_, config); }
    void SetUp() override { Make(); }

    std::uint16_t R(std::uint16_t offset) { return c_->ReadPort(offset); }
    void W(std::uint16_t offset, std::uint16_t value) { c_->WritePort(offset, value); }
    // The controller's timed effects, such as busy bits clearing and events arriving, happen as
    // the scheduler is advanced here.
    void Run(sim::Micros us) { s_.AdvanceTo(s_.Now() + us); }

    // Issues a command and waits for EV_CMD; returns the result code.
    std::uint16_t Command(std::uint16_t code, std::uint16_t p0 = 0, std::uint16_t p1 = 0, std::uint16_t p2 = 0) {
        while (R(reg::kCommand) & kBusy) Run(1);
        // Parameters go in before the command word, because writing the command register starts
        // the command at once; its busy bit shows right after the write.
        W(reg::kParam0, p0);
        W(reg::kParam1, p1);
        W(reg::kParam2, p2);
        W(reg::kCommand, code);
        // Polls in 5 µs steps for up to 100000 rounds, half a second of virtual time, so a command
        // that never completes fails the check below instead of hanging the test.
        for (int i = 0; i < 100000 && !(R(reg::kEventStatus) & ev::kCmd); ++i) Run(5);
        EXPECT_TRUE(R(reg::kEventStatus) & ev::kCmd) << "no EV_CMD for command " << code;
        // Bits 8 to 14 of the status hold the result; the mask drops bit 15, which marks the
        // result as posted.
        std::uint16_t result = (R(reg::kStatus) >> 8) & 0x7F;
        // Acknowledging clears EV_CMD so that the next command's completion can be told apart from
        // this one.
        W(reg::kEventAck, ev::kCmd);
        return result;
    }
    std::vector<std::uint16_t> ReadPath0(std::uint16_t select, std::size_t words) {
        // Setting the offset after the select starts the transfer and makes the path busy. Data
        // accesses before it is ready count as misuse, and each data read then moves one word on
        // from offset 0.
        W(reg::kSelect0, select);
        W(reg::kOffset0, 0);
        while (R(reg::kOffset0) & kBusy) Run(1);
        std::vector<std::uint16_t> out;
        for (std::size_t i = 0; i < words; ++i) out.push_back(R(reg::kData0));
        return out;
    }
    void WritePath1(std::uint16_t select, const std::vector<std::uint16_t>& words) {
        // The same sequence on path 1, where each data write stores one word and moves on.
        W(reg::kSelect1, select);
        W(reg::kOffset1, 0);
        while (R(reg::kOffset1) & kBusy) Run(1);
        for (std::uint16_t w : words) W(reg::kData1, w);
    }
    std::uint16_t Allocate() {
        // Asks for a 1660-byte buffer. The command completes first, and the frame id arrives later
        // with EV_ALLOC, which is waited for up to 1000 µs and acknowledged so the next allocation
        // raises it anew.
        EXPECT_EQ(Command(cmd::kAllocate, 1660), result::kOk);
        for (int i = 0; i < 1000 && !(R(reg::kEventStatus) & ev::kAlloc); ++i) Run(1);
        std::uint16_t fid = R(reg::kAllocFid);
        W(reg::kEventAck, ev::kAlloc);
        return fid;
    }

    // Declared before c_, so it is built before, and destroyed after, the controller that was
    // given it.
    sim::Scheduler s_;
    std::unique_ptr<Controller> c_;
};

TEST_F(ControllerTest, CommandIsBusyThenCompletesWithEvCmdAfterItsVirtualTime) {
    W(reg::kCommand, cmd::kEnable);
    EXPECT_TRUE(R(reg::kCommand) & kBusy);
    EXPECT_FALSE(R(reg::kEventStatus) & ev::kCmd);
    // Once command_busy has passed, the busy bit is clear but the enable has not completed; EV_CMD
    // comes only after command_enable more.
    Run(c_->config().timing.command_busy);
    EXPECT_FALSE(R(reg::kCommand) & kBusy);
    EXPECT_FALSE(R(reg::kEventStatus) & ev::kCmd);
    Run(c_->config().timing.command_enable);
    EXPECT_TRUE(R(reg::kEventStatus) & ev::kCmd);
    EXPECT_EQ((R(reg::kStatus) >> 8) & 0x7F, 0);
    EXPECT_TRUE(c_->PortEnabled());
    W(reg::kEventAck, ev::kCmd);
    // With EV_CMD acknowledged no event is left, so the status reads 0.
    EXPECT_EQ(R(reg::kEventStatus), 0);
    EXPECT_TRUE(c_->ProtocolErrors().empty());
}

TEST_F(ControllerTest, StatusMarksAPostedResultWithBit15) {
    c_->faults().command_result[cmd::kEnable] = 0x7E;
    W(reg::kCommand, cmd::kEnable);
    EXPECT_EQ(R(reg::kStatus) & kStatusPosted, 0) << "nothing is posted while the command runs";
    Run(c_->config().timing.command_enable);
    ASSERT_TRUE(R(reg::kEventStatus) & ev::kCmd);
    EXPECT_EQ(R(reg::kStatus), 0xFE01) << "posted, result 0x7E, command 0x01";
    W(reg::kEventAck, ev::kCmd);
    W(reg::kCommand, cmd::kDisable);
    EXPECT_EQ(R(reg::kStatus), 0x7E01) << "the old result stays readable, no longer posted";
    Run(c_->config().timing.command_disable);
    ASSERT_TRUE(R(reg::kEventStatus) & ev::kCmd);
    EXPECT_EQ(R(reg::kStatus), 0x8002) << "every completed command is posted, successful ones too";
}

TEST_F(ControllerTest, ResultCodesForUnknownAndInjectedCommands) {
    EXPECT_EQ(Command(0x0077), result::kUnknownCommand);
    c_->faults().command_result[cmd::kEnable] = 0x2A;
    EXPECT_EQ(Command(cmd::kEnable), 0x2A);
    EXPECT_FALSE(c_->PortEnabled()) << "a refused command has no effect";
}

TEST_F(ControllerTest, InitRestoresFirmwareDefaultsAndClearsEventsAndMemory) {
    // A record is a length word counting the words after it, then the record id, then data; {2,
    // kNetworkMode, 0} is the id plus one data word.
    WritePath1(rid::kNetworkMode, {2, rid::kNetworkMode, 0});
    // CMD_ACCESS with 0x0100 set stores the record from the buffer written on path 1. Without that
    // bit it reads the record into an image for path 0.
    EXPECT_EQ(Command(cmd::kAccess | 0x0100, rid::kNetworkMode), 0);
    EXPECT_EQ((*c_->Record(rid::kNetworkMode))[2], 0);
    std::uint16_t fid = Allocate();
    ASSERT_TRUE(c_->Frame(fid).has_value());
    W(reg::kIntEnable, 0x208F);
    c_->RaiseEvents(ev::kBit13);
    W(reg::kCommand, cmd::kInit);
    // One microsecond past the init time, so that the completion due at command_init has been
    // raised.
    Run(c_->config().timing.command_init + 1);
    EXPECT_EQ(R(reg::kEventStatus), ev::kCmd) << "only the completion of CMD_INIT is left";
    EXPECT_EQ(R(reg::kIntEnable), 0);
    EXPECT_FALSE(c_->Frame(fid).has_value());
    // Network mode is back at 1, the value a fresh controller reports.
    EXPECT_EQ((*c_->Record(rid::kNetworkMode))[2], 1);
}

// A scan the firmware has under way when the host resets it is forgotten:
// its results never arrive after CMD_INIT.
TEST_F(ControllerTest, InitForgetsAScanUnderWay) {
    // Both passes start from a fresh controller. The pass without CMD_INIT shows that the scan
    // results would arrive within the time waited, so the silence of the other pass means
    // something.
    for (bool init : {false, true}) {
        SCOPED_TRACE(init ? "CMD_INIT during the scan" : "no CMD_INIT");
        Make();
        ASSERT_EQ(Command(cmd::kInquire, info::kScan), 0);
        if (init) Command(cmd::kInit);
        Run(c_->config().timing.scan + c_->config().timing.command_init + 1000);
        EXPECT_EQ((R(reg::kEventStatus) & ev::kInfo) != 0, !init);
    }
}

TEST_F(ControllerTest, AllocatedBuffersArriveOneAtATimeWithTheirFrameIds) {
    W(reg::kCommand, cmd::kAllocate);  // PARAM0 is 0: refused
    Run(100);
    EXPECT_EQ((R(reg::kStatus) >> 8) & 0x7F, result::kBadParameter);
    W(reg::kEventAck, ev::kCmd);
    std::set<std::uint16_t> fids;
    // Four allocations give four distinct frame ids, and each buffer has the size that was asked
    // for.
    for (int i = 0; i < 4; ++i) fids.insert(Allocate());
    EXPECT_EQ(fids.size(), 4u);
    EXPECT_EQ(c_->AllocatedTxBuffers(), 4u);
    for (std::uint16_t fid : fids) EXPECT_EQ(c_->Frame(fid)->size(), 1660u);
}

// Each path works on the buffer it selected last, whichever buffer the
// other path or an earlier transfer used; a received buffer released by its
// acknowledgement reads as zeros through a path still set on it.
TEST_F(ControllerTest, PathsReachTheBufferSelectedLastAndNothingOfAReleasedOne) {
    const std::uint16_t a = Allocate();
    const std::uint16_t b = Allocate();
    // Each WritePath1 starts again at offset 0, so the third write replaces only a's first word;
    // b's second word was never written and reads 0.
    WritePath1(a, {0x1111, 0x1112});
    WritePath1(b, {0x2221});
    WritePath1(a, {0x1113});
    EXPECT_EQ(ReadPath0(a, 2), (std::vector<std::uint16_t>{0x1113, 0x1112}));
    EXPECT_EQ(ReadPath0(b, 2), (std::vector<std::uint16_t>{0x2221, 0}));

    // The injected bytes are read as little-endian words, so 0x34, 0x12 becomes 0x1234.
    c_->InjectReceiveBuffer({0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A});
    ASSERT_TRUE(R(reg::kEventStatus) & ev::kRx);
    const std::uint16_t rx = R(reg::kRxFid);
    EXPECT_EQ(ReadPath0(rx, 1), (std::vector<std::uint16_t>{0x1234}));
    W(reg::kEventAck, ev::kRx);
    EXPECT_FALSE(c_->Frame(rx).has_value()) << "released by its acknowledgement";
    EXPECT_EQ(R(reg::kData0), 0) << "the released buffer's bytes are gone";
}

TEST_F(ControllerTest, FrameMemoryLimitAnswersNoMemory) {
    ControllerConfig config;
    // A limit of two buffers, so the third allocation is refused.
    config.tx_buffer_limit = 2;
    Make(config);
    Allocate();
    Allocate();
    EXPECT_EQ(Command(cmd::kAllocate, 1660), result::kNoMemory);
}

TEST_F(ControllerTest, RecordsAreStoredAsWrittenAndReadWithTheCallersCount) {
    // The length word 4 announces the id and three data words, but only two follow. The record is
    // kept as the five words written, and a protocol error is logged.
    WritePath1(rid::kStationName, {0x12, rid::kStationName, 4, 'a' | 'b' << 8, 'c' | 'd' << 8});
    // Fewer words than the length word announces are still stored as written.
    EXPECT_EQ(Command(cmd::kAccess | 0x0100, rid::kStationName), 0);
    EXPECT_FALSE(c_->ProtocolErrors().empty());
    c_->ClearProtocolErrors();
    EXPECT_EQ(c_->Record(rid::kStationName)->size(), 5u);
    EXPECT_EQ(Command(cmd::kAccess, rid::kStationName), 0);
    // Reading eight words runs past the five stored, and the extra words read 0.
    auto words = ReadPath0(rid::kStationName, 8);
    EXPECT_EQ(words, (std::vector<std::uint16_t>{0x12, rid::kStationName, 4, 'a' | 'b' << 8, 'c' | 'd' << 8, 0, 0, 0}));
}

TEST_F(ControllerTest, RecordImageOfOneAccessServesOneTransfer) {
    const std::vector<std::uint16_t> mode = {2, rid::kNetworkMode, 1};
    const std::vector<std::uint16_t> quality = {4, rid::kLinkQuality, 0, 0, 0};
    // Each read behind its own CMD_ACCESS, also of the same record twice.
    EXPECT_EQ(Command(cmd::kAccess, rid::kNetworkMode), 0);
    EXPECT_EQ(ReadPath0(rid::kNetworkMode, 3), mode);
    EXPECT_EQ(Command(cmd::kAccess, rid::kNetworkMode), 0);
    EXPECT_EQ(ReadPath0(rid::kNetworkMode, 3), mode);
    // Two images taken before either is read; a setup that read nothing
    // (an abandoned transfer) uses nothing up.
    EXPECT_EQ(Command(cmd::kAccess, rid::kNetworkMode), 0);
    EXPECT_EQ(Command(cmd::kAccess, rid::kLinkQuality), 0);
    // A zero-word read sets up the path but moves no word, so the LinkQuality image is still there
    // for the later five-word read.
    EXPECT_EQ(ReadPath0(rid::kLinkQuality, 0), std::vector<std::uint16_t>{});
    // Images of different records wait side by side and can be read in either order.
    EXPECT_EQ(ReadPath0(rid::kNetworkMode, 3), mode);
    EXPECT_EQ(ReadPath0(rid::kLinkQuality, 5), quality);
    // gtest builds the streamed message only on failure, when the list is not empty, so front() is
    // reached only then.
    EXPECT_TRUE(c_->ProtocolErrors().empty()) << c_->ProtocolErrors().front();

    struct Case {
        const char* name;
        bool frame_between;  // a frame read on path 0 between the two record reads
        bool write_between;  // the record rewritten between access and read
    } cases[] = {{"read twice", false, false}, {"a frame read between", true, false}, {"rewritten", false, true}};
    for (const Case& c : cases) {
        c_->ClearProtocolErrors();
        // Each case takes a fresh image, then either reads it or rewrites the record before
        // reading, so the final three-word read finds the image used or stale.
        EXPECT_EQ(Command(cmd::kAccess, rid::kNetworkMode), 0);
        if (c.write_between) {
            WritePath1(rid::kNetworkMode, {2, rid::kNetworkMode, 0});
            EXPECT_EQ(Command(cmd::kAccess | 0x0100, rid::kNetworkMode), 0);
        } else {
            EXPECT_EQ(ReadPath0(rid::kNetworkMode, 3), mode) << c.name;
        }
        if (c.frame_between) {
            c_->QueueInfoFrame({2, info::kLinkStatus, 1});
            ReadPath0(R(reg::kInfoFid), 3);
        }
        // Zeros would also match the rewritten mode 0, so the error count below is what tells a
        // used image from a fresh one.
        EXPECT_EQ(ReadPath0(rid::kNetworkMode, 3), (std::vector<std::uint16_t>{0, 0, 0})) << c.name;
        EXPECT_EQ(c_->ProtocolErrors().size(), 3u) << c.name << ": one per word read from a used image";
    }
    c_->ClearProtocolErrors();
}

TEST_F(ControllerTest, InformationRecordsAreReadOnlyAndUnknownRecordsAreRefused) {
    WritePath1(rid::kChannelMask, {2, rid::kChannelMask, 0xFFFF});
    EXPECT_EQ(Command(cmd::kAccess | 0x0100, rid::kChannelMask), result::kReadOnly);
    EXPECT_EQ(Command(cmd::kAccess, 0xFC99), result::kNoSuchRecord);
    // The injected result for this one record comes back as the access's result code.
    c_->faults().record_result[rid::kFd11] = 0x33;
    EXPECT_EQ(Command(cmd::kAccess, rid::kFd11), 0x33);
}

TEST_F(ControllerTest, FactoryAddressIsALocallyAdministeredUnicastAddress) {
    EXPECT_EQ(Command(cmd::kAccess, rid::kMacAddress), 0);
    auto words = ReadPath0(rid::kMacAddress, 5);
    ASSERT_EQ(words[0], 4);
    // The first address byte is the low half of word 2. Bit 1 set marks a locally administered
    // address, and bit 0 clear marks a unicast one.
    EXPECT_EQ(words[2] & 0x03, 0x02) << "first byte: locally administered bit set, group bit clear";
    EXPECT_EQ(c_->StationAddress()[0], words[2] & 0xFF);
}

TEST_F(ControllerTest, FirmwareGenerationDecidesIdentityAndScanRequestRecord) {
    // Newer firmware is the default config. The older one changes words 4 and 5 of the identity
    // record and has no scan request record to write.
    EXPECT_EQ(*c_->Record(rid::kIdentityFd20), (std::vector<std::uint16_t>{5, rid::kIdentityFd20, 0x1F, 2, 1, 4}));
    EXPECT_TRUE(c_->Record(rid::kScanRequest).has_value());
    ControllerConfig older;
    older.newer_firmware = false;
    Make(older);
    EXPECT_EQ((*c_->Record(rid::kIdentityFd20))[4], 0);
    EXPECT_EQ((*c_->Record(rid::kIdentityFd20))[5], 8);
    WritePath1(rid::kScanRequest, {4, rid::kScanRequest, 0x1FFF, 3, 0});
    EXPECT_EQ(Command(cmd::kAccess | 0x0100, rid::kScanRequest), result::kNoSuchRecord);
}

TEST_F(ControllerTest, QueuedEventsOfOneKindWaitForTheAcknowledgement) {
    // Two frames of the same kind are queued; only the first raises EV_INFO, and the second is
    // raised event_requeue after the first is acknowledged.
    c_->QueueInfoFrame({2, 0xF200, 1});
    c_->QueueInfoFrame({2, 0xF200, 2});
    ASSERT_TRUE(R(reg::kEventStatus) & ev::kInfo);
    std::uint16_t first = R(reg::kInfoFid);
    EXPECT_EQ(ReadPath0(first, 3)[2], 1);
    W(reg::kEventAck, ev::kInfo);
    EXPECT_FALSE(R(reg::kEventStatus) & ev::kInfo);
    EXPECT_FALSE(c_->Frame(first).has_value()) << "an acknowledged information frame is released";
    Run(c_->config().timing.event_requeue);
    ASSERT_TRUE(R(reg::kEventStatus) & ev::kInfo);
    EXPECT_EQ(ReadPath0(R(reg::kInfoFid), 3)[2], 2);
}

TEST_F(ControllerTest, InterruptLineFollowsStatusAndMask) {
    // The event shows in the status while the mask is 0. The line rises only for events that are
    // both pending and enabled.
    c_->RaiseEvents(ev::kBit13);
    EXPECT_FALSE(c_->InterruptAsserted());
    W(reg::kIntEnable, 0x208F);
    EXPECT_TRUE(c_->InterruptAsserted());
    W(reg::kEventAck, ev::kBit13);
    EXPECT_FALSE(c_->InterruptAsserted());
    c_->RaiseEvents(ev::kCmd);
    EXPECT_FALSE(c_->InterruptAsserted()) << "EV_CMD is not in the working mask";
}

TEST_F(ControllerTest, PathMisuseIsRecorded) {
    std::uint16_t fid = Allocate();
    W(reg::kSelect1, fid);
    W(reg::kOffset1, 0);
    W(reg::kData1, 0x1234);  // before the path is ready
    ASSERT_EQ(c_->ProtocolErrors().size(), 1u);
    // Offset 1658 is the last word of the 1660-byte buffer, bytes 1658 and 1659; the write after
    // it would reach byte 1660.
    W(reg::kOffset1, 1658);
    Run(5);
    W(reg::kData1, 0xABCD);  // the last word of the buffer
    W(reg::kData1, 0xABCD);  // beyond it
    EXPECT_EQ(c_->ProtocolErrors().size(), 2u);
    // The last in-range write landed, with its low byte at 1658, while the write past the end was
    // refused.
    EXPECT_EQ((*c_->Frame(fid))[1658], 0xCD);
    c_->faults().path_busy_forever[0] = true;
    W(reg::kSelect0, fid);
    W(reg::kOffset0, 0);
    Run(1000);
    EXPECT_TRUE(R(reg::kOffset0) & kBusy);
}

// Words of a transfer under way pass every check of the path each time:
// whatever happens between two words (a new offset or select, a fault that
// holds the path, the card pulled, the end of the buffer) decides the next
// word exactly as it would the first, both ways, and every word is traced.
TEST_F(ControllerTest, EveryWordOfATransferUnderWayIsCheckedAndTraced) {
    struct Case {
        const char* name;
        std::uint16_t start;  // byte offset the transfer starts at
        std::function<void(std::uint16_t fid, int path)> between;
        bool read_error;      // the next read is a protocol error
        std::uint16_t read;   // and gives
        bool write_error;     // the next write is a protocol error
        bool written;         // and lands in the buffer
    };
    // The select and offset registers of the path under test; the other path is 1 - path.
    const auto select = [](int path) { return path == 0 ? reg::kSelect0 : reg::kSelect1; };
    const auto offset = [](int path) { return path == 0 ? reg::kOffset0 : reg::kOffset1; };
    // In "nothing", the third word read from offset 0 is bytes 4 and 5, which gives 0x0504. In
    // "the end of the buffer", starting at 1656 the two words cover bytes 1656 to 1659, and the
    // third falls at 1660, past the 1660-byte buffer.
    const Case cases[] = {
        {"nothing", 0, [](std::uint16_t, int) {}, false, 0x0504, false, true},
        {"a new offset: busy again", 0,
         [&](std::uint16_t, int path) { W(offset(path), 4); }, true, 0, true, false},
        {"a new select without an offset", 0,
         [&](std::uint16_t fid, int path) { W(select(path), fid); }, true, 0, true, false},
        {"a fault holds the path busy", 0,
         [this](std::uint16_t, int path) { c_->faults().path_busy_forever[path] = true; }, true, 0,
         true, false},
        {"the card pulled", 0, [this](std::uint16_t, int) { c_->Remove(); }, false, 0xFFFF, false, false},
        // a read past the end gives nothing; a write past it is refused
        {"the end of the buffer", 1656, [](std::uint16_t, int) {}, false, 0, true, false},
    };
    for (const Case& c : cases) {
        for (int path = 0; path < 2; ++path) {
            for (bool write : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (write ? ", writing" : ", reading") + " on path " +
                             std::to_string(path));
                // Every combination of case, path and direction starts from a fresh controller, so
                // a fault or removal from the previous run cannot leak in.
                Make();
                const std::uint16_t fid = Allocate();
                std::vector<std::uint8_t> fill(1660);
                // Byte i holds i modulo 256, so any word's expected value follows from its offset.
                for (std::size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<std::uint8_t>(i);
                const std::uint16_t data = path == 0 ? reg::kData0 : reg::kData1;
                // the buffer's bytes, written through the other path
                W(select(1 - path), fid);
                W(offset(1 - path), 0);
                Run(c_->config().timing.path_busy);
                for (std::size_t i = 0; i < fill.size(); i += 2) {
                    W(path == 0 ? reg::kData1 : reg::kData0, static_cast<std::uint16_t>(fill[i] | fill[i + 1] << 8));
                }
                W(select(path), fid);
                W(offset(path), c.start);
                // Waiting path_busy lets the two words below pass through a ready path.
                Run(c_->config().timing.path_busy);
                // two words checked and moved, then what comes between
                for (int i = 0; i < 2; ++i) {
                    if (write) {
                        W(data, static_cast<std::uint16_t>(0xA0A0 + i));
                    } else {
                        EXPECT_EQ(R(data), static_cast<std::uint16_t>(fill[c.start + 2 * i] | fill[c.start + 2 * i + 1] << 8));
                    }
                }
                // No error has occurred before the event in between, so any new error comes from
                // the single access after it.
                const std::size_t errors = c_->ProtocolErrors().size();
                EXPECT_EQ(errors, 0u) << c_->ProtocolErrors().front();
                c.between(fid, path);
                // Counted after the event in between, so exactly one trace entry belongs to the
                // access below.
                const std::size_t traced = c_->Trace().size();
                if (write) {
                    W(data, 0xBEEF);
                    const std::vector<std::uint8_t> after = *c_->Frame(fid);
                    const std::size_t at = c.start + 4u;
                    // The at + 1 < size test guards the end case, where at is 1660 and there are
                    // no bytes to compare.
                    const bool landed = at + 1 < after.size() && after[at] == 0xEF && after[at + 1] == 0xBE;
                    EXPECT_EQ(landed, c.written);
                    // The second word written, 0xA0A1, left its low byte 0xA1 two bytes after the
                    // start.
                    EXPECT_EQ(after[c.start + 2u], 0xA1) << "the words before it stay as written";
                } else {
                    EXPECT_EQ(R(data), c.read);
                }
                EXPECT_EQ(c_->ProtocolErrors().size() > errors, write ? c.write_error : c.read_error);
                ASSERT_EQ(c_->Trace().size(), traced + 1);
                const PortAccess& last = c_->Trace().back();
                EXPECT_EQ(last.write, write);
                EXPECT_EQ(last.offset, data);
                EXPECT_EQ(last.value, write ? 0xBEEF : c.read);
                EXPECT_EQ(last.time, s_.Now());
            }
        }
    }
}

TEST_F(ControllerTest, AuxiliaryPortOpensOnlyWithTheKey) {
    // Without the three key words in PARAM0 to PARAM2, enabling the port is refused and logged as
    // one protocol error.
    W(reg::kControl, kAuxEnable);
    Run(100);
    EXPECT_FALSE(c_->AuxPortOpen());
    EXPECT_EQ(c_->ProtocolErrors().size(), 1u);
    W(reg::kParam0, kAuxKey0);
    W(reg::kParam1, kAuxKey1);
    W(reg::kParam2, kAuxKey2);
    W(reg::kControl, kAuxEnable);
    EXPECT_EQ(R(reg::kControl) & kAuxStateMask, 0);
    // The state bits read 0 right after the key is given, and all of them are set once aux_switch
    // has passed.
    Run(c_->config().timing.aux_switch);
    EXPECT_EQ(R(reg::kControl) & kAuxStateMask, kAuxStateMask);
    // Page and offset select a byte address; each data access moves one word on.
    W(reg::kAuxPage, 0x7200);
    W(reg::kAuxOffset, 0);
    std::uint16_t w0 = R(reg::kAuxData);
    std::uint16_t w1 = R(reg::kAuxData);
    // The two words read through the data port must match the first four bytes at 0x390000, taken
    // in pairs with the low byte first.
    auto bytes = c_->AuxMemory(0x390000, 4);
    EXPECT_EQ(w0, bytes[0] | bytes[1] << 8);
    EXPECT_EQ(w1, bytes[2] | bytes[3] << 8);
    EXPECT_EQ(bytes[0], 'M');
}

TEST_F(ControllerTest, ProgramModesCopyTheDownloadBufferToTheTargetAddress) {
    // Refused while the auxiliary port is closed.
    EXPECT_EQ(Command(cmd::kProgram | 0x0200, 0x0000, 0x0012, 4), result::kBadState) << "port closed";
    W(reg::kParam0, kAuxKey0);
    W(reg::kParam1, kAuxKey1);
    W(reg::kParam2, kAuxKey2);
    W(reg::kControl, kAuxEnable);
    Run(100);
    EXPECT_EQ(Command(cmd::kProgram | 0x0300), result::kBadState) << "no block announced";
    // Mode 0x0200 announces the block. PARAM0 holds the low 16 bits and PARAM1 the high bits of
    // the target, so 0x3456 and 0x0012 give 0x123456, and PARAM2 gives its length of 4 bytes.
    EXPECT_EQ(Command(cmd::kProgram | 0x0200, 0x3456, 0x0012, 4), 0);
    // The block's bytes go into the download buffer through the auxiliary port as two
    // little-endian words.
    W(reg::kAuxPage, c_->config().download_buffer_page);
    W(reg::kAuxOffset, c_->config().download_buffer_offset);
    W(reg::kAuxData, 0xBEEF);
    W(reg::kAuxData, 0xCAFE);
    // Mode 0x0300 copies the announced block from the download buffer to its target.
    EXPECT_EQ(Command(cmd::kProgram | 0x0300), 0);
    EXPECT_EQ(c_->AuxMemory(0x123456, 4), (std::vector<std::uint8_t>{0xEF, 0xBE, 0xFE, 0xCA}));
    // The plain program command commits the image; one block and one image have gone through.
    EXPECT_EQ(Command(cmd::kProgram), 0);
    EXPECT_EQ(c_->ProgrammedBlocks(), 1u);
    EXPECT_EQ(c_->CommittedImages(), 1u);
}

TEST_F(ControllerTest, IndirectRegistersAnswerInResp0) {
    EXPECT_EQ(Command(cmd::kWriteIndirect, 10, 0x5A), 0);
    EXPECT_EQ(Command(cmd::kReadIndirect, 10), 0);
    EXPECT_EQ(R(reg::kResp0) & 0xFF, 0x5A);
    EXPECT_EQ(Command(cmd::kReadIndirect, 11), result::kBadParameter);
    EXPECT_EQ(Command(cmd::kWriteIndirect, 128, 1), result::kBadParameter);
}

TEST_F(ControllerTest, RemovedCardReadsAllOnes) {
    // After removal, port reads give 0xFFFF and a command written has no effect.
    c_->Remove();
    EXPECT_EQ(R(reg::kEventStatus), 0xFFFF);
    EXPECT_EQ(R(reg::kSwSupport0), 0xFFFF);
    W(reg::kCommand, cmd::kEnable);
    Run(1000);
    EXPECT_FALSE(c_->PortEnabled());
}

// A peek answers what the next read gives, while a command and a path are
// busy and once they are done, and leaves no trace; the ports that move on
// with each read are never peeked.
TEST_F(ControllerTest, APeekGivesWhatTheNextReadGivesAndLeavesNoTrace) {
    // A transfer on path 0 and an enable command are started, so round 0 peeks while both are busy
    // and round 1, 100000 µs later, peeks after both are done.
    const std::uint16_t fid = Allocate();
    W(reg::kSelect0, fid);
    W(reg::kOffset0, 4);
    W(reg::kParam0, 0);
    W(reg::kCommand, cmd::kEnable);
    for (int round = 0; round < 2; ++round) {
        // Offsets run four past the window, so refused offsets beyond it are covered as well as
        // the odd ones inside it.
        for (std::uint32_t offset = 0; offset < kWindowPorts + 4; offset += 1) {
            SCOPED_TRACE("offset " + std::to_string(offset) + ", round " + std::to_string(round));
            const std::size_t traced = c_->Trace().size();
            // The peek comes before the real read it is compared with, so the read cannot change
            // what was peeked.
            const std::optional<std::uint16_t> peeked = c_->PeekPort(offset);
            EXPECT_EQ(c_->Trace().size(), traced);
            const bool moves_on = offset == reg::kData0 || offset == reg::kData1 || offset == reg::kAuxData;
            const bool refused = offset >= kWindowPorts || (offset & 1) != 0;
            if (moves_on || refused) {
                EXPECT_FALSE(peeked.has_value());
                continue;
            }
            ASSERT_TRUE(peeked.has_value());
            EXPECT_EQ(*peeked, R(static_cast<std::uint16_t>(offset)));
        }
        if (round == 0) {
            EXPECT_TRUE(*c_->PeekPort(reg::kCommand) & kBusy);
            EXPECT_TRUE(*c_->PeekPort(reg::kOffset0) & kBusy);
        }
        Run(100000);
    }
    // A removed card peeks as all ones, even at a data port that is never peeked while the card is
    // present.
    c_->Remove();
    EXPECT_EQ(c_->PeekPort(reg::kData0), std::optional<std::uint16_t>(0xFFFF));
    EXPECT_EQ(c_->PeekPort(reg::kEventStatus), std::optional<std::uint16_t>(0xFFFF));
}

TEST_F(ControllerTest, TalliesArriveAsAnInformationFrame) {
    // Each tally is two words, low half first. Tally 0 = 0x00010002 reads as 2 then 1 at words 2
    // and 3, and tally 20 starts at word 2 + 2 * 20 = 42.
    c_->Tallies()[0] = 0x00010002;
    c_->Tallies()[20] = 7;
    EXPECT_EQ(Command(cmd::kInquire, info::kTallies), 0);
    ASSERT_TRUE(R(reg::kEventStatus) & ev::kInfo);
    auto words = ReadPath0(R(reg::kInfoFid), 44);
    // The 43 words after the length word are the id and 42 tally words.
    EXPECT_EQ(words[0], 43);
    EXPECT_EQ(words[1], info::kTallies);
    EXPECT_EQ(words[2], 2);
    EXPECT_EQ(words[3], 1);
    EXPECT_EQ(words[42], 7);
}

// Fragments heard over the air, as a transmitter sends them (or fails to).
struct Fragment {
    int from;  // transmitter 0 or 1
    std::uint16_t sequence, number;
    bool more;
    std::string data;
    sim::Micros after = 0;  // heard this long after the one before
};

const wifi::Mac kTransmitters[2] = {{0x02, 0x00, 0x5E, 0x40, 0x00, 0x01}, {0x02, 0x00, 0x5E, 0x40, 0x00, 0x02}};
const wifi::Bytes kKey = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E};

wifi::Bytes FragmentFrame(const Fragment& f, const wifi::Mac& to, bool wep) {
    wifi::Header h;
    h.frame_control = wifi::FrameControl(wifi::kTypeData, 0, f.more ? wifi::kMoreFragments : 0);
    h.addr1 = to;
    h.addr2 = kTransmitters[f.from];
    h.addr3 = kTransmitters[f.from];
    // The sequence number sits in the upper 12 bits and the fragment number in the low 4, so
    // sequence 7, fragment 1 gives 0x0071.
    h.sequence_control = static_cast<std::uint16_t>(f.sequence << 4 | f.number);
    wifi::Bytes body(f.data.begin(), f.data.end());
    if (wep) {
        h.frame_control |= wifi::kProtected;
        // Each fragment gets its own IV, 0x300 plus its number, under key index 0; Join loads the
        // same key as the controller's default key 0.
        body = wifi::WepEncrypt(kKey, 0x000300u + f.number, 0, body);
    }
    return wifi::Build(h, body);
}

struct ReassemblyCase {
    const char* name;
    bool wep;  // fragments encrypted, decrypted by the controller
    std::vector<Fragment> fragments;
    std::vector<std::string> delivered;
};

// Two fragments of this string make 2400 bytes, which the case expects never to be delivered.
const std::string kLong(1200, 'x');

// A train is delivered only when its fragments arrive numbered from 0 without gaps. Once a gap
// breaks a train, the late missing fragment does not revive it, and repeated fragments are
// dropped. Trains are kept per transmitter, so a matching sequence number from another transmitter
// does not mix in.
const ReassemblyCase kReassemblyCases[] = {
    {"in order", false, {{0, 1, 0, true, "one-"}, {0, 1, 1, true, "two-"}, {0, 1, 2, false, "three"}}, {"one-two-three"}},
    {"0 then 2", false, {{0, 1, 0, true, "one-"}, {0, 1, 2, false, "three"}}, {}},
    {"0, 2, then the missing 1", false,
     {{0, 1, 0, true, "one-"}, {0, 1, 2, false, "three"}, {0, 1, 1, true, "two-"}}, {}},
    {"retransmitted fragments", false,
     {{0, 1, 0, true, "one-"}, {0, 1, 0, true, "one-"}, {0, 1, 1, true, "two-"}, {0, 1, 1, true, "two-"},
      {0, 1, 2, false, "three"}},
     {"one-two-three"}},
    {"a new MSDU abandons the unfinished one", false,
     {{0, 1, 0, true, "old-"}, {0, 2, 0, true, "one-"}, {0, 1, 1, false, "late"}, {0, 2, 1, false, "two"}},
     {"one-two"}},
    {"two transmitters interleaved", false,
     {{0, 7, 0, true, "a0-"}, {1, 7, 0, true, "b0-"}, {0, 7, 1, false, "a1"}, {1, 7, 1, false, "b1"}},
     {"a0-a1", "b0-b1"}},
    {"the same sequence number from another transmitter", false,
     {{0, 7, 0, true, "one-"}, {1, 7, 1, false, "XX"}, {0, 7, 1, false, "two"}}, {"one-two"}},
    {"train outlives the receive lifetime", false,
     {{0, 1, 0, true, "one-"}, {0, 1, 1, false, "two", wifi::Reassembly::kDefaultLifetime + 1}}, {}},
    {"longer than an MSDU", false, {{0, 1, 0, true, kLong}, {0, 1, 1, false, kLong}}, {}},
    {"controller WEP: 0 then 2", true, {{0, 1, 0, true, "one-"}, {0, 1, 2, false, "three"}}, {}},
    {"controller WEP: retransmitted fragment", true,
     {{0, 1, 0, true, "one-"}, {0, 1, 1, true, "two-"}, {0, 1, 1, true, "two-"}, {0, 1, 2, false, "three"}},
     {"one-two-three"}},
};

class ReassemblyTest : public ControllerTest {
  protected:
    // The beacon-less mode: the link is up once the port is enabled.
    void Join(bool wep) {
        // With WEP, key 0 is written as little-endian words of kKey, where 0x1B0A holds bytes 0x0A
        // and 0x1B, and the WEP flag is set to 1.
        WritePath1(rid::kNetworkMode, {2, rid::kNetworkMode, 3});
        ASSERT_EQ(Command(cmd::kAccess | 0x0100, rid::kNetworkMode), 0);
        if (wep) {
            WritePath1(rid::kDefaultKey0, {4, rid::kDefaultKey0, 0x1B0A, 0x3D2C, 0x004E});
            ASSERT_EQ(Command(cmd::kAccess | 0x0100, rid::kDefaultKey0), 0);
            WritePath1(rid::kWepFlags, {2, rid::kWepFlags, 1});
            ASSERT_EQ(Command(cmd::kAccess | 0x0100, rid::kWepFlags), 0);
        }
        ASSERT_EQ(Command(cmd::kEnable), 0);
        // The link is joined once join_scan has passed after the enable.
        Run(c_->config().timing.join_scan + 1);
        ASSERT_EQ(c_->Link(), LinkState::kJoined);
    }
    // The data of every frame the controller hands up, in order.
    std::vector<std::string> Received() {
        std::vector<std::string> out;
        while (R(reg::kEventStatus) & ev::kRx) {
            std::uint16_t fid = R(reg::kRxFid);
            // Word 22 of the received frame's header gives the data length in bytes, and the data
            // starts at word 30.
            std::uint16_t length = ReadPath0(fid, 30)[22];
            // Each ReadPath0 starts at offset 0, so the whole frame is read again up to the end of
            // its data; 13 bytes need 30 + 7 = 37 words.
            auto words = ReadPath0(fid, 30 + (length + 1u) / 2);
            std::string data;
            for (std::size_t i = 0; i < length; ++i) {
                std::uint16_t w = words[30 + i / 2];
                // Even bytes sit in the low half of a word and odd bytes in the high half.
                data.push_back(static_cast<char>((i & 1) ? w >> 8 : w & 0xFF));
            }
            out.push_back(data);
            W(reg::kEventAck, ev::kRx);
            // A further queued receive is raised only event_requeue after the acknowledgement, so
            // the loop waits before checking again.
            Run(c_->config().timing.event_requeue);
        }
        return out;
    }
};

TEST_F(ReassemblyTest, OnlyWholeMsdusOfInOrderFragmentsGoUp) {
    for (const ReassemblyCase& c : kReassemblyCases) {
        Make();
        Join(c.wep);
        for (const Fragment& f : c.fragments) {
            Run(f.after);
            c_->InjectFrame(FragmentFrame(f, c_->StationAddress(), c.wep));
        }
        EXPECT_EQ(Received(), c.delivered) << c.name;
        // Reassembly faults must not show up as protocol errors in the test's use of the ports.
        EXPECT_TRUE(c_->ProtocolErrors().empty()) << c.name;
    }
}

TEST_F(ReassemblyTest, PeersReassembleTheSameWay) {
    air::Air air(s_);
    air::PeerConfig config;
    config.role = air::Role::kPseudoIbss;
    air::AccessPoint peer(air, config);
    struct Case {
        std::vector<Fragment> fragments;
        std::vector<std::string> delivered;
    } cases[] = {{{{0, 1, 0, true, "one-"}, {0, 1, 2, false, "three"}}, {}},
                 {{{0, 2, 0, true, "one-"}, {0, 2, 0, true, "one-"}, {0, 2, 1, false, "two"}}, {"one-two"}}};
    for (const Case& c : cases) {
        peer.ClearReceived();
        // The same fragments are fed to the peer directly, addressed to its own configured
        // address.
        for (const Fragment& f : c.fragments) peer.OnFrame(FragmentFrame(f, config.address, false), -40, -1);
        std::vector<std::string> delivered;
        for (const wifi::Ethernet& e : peer.Received()) delivered.emplace_back(e.payload.begin(), e.payload.end());
        EXPECT_EQ(delivered, c.delivered);
    }
}

}  // namespace
