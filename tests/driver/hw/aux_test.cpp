// The auxiliary port and firmware download, asserted on the access trace and
// on the controller's memory.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "driver/hw/hw.h"
#include "tests/support/bench.h"

namespace {

using mirel_test::HwBench;
using mirel_test::Trace;
using W = std::pair<std::uint16_t, std::uint16_t>;

// Each test starts from a reset controller. The download buffer page and offset are copied from
// the card's configuration into the adapter, because the download path writes those two adapter
// fields to REG_AUX_PAGE and REG_AUX_OFFSET before it programs.
class AuxTest : public HwBench {
  protected:
    void SetUp() override {
        HwBench::SetUp();
        Driver([&] {
            ASSERT_EQ(HwResetController(a_), 0);
            a_->DownloadBufPage = card_->config().download_buffer_page;
            a_->DownloadBufOffset = card_->config().download_buffer_offset;
        });
    }
};

// Both directions send the same three key words in PARAM0 to PARAM2 order and differ only in the
// final REG_CONTROL value. The trace must hold exactly these four writes, so no command or
// acknowledgement may slip in. Enable followed by disable ends with the port closed.
TEST_F(AuxTest, KeyWordsGoToTheParametersBeforeTheControlBit) {
    struct Case {
        const char* name;
        USHORT (*op)(PADAPTER);
        std::uint16_t control;
    } cases[] = {{"enable", HwAuxEnable, AUX_ENABLE}, {"disable", HwAuxDisable, AUX_DISABLE}};
    for (const Case& c : cases) {
        std::size_t mark = Mark();
        Driver([&] { EXPECT_EQ(c.op(a_), 0) << c.name; });
        EXPECT_EQ(Since(mark).AllWrites(), (std::vector<W>{{REG_PARAM0, AUX_KEY0},
                                                          {REG_PARAM1, AUX_KEY1},
                                                          {REG_PARAM2, AUX_KEY2},
                                                          {REG_CONTROL, c.control}}))
            << c.name;
    }
    EXPECT_FALSE(card_->AuxPortOpen());
}

TEST_F(AuxTest, PortAlreadyInTheWantedStateIsLeftAlone) {
    std::size_t mark = Mark();
    // The port is closed after reset, so disabling it writes nothing.
    Driver([&] { EXPECT_EQ(HwAuxDisable(a_), 0); });
    EXPECT_TRUE(Since(mark).AllWrites().empty());
    Driver([&] { EXPECT_EQ(HwAuxEnable(a_), 0); });
    // The mark is taken only once the port is open, so the repeated enable is measured alone: one
    // REG_CONTROL read to learn the state, and no write.
    mark = Mark();
    Driver([&] { EXPECT_EQ(HwAuxEnable(a_), 0); });
    Trace t = Since(mark);
    EXPECT_TRUE(t.AllWrites().empty());
    EXPECT_EQ(t.Reads(REG_CONTROL), 1u);
}

TEST_F(AuxTest, PortThatNeverSwitchesTimesOutAfterAThousandPolls) {
    card_->faults().aux_stuck = true;
    std::size_t mark = Mark();
    Driver([&] { EXPECT_EQ(HwAuxEnable(a_), HW_ERR_TIMEOUT); });
    // The count is exact at 1001 REG_CONTROL reads, so any change to the poll limit or to the
    // initial state read shows up here.
    EXPECT_EQ(Since(mark).Reads(REG_CONTROL), 1001u);
}

TEST_F(AuxTest, BusyCommandRegisterAcknowledgesEvCmdAndWritesNoKey) {
    // Each operation waits for REG_COMMAND with its own limit, counted in
    // 16-bit arithmetic: 100 ms is 20001 polls, 1000 ms only 3393.
    struct Case {
        const char* name;
        std::function<bool(PADAPTER)> op;  // true on success
        std::size_t polls;
    } cases[] = {
        {"enable", [](PADAPTER a) { return HwAuxEnable(a) == 0; }, 20001},
        {"read", [](PADAPTER a) { USHORT word; return HwAuxRead(a, &word, 0x390000, 1) != 0; }, 20001},
        {"disable", [](PADAPTER a) { return HwAuxDisable(a) == 0; }, 3393},
    };
    card_->faults().command_busy_forever = true;
    for (const Case& c : cases) {
        std::size_t mark = Mark();
        sim::Micros start = scheduler_.Now();
        // Each op is wrapped to return true on success; for HwAuxRead that is a nonzero return,
        // the opposite sense of the enable and disable results.
        Driver([&] { EXPECT_FALSE(c.op(a_)) << c.name; });
        Trace t = Since(mark);
        EXPECT_EQ(t.AllWrites(), (std::vector<W>{{REG_EVENT_ACK, EV_CMD}})) << c.name;
        EXPECT_EQ(t.Reads(REG_COMMAND), c.polls) << c.name;
        // polls + 1 accesses are the REG_COMMAND polls plus the single EV_CMD acknowledgement,
        // e.g. 20002 for enable and 3394 for disable.
        EXPECT_EQ(t.accesses.size(), c.polls + 1) << c.name << ": nothing but the polls and the acknowledgement";
        // Simulated time advances 5 us per poll, so enable spends 20001 × 5 = 100005 us and
        // disable 3393 × 5 = 16965 us.
        EXPECT_EQ(scheduler_.Now() - start, c.polls * 5) << c.name << ": a 5 us stall after each poll";
    }
}

TEST_F(AuxTest, MemoryBlockReadAddressesPageAndOffset) {
    std::size_t mark = Mark();
    Driver([&] { EXPECT_EQ(HwReadControllerMemoryBlock(a_), 0); });
    Trace t = Since(mark);
    // After one page write and one offset write, 512 word reads from REG_AUX_DATA supply the 1024
    // bytes compared with the model's memory.
    EXPECT_EQ(t.WritesTo(REG_AUX_PAGE), std::vector<std::uint16_t>{0x7200});
    EXPECT_EQ(t.WritesTo(REG_AUX_OFFSET), std::vector<std::uint16_t>{0});
    EXPECT_EQ(t.Reads(REG_AUX_DATA), 512u);
    auto expected = card_->AuxMemory(0x390000, 1024);
    EXPECT_EQ(0, std::memcmp(a_->AuxReadBuffer, expected.data(), 1024));
    // The block read opens the port for itself and closes it again on success; the failing case
    // below leaves it open.
    EXPECT_FALSE(card_->AuxPortOpen()) << "closed again";
}

// The busy fault is timed for the moment the port finishes switching, so opening succeeds and the
// following command times out without the port being closed.
TEST_F(AuxTest, MemoryBlockReadThatFailsLeavesThePortOpen) {
    // The command register turns busy right when the port has opened.
    scheduler_.At(scheduler_.Now() + card_->config().timing.aux_switch,
                  [&] { card_->faults().command_busy_forever = true; });
    Driver([&] { EXPECT_EQ(HwReadControllerMemoryBlock(a_), HW_ERR_TIMEOUT); });
    EXPECT_TRUE(card_->AuxPortOpen());
}

TEST_F(AuxTest, ProgramModesAndTheirParameters) {
    card_->faults().command_result[0x0222] = 0;  // accepted without an open port
    card_->faults().command_result[0x0122] = 0;
    card_->faults().command_result[0x0022] = 0;
    card_->faults().command_result[0x0322] = 0;
    // The command code is the mode with 0x22 in its low byte, e.g. mode 0x0200 gives 0x0222. Mode
    // 0x0200 sends three parameters: the address 0x00123456 split into low word 0x3456 and high
    // word 0x0012, plus the length 0x0400. Mode 0x0100 sends only the two address words, and modes
    // 0x0000 and 0x0300 send none.
    struct Case {
        USHORT mode;
        USHORT code;
        std::vector<W> params;
        USHORT status;
    } cases[] = {
        {0x0200, 0x0222, {{REG_PARAM0, 0x3456}, {REG_PARAM1, 0x0012}, {REG_PARAM2, 0x0400}}, 0},
        {0x0100, 0x0122, {{REG_PARAM0, 0x3456}, {REG_PARAM1, 0x0012}}, 0},
        {0x0000, 0x0022, {}, 0},
        {0x0300, 0x0322, {}, 0},
    };
    for (const Case& c : cases) {
        std::size_t mark = Mark();
        Driver([&] { EXPECT_EQ(HwProgram(a_, c.mode, 0x00123456, 0x0400), c.status); });
        auto commands = Since(mark).Commands();
        ASSERT_EQ(commands.size(), 1u) << std::hex << c.mode;
        EXPECT_EQ(commands[0].code, c.code);
        EXPECT_EQ(commands[0].params, c.params) << std::hex << c.mode;
    }
    std::size_t mark = Mark();
    // Mode 0x0400 is not one of the four modes above and yields HW_ERR_TIMEOUT.
    Driver([&] { EXPECT_EQ(HwProgram(a_, 0x0400, 0x00123456, 0x0400), HW_ERR_TIMEOUT); });
    EXPECT_TRUE(Since(mark).accesses.empty()) << "an unknown mode touches nothing";
}

TEST_F(AuxTest, DownloadBlockProgramsItsWordsAtTheTargetAddress) {
    // The six bytes form three little-endian words, with 0x11, 0x22 becoming 0x2211, which is the
    // order checked on REG_AUX_DATA below.
    const UCHAR data[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    std::memcpy(a_->DownloadBuffer, data, sizeof data);
    a_->DownloadAddress = 0x00200000;
    a_->DownloadWordCount = 3;
    Driver([&] { ASSERT_EQ(HwAuxEnable(a_), 0); });
    std::size_t mark = Mark();
    Driver([&] { HwDownloadBlock(a_); });
    EXPECT_EQ(a_->DownloadFailed, 0);
    Trace t = Since(mark);
    auto commands = t.Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].code, 0x0222);
    // The target 0x00200000 splits into low word 0x0000 and high word 0x0020. The length parameter
    // counts bytes: 3 words × 2 = 6.
    EXPECT_EQ(commands[0].params, (std::vector<W>{{REG_PARAM0, 0x0000}, {REG_PARAM1, 0x0020}, {REG_PARAM2, 6}}));
    EXPECT_EQ(commands[1].code, 0x0322);
    EXPECT_EQ(t.WritesTo(REG_AUX_DATA), (std::vector<std::uint16_t>{0x2211, 0x4433, 0x6655}));
    // Page and offset of the download buffer are set before the program command.
    auto writes = t.AllWrites();
    EXPECT_EQ(writes[0], W(REG_AUX_PAGE, card_->config().download_buffer_page));
    EXPECT_EQ(writes[1], W(REG_AUX_OFFSET, card_->config().download_buffer_offset));
    EXPECT_EQ(card_->AuxMemory(0x00200000, 6), std::vector<std::uint8_t>(data, data + 6));
    EXPECT_EQ(card_->ProgrammedBlocks(), 1u);
}

