// The private OIDs: configuration applied by a restart, status, the site
// survey, and the maintenance OIDs (firmware download, controller memory,
// indirect registers, monitor mode, user command, vendor protocol).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/driver/oid/oid_fixture.h"

namespace {

using mirel_test::OidTest;

// Each private set only stores its value in the adapter, and nothing reaches the controller until
// OID_PRIV_RESTART re-sends the stored settings with a single CMD_INIT. The test checks the stored
// values first, then the records the controller holds after the restart.
TEST_F(OidTest, SettingsAreStoredAndAppliedByARestart) {
    air::AccessPoint& ap = StartConnected();
    (void)ap;
    // Before any set, the ESSID answer is the configured name with its terminating zero, which is
    // 10 bytes for "mirel-lab".
    EXPECT_EQ(Answer(OID_PRIV_ESSID), Text(std::string("mirel-lab") + '\0'));
    struct Case {
        NDIS_OID oid;
        host::Bytes data;
    } cases[] = {
        {OID_PRIV_NETWORK_MODE, {0}},       {OID_PRIV_CHANNEL, {7, 0xEE}},      {OID_PRIV_AP_DENSITY, {2}},
        {OID_PRIV_PS_MODE, {1}},            {OID_PRIV_TRANSMIT_RATE, {4}},      {OID_PRIV_WEP_REQ, {0}},
        {OID_PRIV_MEDIUM_RESERVATION, {0x10, 0x27, 0, 0}}, {OID_PRIV_SPARE_BYTE, {9}},
    };
    // The CMD_INIT count taken here shows later that none of the sets issues an init on its own.
    std::size_t inits = Commands(CMD_INIT);
    for (const Case& c : cases) {
        auto r = S(c.oid, c.data);
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS) << std::hex << c.oid;
        // bytes_read is the full buffer length even where only part is kept: the channel set reads
        // both bytes but keeps only the low one, 7 from {7, 0xEE}.
        EXPECT_EQ(r.bytes_read, c.data.size());
    }
    EXPECT_EQ(Ulong(OID_PRIV_NETWORK_MODE), 0u);
    EXPECT_EQ(Ulong(OID_PRIV_CHANNEL), 7u) << "low byte";
    EXPECT_EQ(Ulong(OID_PRIV_AP_DENSITY), 2u);
    EXPECT_EQ(Ulong(OID_PRIV_PS_MODE), 1u);
    // Setting PS mode 1 makes the power-save state read back as 2, while StatusAnswers shows that
    // modes 0 and 2 give 1.
    EXPECT_EQ(Ulong(OID_PRIV_PS_STATE), 2u);
    EXPECT_EQ(Ulong(OID_PRIV_TRANSMIT_RATE), 4u);
    // OID_PRIV_RATE follows the transmit rate that was set just before.
    EXPECT_EQ(Ulong(OID_PRIV_RATE), 4u);
    // The four bytes are taken little-endian: 0x10 + 0x27 × 256 = 0x2710 = 10000.
    EXPECT_EQ(Ulong(OID_PRIV_MEDIUM_RESERVATION), 10000u);
    // The name is sent without a terminator, and its five bytes set EssidLength to 5.
    auto essid = S(OID_PRIV_ESSID, Text("adhoc"));
    EXPECT_EQ(essid.bytes_read, 5u);
    EXPECT_EQ(A()->EssidLength, 5);
    EXPECT_EQ(Commands(CMD_INIT), inits) << "stored only";
    // The controller still holds the old name, so the stored ESSID has not been written to it yet.
    EXPECT_EQ(card::NameFromRecord(*card_->Record(RID_DESIRED_SSID)), "mirel-lab");
    EXPECT_EQ(A()->RestartPending, 0) << "private sets stage nothing";
    // Applied by the restart, which marks the link down without telling NDIS.
    host_->ClearIndications(adapter_);
    // The indications were cleared just before this, so the emptiness check below sees only what
    // the restart itself reports.
    EXPECT_EQ(S(OID_PRIV_RESTART, {}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Commands(CMD_INIT), inits + 1);
    EXPECT_EQ(card::NameFromRecord(*card_->Record(RID_DESIRED_SSID)), "adhoc");
    // Records are read as words, with length and id first, so index 2 is the first data word, and
    // 10000 fits in one word.
    EXPECT_EQ((*card_->Record(RID_NETWORK_MODE))[2], 0);
    EXPECT_EQ((*card_->Record(RID_OWN_CHANNEL))[2], 7);
    EXPECT_EQ((*card_->Record(RID_MEDIUM_RESERVATION))[2], 10000);
    // The link state is 4 after the restart, against 1 while connected in StatusAnswers. Media
    // connect status 1 is the NDIS disconnected value, yet no indication was raised.
    EXPECT_EQ(Ulong(OID_PRIV_LINK_STATE), 4u);
    EXPECT_EQ(Ulong(OID_GEN_MEDIA_CONNECT_STATUS), 1u);
    EXPECT_TRUE(host_->StatusIndications(adapter_).empty());
    // The card starts an ad-hoc network; the link monitor reports it.
    ASSERT_TRUE(RunUntil([&] { return MediaConnected(); }, 3'000'000));
    EXPECT_EQ(host_->StatusIndications(adapter_), std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_CONNECT});
    // Too long a name is refused.
    auto long_name = S(OID_PRIV_ESSID, host::Bytes(33, 'x'));
    EXPECT_EQ(long_name.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(A()->EssidLength, 5);
    // An empty channel set is refused with bytes_needed of 1, since one byte is the least the
    // handler reads.
    auto empty = S(OID_PRIV_CHANNEL, {});
    EXPECT_EQ(empty.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(empty.bytes_needed, 1u);
}

// Status queries are answered from controller records and adapter fields. The edge cases follow:
// the BSSID after a restart, mode 3's channel, an empty station name and a refused record read.
TEST_F(OidTest, StatusAnswers) {
    // A 32-character station name fills its field, so the answer is exactly 32 bytes with no
    // terminator, unlike the two SSID answers that follow.
    registry_.SetText("StationName", std::string(32, 's'));
    air::AccessPoint& ap = StartConnected();
    EXPECT_EQ(Answer(OID_PRIV_STATION_NAME), host::Bytes(32, 's'));
    EXPECT_EQ(Answer(OID_PRIV_CURRENT_SSID), Text(std::string("mirel-lab") + '\0'));
    EXPECT_EQ(Answer(OID_PRIV_OWN_SSID), Text(std::string("mirel-lab") + '\0'));
    // The BSSID comes back as twelve lowercase hex digits with no separators and no terminator.
    EXPECT_EQ(Answer(OID_PRIV_BSSID_TEXT), Text("02005e100001"));
    (void)ap;
    EXPECT_EQ(Ulong(OID_PRIV_CHANNEL_MASK), 0x07FFu);
    EXPECT_EQ(Ulong(OID_PRIV_RECORD_FD11), 0x10u);
    EXPECT_EQ(Answer(OID_PRIV_RECORD_FD40), (host::Bytes{2, 0, 0, 0}));
    // While connected, the channel answered is the one the controller reports, 6 here. With
    // network mode 3 it is A()->Channel instead, as checked below.
    EXPECT_EQ(Ulong(OID_PRIV_CURRENT_CHANNEL), 6u);
    EXPECT_EQ(Ulong(OID_PRIV_LINK_STATE), 1u);
    EXPECT_EQ(Answer(OID_PRIV_DRIVER_VERSION), (host::Bytes{3, 0, 7, 0, 8, 0, 0, 0}));
    EXPECT_EQ(Answer(OID_PRIV_IDENTITY_FD20), (host::Bytes{2, 0, 1, 0, 4, 0, 0, 0}));
    EXPECT_EQ(Answer(OID_PRIV_IDENTITY_FD02), (host::Bytes{2, 0, 1, 0, 5, 0, 0, 0}));
    auto quality = Answer(OID_PRIV_LINK_QUALITY);
    ASSERT_EQ(quality.size(), 8u);
    EXPECT_EQ(quality[0], 50) << "-45 dBm";
    // 23 bytes is one short of the 24-byte counter block, so the query is refused and the full
    // size is reported as needed.
    auto counters = Q(OID_PRIV_COUNTERS, 23);
    EXPECT_EQ(counters.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(counters.bytes_needed, 24u);
    auto all = Answer(OID_PRIV_COUNTERS);
    ASSERT_EQ(all.size(), 24u);
    ULONG sent_ok;
    // The block starts with the frames-sent-ok counter, copied as a native ULONG.
    std::memcpy(&sent_ok, all.data(), 4);
    EXPECT_EQ(sent_ok, A()->FramesSentOk);
    // After a push and before the next connection the BSSID is all ones.
    S(OID_PRIV_RESTART, {});
    EXPECT_EQ(Answer(OID_PRIV_BSSID_TEXT), Text("ffffffffffff"));
    // Mode 3 answers the configured channel.
    A()->NetworkMode = 3;
    A()->Channel = 9;
    EXPECT_EQ(Ulong(OID_PRIV_CURRENT_CHANNEL), 9u);
    // PS modes 0 and 2 both read as state 1; only mode 1 gave state 2 in the first test.
    for (ULONG mode : {0u, 2u}) {
        A()->PSMode = mode;
        EXPECT_EQ(Ulong(OID_PRIV_PS_STATE), 1u);
    }
    // An empty name record answers success with nothing written, rather than failing.
    card_->SetRecord(RID_STATION_NAME, card::NameRecord(RID_STATION_NAME, ""));
    auto empty_name = Q(OID_PRIV_STATION_NAME);
    EXPECT_EQ(empty_name.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(empty_name.bytes_written, 0u);
    // A failing record read (result 3) turns the query into NDIS_STATUS_FAILURE.
    card_->faults().record_result[RID_STATION_NAME] = 3;
    EXPECT_EQ(Q(OID_PRIV_STATION_NAME).status, NDIS_STATUS_FAILURE);
}

// Keys are set as hexadecimal text and answered as the key bytes followed by one zero byte.
TEST_F(OidTest, KeysAsHexadecimalText) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    // Upper- and lower-case digits are both accepted. Ten digits give five bytes, answered as six
    // with the trailing zero.
    EXPECT_EQ(S(OID_PRIV_WEP_KEY1, Text("0a1B2c3D4e")).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Answer(OID_PRIV_WEP_KEY1), (host::Bytes{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0}));
    // 'g' is not a hex digit.
    auto bad = S(OID_PRIV_WEP_KEY1, Text("0a1B2c3D4g"));
    EXPECT_EQ(bad.status, NDIS_STATUS_SUCCESS) << "a bad digit clears the key and still succeeds";
    EXPECT_EQ(Answer(OID_PRIV_WEP_KEY1), host::Bytes(6, 0));
    // WEP_REQ 7 is set before slot 0 takes its 13-byte key.
    EXPECT_EQ(S(OID_PRIV_WEP_REQ, {7}).status, NDIS_STATUS_SUCCESS);
    // 26 digits give 13 bytes, answered as 14 with the trailing zero.
    EXPECT_EQ(S(OID_PRIV_WEP_KEY0, Text("000102030405060708090a0b0c")).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Answer(OID_PRIV_WEP_KEY0), (host::Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0}));
    EXPECT_EQ(Answer(OID_PRIV_WEP_KEY2).size(), 6u) << "slots 1 to 3 hold 40-bit keys";
    // Four digits are refused, and bytes_needed names the 26 digits a slot-0 key takes.
    auto short_text = S(OID_PRIV_WEP_KEY0, Text("0001"));
    EXPECT_EQ(short_text.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(short_text.bytes_needed, 26u);
    // The default key index re-keys the host engine at once.
    EXPECT_EQ(S(OID_PRIV_DEFAULT_KEY_ID, {2}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Ulong(OID_PRIV_DEFAULT_KEY_ID), 2u);
    // The key index sits in the top two bits of the IV's fourth byte: 2 << 6 = 0x80.
    EXPECT_EQ(A()->TxIv[3], 0x80);
    // The seed is the 3-byte IV followed by the key, so TxSeed[4] is key byte 1, which is 1 in
    // slot 0's key 00 01 02 and so on.
    EXPECT_EQ(A()->TxSeed[4], 1) << "13-byte keys come from slot 0";
}

// OID_PRIV_WINXP always reads four bytes and succeeds, but only some values turn A()->WinXP on.
TEST_F(OidTest, WinXpGate) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    struct Case {
        ULONG value;
        UCHAR winxp;
    } cases[] = {{0x10, 0}, {0x01, 1}, {0x08, 1}, {0, 0}};
    // 0x01 and 0x08 set the flag and 0x10 does not. The last case, 0, turns it back off after 0x08
    // had set it.
    for (const Case& c : cases) {
        auto r = SetUlong(OID_PRIV_WINXP, c.value);
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(r.bytes_read, 4u);
        EXPECT_EQ(A()->WinXP, c.winxp) << std::hex << c.value;
    }
}

// On newer firmware the survey start is a query, and it begins a controller scan even when the
// buffer is too short.
TEST_F(OidTest, SiteSurveyOnNewerFirmware) {
    StartConnected();
    auto start = Q(OID_PRIV_SURVEY_START, 0);
    // A zero-length buffer gets INVALID_LENGTH with 4 bytes needed, yet ScanState is already
    // SCAN_SURVEY and one scan request has been written.
    EXPECT_EQ(start.status, NDIS_STATUS_INVALID_LENGTH) << "the survey starts all the same";
    EXPECT_EQ(start.bytes_needed, 4u);
    EXPECT_EQ(A()->ScanState, SCAN_SURVEY);
    EXPECT_EQ(card_->RecordWrites(RID_SCAN_REQUEST), 1u);
    // Three seconds of simulated time let the link monitor re-issue the scan request at least
    // twice and fill BssList.
    RunFor(3'000'000);
    EXPECT_GE(card_->RecordWrites(RID_SCAN_REQUEST), 3u) << "repeated by the link monitor";
    EXPECT_GE(A()->BssList.NumberOfItems, 1u);
    // A 4-byte buffer is enough for the stop.
    EXPECT_EQ(Q(OID_PRIV_SURVEY_STOP, 4).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(A()->ScanState, SCAN_IDLE);
    auto results = Answer(OID_PRIV_SCAN_RESULTS);
    // On this firmware the results answer is 980 zero bytes even though BssList holds entries.
    ASSERT_EQ(results.size(), 980u);
    EXPECT_EQ(results, host::Bytes(980, 0));
}

// Older firmware surveys by switching the adapter to network mode 1 with the ESSID "ANY", and the
// stop puts the registry settings back.
TEST_F(OidTest, SiteSurveyOnOlderFirmware) {
    config_.newer_firmware = false;
    // NetworkMode 0 and ESSID "mine" are the values the stop must restore.
    registry_.SetNumber("NetworkMode", 0).SetText("ESSID", "mine");
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    air::PeerConfig ap;
    // A peer with the default configuration gives the survey something to find.
    AddPeer(ap);
    EXPECT_EQ(Q(OID_PRIV_SURVEY_START).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(A()->Essid), A()->EssidLength), "ANY");
    EXPECT_EQ(A()->NetworkMode, 1u);
    // This gives the survey two seconds to run.
    RunFor(2'000'000);
    auto results = Answer(OID_PRIV_SCAN_RESULTS);  // asks the controller first
    // The extra 200 ms let the answer to the inquiry that the results query sent reach BssList.
    RunFor(200'000);
    EXPECT_GE(A()->BssList.NumberOfItems, 1u);
    EXPECT_EQ(Q(OID_PRIV_SURVEY_STOP).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(A()->Essid), A()->EssidLength), "mine");
    EXPECT_EQ(A()->NetworkMode, 0u);
    EXPECT_EQ(A()->ScanState, SCAN_IDLE);
}

// The F100 answer copies the counter block the controller sent last and then asks for a fresh one,
// so a change shows up one query late.
TEST_F(OidTest, CounterBlockQueryAsksForTheNextOne) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    // The 77 placed in Tallies[0] is not seen by the first query, which returns the older 84-byte
    // block with 0 in that position.
    card_->Tallies()[0] = 77;
    auto first = Answer(OID_PRIV_INFO_F100);
    ASSERT_EQ(first.size(), 84u);
    EXPECT_EQ(first[0], 0) << "what the last frame said";
    // 5 ms lets the inquiry sent by the first query be answered.
    RunFor(5000);
    EXPECT_EQ(Answer(OID_PRIV_INFO_F100)[0], 77);
    // A refused inquiry fails the query.
    card_->faults().command_result[CMD_INQUIRE] = 3;
    EXPECT_EQ(Q(OID_PRIV_INFO_F100).status, NDIS_STATUS_FAILURE);
}

// The firmware download runs start, params, data, repeat and finish in that order, and the adapter
// stays down until OID_PRIV_RESTART.
TEST_F(OidTest, FirmwareDownloadThroughTheOids) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    // The status answer is one byte, so a zero-length buffer needs 1.
    auto status0 = Q(OID_PRIV_DOWNLOAD_STATUS, 0);
    EXPECT_EQ(status0.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(status0.bytes_needed, 1u);
    EXPECT_EQ(S(OID_PRIV_DOWNLOAD_START, {}).status, NDIS_STATUS_SUCCESS);
    // Start masks every controller interrupt and opens the auxiliary port.
    EXPECT_EQ(card_->InterruptMask(), 0);
    EXPECT_TRUE(card_->AuxPortOpen());
    // The params are big-endian. The first four bytes, 00 39 00 00, give address 0x00390000, and
    // the last two, 00 10, give 16 words, which makes a 32-byte block.
    EXPECT_EQ(S(OID_PRIV_DOWNLOAD_PARAMS, {0x00, 0x39, 0x00, 0x00, 0x00, 0x10}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(A()->DownloadAddress, 0x00390000u);
    EXPECT_EQ(A()->DownloadWordCount, 16);
    EXPECT_EQ(A()->DownloadInProgress, 1);
    host::Bytes block(32);
    for (int i = 0; i < 32; ++i) block[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0xA0 + i);
    // 31 bytes is one short of 16 words.
    auto short_data = S(OID_PRIV_DOWNLOAD_DATA, host::Bytes(31, 0));
    EXPECT_EQ(short_data.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(short_data.bytes_needed, 32u);
    // A full block lands at the download address and clears DownloadInProgress; status 0 means it
    // went through.
    EXPECT_EQ(S(OID_PRIV_DOWNLOAD_DATA, block).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(A()->DownloadInProgress, 0);
    EXPECT_EQ(Answer(OID_PRIV_DOWNLOAD_STATUS), host::Bytes{0});
    EXPECT_EQ(card_->AuxMemory(0x390000, 32), block);
    // The repeat with {0} programs the block again, which brings ProgrammedBlocks to 2.
    EXPECT_EQ(S(OID_PRIV_DOWNLOAD_REPEAT, {0}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(card_->ProgrammedBlocks(), 2u);
    // Finish commits the image and closes the auxiliary port.
    EXPECT_EQ(S(OID_PRIV_DOWNLOAD_FINISH, {}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(card_->CommittedImages(), 1u);
    EXPECT_FALSE(card_->AuxPortOpen());
    EXPECT_EQ(Answer(OID_PRIV_DOWNLOAD_STATUS), host::Bytes{0});
    // A block the controller rejects still succeeds; the status says so.
    S(OID_PRIV_DOWNLOAD_START, {});
    S(OID_PRIV_DOWNLOAD_PARAMS, {0x00, 0x39, 0x00, 0x00, 0x00, 0x10});
    // Result 5 for command 0x0222 makes the next block fail. The test expects the set to still
    // succeed while the status byte turns to 1.
    card_->faults().command_result[0x0222] = 5;
    EXPECT_EQ(S(OID_PRIV_DOWNLOAD_DATA, block).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Answer(OID_PRIV_DOWNLOAD_STATUS), host::Bytes{1});
    card_->faults().command_result.clear();
    // A block larger than the download buffer is refused.
    EXPECT_EQ(S(OID_PRIV_DOWNLOAD_PARAMS, {0x00, 0x39, 0x00, 0x00, 0x10, 0x01}).status, NDIS_STATUS_INVALID_LENGTH);
    // Finish is called here to close the port, and its status is not checked.
    S(OID_PRIV_DOWNLOAD_FINISH, {});
    // Only a restart brings the adapter back.
    EXPECT_EQ(S(OID_PRIV_RESTART, {}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(card_->InterruptMask(), INT_ENABLE_MASK);
    EXPECT_TRUE(card_->PortEnabled());
}

// Controller memory is read through the auxiliary port, and the indirect registers are read and
// written with one controller command per register.
TEST_F(OidTest, ControllerMemoryAndIndirectRegisters) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    // The memory answer is 1024 bytes from 0x390000, and the port is closed again afterwards.
    auto memory = Answer(OID_PRIV_MEMORY_READ);
    EXPECT_EQ(memory, card_->AuxMemory(0x390000, 1024));
    EXPECT_FALSE(card_->AuxPortOpen());
    std::size_t before = Commands(CMD_READ_INDIRECT);
    // A 64-byte buffer is refused with 255 bytes needed, yet 64 read commands were issued before
    // the size check.
    auto small = Q(OID_PRIV_INDIRECT_READ, 64);
    EXPECT_EQ(small.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(small.bytes_needed, 255u);
    EXPECT_EQ(Commands(CMD_READ_INDIRECT) - before, 64u) << "all commands issued first";
    // values[0] stays 0 and is never sent, because a write covers registers 1 to 49 only.
    host::Bytes values(50, 0);
    for (int i = 1; i < 50; ++i) values[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x80 + i);
    std::size_t mark = Mark();
    EXPECT_EQ(S(OID_PRIV_INDIRECT_WRITE, values).status, NDIS_STATUS_SUCCESS);
    auto commands = Since(mark).Commands();
    // There is one command per register from 1 to 49. The first parameter is twice the register
    // number: 2 for register 1 and 98 for register 49.
    ASSERT_EQ(commands.size(), 49u);
    EXPECT_EQ(commands.front().params[0].second, 2);
    EXPECT_EQ(commands.back().params[0].second, 98);
    // Registers that were not written keep 0x40 plus their number up to register 63, and from
    // register 64 on the read answers 0.
    auto read = Answer(OID_PRIV_INDIRECT_READ);
    ASSERT_EQ(read.size(), 255u);
    EXPECT_EQ(read[0], 0x40) << "register 0 is never written";
    EXPECT_EQ(read[1], 0x81);
    EXPECT_EQ(read[49], 0x80 + 49);
    EXPECT_EQ(read[63], 0x40 + 63);
    EXPECT_EQ(read[64], 0);
    // 49 bytes is one short of the 50 a write takes.
    EXPECT_EQ(S(OID_PRIV_INDIRECT_WRITE, host::Bytes(49, 0)).status, NDIS_STATUS_INVALID_LENGTH);
    // A refused write command fails the whole set.
    card_->faults().command_result[CMD_WRITE_INDIRECT] = 5;
    EXPECT_EQ(S(OID_PRIV_INDIRECT_WRITE, values).status, NDIS_STATUS_FAILURE);
}

// Monitor mode is turned on and off through the OIDs, with the 13-byte filter kept in the adapter.
// A raw controller command can be issued through OID_PRIV_USER_COMMAND.
TEST_F(OidTest, MonitorModeAndUserCommandThroughTheOids) {
    StartConnected();
    // The first seven bytes are flags and the last six are an address, the same layout the later
    // filter test builds.
    host::Bytes filter = {1, 0, 1, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    EXPECT_EQ(S(OID_PRIV_MONITOR_FILTER, filter).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(host::Bytes(A()->MonitorFilter, A()->MonitorFilter + 13), filter);
    EXPECT_EQ(S(OID_PRIV_MONITOR_ON, {}).status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(card_->InMonitorMode());
    // Turning monitor mode off restarts the adapter, which clears flags 0 to 3 but keeps the
    // address.
    EXPECT_EQ(S(OID_PRIV_MONITOR_OFF, {}).status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(card_->InMonitorMode());
    EXPECT_EQ(A()->MonitorFilter[0], 0) << "the restart cleared the first four flags";
    EXPECT_EQ(A()->MonitorFilter[7], 0x11);
    // Result 5 for command 0x0B38 makes the monitor-on set fail.
    card_->faults().command_result[0x0B38] = 5;
    EXPECT_EQ(S(OID_PRIV_MONITOR_ON, {}).status, NDIS_STATUS_FAILURE);
    card_->faults().command_result.clear();
    std::size_t mark = Mark();
    // Bytes 0-1 are the command code and bytes 2-3 its first parameter, both little-endian: 21 00
    // gives 0x0021 and 00 FC gives 0xFC00.
    EXPECT_EQ(S(OID_PRIV_USER_COMMAND, {0x21, 0x00, 0x00, 0xFC, 0, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
    auto commands = Since(mark).Commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].code, 0x0021);
    EXPECT_EQ(commands[0].params[0].second, 0xFC00);
    // The unlisted code 0x77 still returns success.
    EXPECT_EQ(S(OID_PRIV_USER_COMMAND, {0x77, 0, 0, 0, 0, 0, 0, 0}).status, NDIS_STATUS_SUCCESS) << "whatever the controller says";
}

// The vendor protocol exchanges information and user data with the access point through two OIDs.
TEST_F(OidTest, VendorProtocolThroughTheOids) {
    air::AccessPoint& ap = StartConnected();
    // The answer is 210 bytes: a flag at offset 0, the AP's name as a C string from byte 1, a
    // value at byte 193 and the received flag at byte 203.
    auto info = Answer(OID_PRIV_VENDOR_INFO);
    ASSERT_EQ(info.size(), 210u);
    EXPECT_EQ(info[0], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data() + 1)), "MIREL-AP");
    EXPECT_EQ(info[1 + 192], 4) << "VendorByte4";
    EXPECT_EQ(info[203], 1) << "VendorInfoReceived again";
    // The 20 ms let the query's request go out, making two requests counted in all.
    RunFor(20'000);
    EXPECT_EQ(ap.VendorRequests(), 2u) << "the query sent a fresh request";
    // User data: too long refused; sent only while connected.
    auto too_long = S(OID_PRIV_VENDOR_SEND, host::Bytes(44, 1));
    EXPECT_EQ(too_long.status, NDIS_STATUS_INVALID_LENGTH);
    // SendQueueDrained is set by hand before the send.
    A()->SendQueueDrained = 1;
    std::size_t before = ap.Received().size();
    auto sent = S(OID_PRIV_VENDOR_SEND, host::Bytes(43, 0x33));
    EXPECT_EQ(sent.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sent.bytes_read, 43u);
    // The 20 ms let the frame reach the AP, and its first payload byte is one of the 0x33 bytes.
    RunFor(20'000);
    ASSERT_EQ(ap.Received().size(), before + 1);
    EXPECT_EQ(ap.Received().back().payload[0], 0x33);
    // Link state 2 counts as not connected: the send still answers success, but nothing is stored
    // or sent.
    A()->LinkState = 2;
    host::Bytes stored(A()->VendorUserData, A()->VendorUserData + 10);
    EXPECT_EQ(S(OID_PRIV_VENDOR_SEND, host::Bytes(10, 0x44)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(host::Bytes(A()->VendorUserData, A()->VendorUserData + 10), stored) << "nothing stored while not connected";
    RunFor(20'000);
    EXPECT_EQ(ap.Received().size(), before + 1);
}

// Each case starts a fresh adapter, arms one controller fault, runs one OID and expects a plain
// failure with no byte counts. It then halts and checks that the controller saw no protocol
// errors.
TEST_F(OidTest, ControllerFailuresAreReportedAsFailures) {
    struct Case {
        const char* name;
        NDIS_OID oid;
        bool query;
        bool newer_firmware;
        std::function<void(OidTest&)> arrange;  // runs after a good start
        std::function<void(card::Faults&)> fault;
        // The memory read goes on reading after the port failed to open, as
        // it should (only the last step's status counts); the controller
        // notes every word read from the closed port.
        const char* tolerated = nullptr;
    } cases[] = {
        {"restart, port refused", OID_PRIV_RESTART, false, true, nullptr,
         [](card::Faults& f) { f.command_result[CMD_ENABLE] = 5; }},
        {"restart, no transmit buffers", OID_PRIV_RESTART, false, true, nullptr,
         [](card::Faults& f) { f.no_alloc_event = true; }},
        {"monitor off refused", OID_PRIV_MONITOR_OFF, false, true,
         [](OidTest& t) { EXPECT_EQ(t.S(OID_PRIV_MONITOR_ON, {}).status, NDIS_STATUS_SUCCESS); },
         [](card::Faults& f) { f.command_result[0x0F38] = 5; }},
        {"monitor off, restart refused", OID_PRIV_MONITOR_OFF, false, true,
         [](OidTest& t) { EXPECT_EQ(t.S(OID_PRIV_MONITOR_ON, {}).status, NDIS_STATUS_SUCCESS); },
         [](card::Faults& f) { f.command_result[CMD_ENABLE] = 5; }},
        {"memory read, port never opens", OID_PRIV_MEMORY_READ, true, true, nullptr,
         [](card::Faults& f) { f.aux_stuck = true; }, "auxiliary data read while the port is closed"},
        {"indirect read refused", OID_PRIV_INDIRECT_READ, true, true, nullptr,
         [](card::Faults& f) { f.command_result[CMD_READ_INDIRECT] = 5; }},
        {"RID_FD40 refused", OID_PRIV_RECORD_FD40, true, true, nullptr,
         [](card::Faults& f) { f.record_result[RID_FD40] = 3; }},
        {"link quality refused", OID_PRIV_LINK_QUALITY, true, true, nullptr,
         [](card::Faults& f) { f.record_result[RID_LINK_QUALITY] = 3; }},
        {"link quality, no command completion", OID_PRIV_LINK_QUALITY, true, true, nullptr,
         [](card::Faults& f) { f.no_cmd_event = true; }},
        {"older firmware's scan inquiry refused", OID_PRIV_SCAN_RESULTS, true, false, nullptr,
         [](card::Faults& f) { f.command_result[CMD_INQUIRE] = 3; }},
    };
    // A reset, a default controller config and adapter_ = -1 give each case its own start, with
    // the firmware kind the case names.
    for (const Case& c : cases) {
        Reset();
        config_ = card::ControllerConfig{};
        config_.newer_firmware = c.newer_firmware;
        adapter_ = -1;
        ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS) << c.name;
        // The arrange step, such as turning monitor mode on, runs before the fault so that it
        // succeeds.
        if (c.arrange) c.arrange(*this);
        // Faults are armed only after the start, so the start itself is unaffected.
        c.fault(card_->faults());
        if (c.query) {
            auto q = Q(c.oid);
            EXPECT_EQ(q.status, NDIS_STATUS_FAILURE) << c.name;
            // On failure neither count is reported, for queries or for sets.
            EXPECT_FALSE(q.bytes_written.has_value()) << c.name << ": nothing is copied";
            EXPECT_FALSE(q.bytes_needed.has_value()) << c.name;
        } else {
            auto r = S(c.oid, {});
            EXPECT_EQ(r.status, NDIS_STATUS_FAILURE) << c.name;
            EXPECT_FALSE(r.bytes_read.has_value()) << c.name;
            EXPECT_FALSE(r.bytes_needed.has_value()) << c.name;
        }
        // Faults are cleared before Halt so the shutdown itself is not disturbed.
        card_->faults() = card::Faults{};
        Halt();
        for (const auto& e : card_->ProtocolErrors()) {
            // Every protocol error fails the case unless it contains the case's tolerated text.
            if (c.tolerated == nullptr || e.find(c.tolerated) == std::string::npos) {
                ADD_FAILURE() << c.name << ": controller protocol error: " << e;
            }
        }
    }
}

// The download finish always runs program, close port and reset, in that order, and answers
// success. OID_PRIV_DOWNLOAD_STATUS turns to 1 if any of these steps, or the block before them,
// failed.
TEST_F(OidTest, DownloadFinishReportsItsOwnFailuresAndKeepsABlocksFailure) {
    // The params give address 0x00390000 and four words, so the block is 8 bytes.
    host::Bytes params = {0x00, 0x39, 0x00, 0x00, 0x00, 0x04};
    host::Bytes block(8, 0x5A);
    struct Case {
        const char* name;
        bool block_fails;
        std::function<void(card::Faults&)> finish_fault;
        UCHAR status;  // OID_PRIV_DOWNLOAD_STATUS after the finish
    } cases[] = {
        {"good block, clean finish", false, [](card::Faults&) {}, 0},
        {"failed block, clean finish", true, [](card::Faults&) {}, 1},
        {"program command refused", false, [](card::Faults& f) { f.command_result[0x0022] = 5; }, 1},
        {"port never closes", false, [](card::Faults& f) { f.aux_stuck = true; }, 1},
        {"reset refused", false, [](card::Faults& f) { f.command_result[CMD_INIT] = 5; }, 1},
    };
    for (const Case& c : cases) {
        Reset();
        adapter_ = -1;
        ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS) << c.name;
        ASSERT_EQ(S(OID_PRIV_DOWNLOAD_START, {}).status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(S(OID_PRIV_DOWNLOAD_PARAMS, params).status, NDIS_STATUS_SUCCESS);
        // Result 5 for 0x0222 fails the block only in the block_fails case.
        if (c.block_fails) card_->faults().command_result[0x0222] = 5;
        ASSERT_EQ(S(OID_PRIV_DOWNLOAD_DATA, block).status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(Answer(OID_PRIV_DOWNLOAD_STATUS), host::Bytes{c.block_fails ? UCHAR{1} : UCHAR{0}}) << c.name;
        // The block's fault is cleared so only the finish fault applies, and a block failure
        // already recorded must survive a clean finish.
        card_->faults() = card::Faults{};
        c.finish_fault(card_->faults());
        std::size_t mark = Mark();
        auto finish = S(OID_PRIV_DOWNLOAD_FINISH, {});
        EXPECT_EQ(finish.status, NDIS_STATUS_SUCCESS) << c.name << ": the finish always succeeds";
        // All three steps ran, in order, whatever failed.
        auto t = Since(mark);
        std::vector<std::string> steps;
        for (const auto& w : t.AllWrites()) {
            // Command-register writes of 0x0022 and CMD_INIT are taken as program and reset, and a
            // control-register write of AUX_DISABLE as closing the port.
            if (w.first == REG_COMMAND && (w.second == 0x0022 || w.second == CMD_INIT)) {
                steps.push_back(w.second == CMD_INIT ? "reset" : "program");
            }
            if (w.first == REG_CONTROL && w.second == AUX_DISABLE) steps.push_back("close port");
        }
        EXPECT_EQ(steps, (std::vector<std::string>{"program", "close port", "reset"})) << c.name;
        EXPECT_EQ(Answer(OID_PRIV_DOWNLOAD_STATUS), host::Bytes{c.status}) << c.name;
        card_->faults() = card::Faults{};
        // The restart brings the adapter back so that Halt runs against a working adapter.
        EXPECT_EQ(S(OID_PRIV_RESTART, {}).status, NDIS_STATUS_SUCCESS) << c.name;
        Halt();
        for (const auto& e : card_->ProtocolErrors()) ADD_FAILURE() << "controller protocol error: " << e;
    }
}

// Monitor mode with the address filter on: which address must match depends
// on the frame's distribution-system bits.
TEST_F(OidTest, MonitorFilterComparesTheAddressTheDistributionBitsName) {
    StartConnected();
    ASSERT_EQ(S(OID_PRIV_MONITOR_ON, {}).status, NDIS_STATUS_SUCCESS);
    const wifi::Mac wanted = {0x02, 0xB5, 0x51, 0xD0, 0x00, 0x01};
    const wifi::Mac other = {0x02, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C};
    // Data frames only, filtered on `wanted`.
    host::Bytes filter(13, 0);
    filter[3] = 1;
    filter[6] = 1;
    // Flags 3 and 6 are set, and bytes 7 to 12 of the filter hold the address to compare.
    std::copy(wanted.begin(), wanted.end(), filter.begin() + 7);
    ASSERT_EQ(S(OID_PRIV_MONITOR_FILTER, filter).status, NDIS_STATUS_SUCCESS);
    struct Case {
        const char* name;
        std::uint16_t ds;  // frame control bits 8 (to DS) and 9 (from DS)
        wifi::Mac a1, a2, a3;
        bool passes;
    } cases[] = {
        {"no DS bits, address 3 matches", 0x0000, other, other, wanted, true},
        {"no DS bits, only addresses 1 and 2 match", 0x0000, wanted, wanted, other, false},
        {"to DS, address 1 matches", 0x0100, wanted, other, other, true},
        {"to DS, only addresses 2 and 3 match", 0x0100, other, wanted, wanted, false},
        {"from DS, address 2 matches", 0x0200, other, wanted, other, true},
        {"from DS, only addresses 1 and 3 match", 0x0200, wanted, other, wanted, false},
        {"both DS bits: no address test", 0x0300, other, other, other, true},
    };
    // Clearing the indications leaves only the frames this loop sends.
    host_->ClearIndications(adapter_);
    // The first peer sends raw frames that nobody acknowledges.
    air::AccessPoint& sender = *peers_.front();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        wifi::Header h;
        // The DS bits go in bits 8 and 9 of frame control, ORed onto a data frame with subtype 0.
        h.frame_control = static_cast<std::uint16_t>(wifi::FrameControl(wifi::kTypeData, 0) | c.ds);
        h.addr1 = c.a1;
        h.addr2 = c.a2;
        h.addr3 = c.a3;
        // The sequence number sits above the 4 fragment bits, so each case gets its own number,
        // 0x700 + i.
        h.sequence_control = static_cast<std::uint16_t>((0x700 + i) << 4);
        // The 20-byte body is filled with 0xC0 + i, which the check below reads back to tell the
        // cases apart.
        sender.SendRaw(wifi::Build(h, wifi::Bytes(20, static_cast<std::uint8_t>(0xC0 + i))));
    }
    // No one acknowledges these: each goes out up to seven times before the
    // sender gives it up.
    ASSERT_TRUE(RunUntil([&] { return air_->Queued(sender.id()) == 0; }, 2'000'000));
    RunFor(20'000);
    // Each indication carries the 802.11 header from the frame control on;
    // the body bytes name the case.
    std::vector<bool> seen(std::size(cases), false);
    for (const auto& ind : host_->Indications(adapter_)) {
        // Lookaheads shorter than 25 bytes cannot hold the 24-byte header plus the first body
        // byte.
        if (ind.kind != host::Indication::Kind::kReceive || ind.lookahead.size() < 25) continue;
        // Bits 2 and 3 of the first frame-control byte are the type, and 0x08 is type 2, data.
        if ((ind.lookahead[0] & 0x0C) != 0x08) continue;  // data frames only
        // Byte 24, the first body byte after a three-address header, gives back the case index.
        // Any other traffic falls outside the range and is dropped by the bounds check.
        std::size_t i = static_cast<std::size_t>(ind.lookahead[24] - 0xC0);
        if (i < seen.size()) seen[i] = true;
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(seen[i], cases[i].passes) << cases[i].name;
    EXPECT_EQ(S(OID_PRIV_MONITOR_OFF, {}).status, NDIS_STATUS_SUCCESS);
}

}  // namespace