TEST_F(AuxTest, FailedFirstProgramCommandStillSendsTheBlock) {
    a_->DownloadWordCount = 3;
    card_->faults().command_result[0x0222] = 0x05;
    Driver([&] { ASSERT_EQ(HwAuxEnable(a_), 0); });
    std::size_t mark = Mark();
    Driver([&] { HwDownloadBlock(a_); });
    // A refused first program command sets DownloadFailed but stops neither the data writes nor
    // the closing 0x0322 command.
    EXPECT_EQ(a_->DownloadFailed, 1);
    Trace t = Since(mark);
    EXPECT_EQ(t.Writes(REG_AUX_DATA), 3u);
    auto commands = t.Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1].code, 0x0322);
}

TEST_F(AuxTest, WordCountBeyondTheDownloadBufferIsCut) {
    a_->DownloadWordCount = 0xFFFF;
    card_->faults().command_result[0x0222] = 0;
    card_->faults().command_result[0x0322] = 0;
    std::size_t mark = Mark();
    Driver([&] { HwDownloadBlock(a_); });
    Trace t = Since(mark);
    // A word count of 0xFFFF is cut to the buffer's size, giving a length parameter of 8192 bytes
    // and 4096 word writes to REG_AUX_DATA.
    EXPECT_EQ(t.Commands()[0].params[2].second, 8192);
    EXPECT_EQ(t.Writes(REG_AUX_DATA), 4096u);
    expect_protocol_errors_ = true;  // the port was never opened
}

TEST_F(AuxTest, DownloadInProgressStretchesTheWaitOfAProgramCommand) {
    a_->DownloadInProgress = 1;
    card_->faults().no_cmd_event_for.insert(0x0222);
    sim::Micros start = scheduler_.Now();
    Driver([&] { EXPECT_EQ(HwProgram(a_, 0x0200, 0, 2), HW_ERR_TIMEOUT); });
    // 0x0222 has a 1000 ms limit, which the 16-bit count turns into 3393 polls. With
    // DownloadInProgress set, each poll stalls 1 ms instead of 5 us, so the wait lasts 3393000 us.
    EXPECT_EQ(scheduler_.Now() - start, 3393u * 1000u + 0u) << "3393 polls of 1 ms";
    a_->DownloadInProgress = 0;
}

}  // namespace
