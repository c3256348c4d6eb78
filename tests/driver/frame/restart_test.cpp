// Card restart and the configuration push.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "driver/frame/frame.h"
#include "driver/hw/hw.h"
#include "driver/netmgmt/netmgmt.h"
#include "tests/support/bench.h"

namespace {

using mirel_test::World;

// Adds two helpers to World: PushOf, which renders the record traffic of one configuration push,
// and Restart, which runs CardRestart inside the driver context.
class RestartTest : public World {
  protected:
    // The record reads ("R FC01") and writes ("W FC00") of the last restart's push.
    std::vector<std::string> PushOf(std::size_t mark) {
        // Skips everything before the first CMD_INIT and stops at the first CMD_ALLOCATE. Only
        // CMD_ACCESS ("R") and CMD_ACCESS_WRITE ("W") with parameters are kept, the record id
        // being the first parameter's value in four hex digits.
        std::vector<std::string> out;
        bool in_push = false;
        for (const auto& c : Since(mark).Commands()) {
            if (c.code == CMD_INIT) in_push = true;
            if (c.code == CMD_ALLOCATE) break;
            if (!in_push || c.params.empty()) continue;
            char buf[16];
            if (c.code == CMD_ACCESS) std::snprintf(buf, sizeof buf, "R %04X", c.params[0].second);
            if (c.code == CMD_ACCESS_WRITE) std::snprintf(buf, sizeof buf, "W %04X", c.params[0].second);
            if (c.code == CMD_ACCESS || c.code == CMD_ACCESS_WRITE) out.push_back(buf);
        }
        return out;
    }
    USHORT Restart() {
        // Starts at 0xFFFF, so a lambda that never ran shows as a failure instead of a false 0.
        USHORT status = 0xFFFF;
        Driver([&] { status = CardRestart(A()); });
        return status;
    }
};

TEST_F(RestartTest, InitializationPushesTheConfigurationInItsFixedOrder) {
    struct Case {
        const char* name;
        std::function<void(host::Registry&)> registry;
        std::vector<std::string> push;
    };
    // 26 entries in their fixed order. A configured network address adds "W FC01" right after the
    // read of FC01. Mode 3 adds "W FCB3" at index 24, between "W FC84" and "W FCB0".
    std::vector<std::string> base = {"R FC01", "W FC00", "W FC02", "W FC04", "R FD10", "R FD11", "R FD01",
                                     "R FD02", "R FD20", "W FC03", "W FC06", "W FC09", "W FC0A", "W FC0E",
                                     "W FC28", "W FC23", "W FC24", "W FC25", "W FC26", "W FC27", "W FC2A",
                                     "W FC82", "W FC83", "W FC84", "W FCB0", "W FCE0"};
    std::vector<std::string> with_address = base;
    with_address.insert(with_address.begin() + 1, "W FC01");
    std::vector<std::string> mode3 = base;
    mode3.insert(mode3.begin() + 24, "W FCB3");
    // Initialization reads RID_FD0D right after the push, in every mode.
    for (auto* push : {&base, &with_address, &mode3}) push->push_back("R FD0D");
    Case cases[] = {
        {"defaults", [](host::Registry&) {}, base},
        {"network address", [](host::Registry& r) { r.SetNetworkAddress("02AABBCCDDEE"); }, with_address},
        {"network mode 3", [](host::Registry& r) { r.SetNumber("NetworkMode", 3); }, mode3},
    };
    for (const Case& c : cases) {
        Reset();
        registry_ = host::Registry();
        // The registry is rebuilt with only the port and interrupt, so no other keyword can change
        // the push.
        registry_.SetText("IoBaseAddress", "300").SetText("InterruptNumber", "10");
        c.registry(registry_);
        adapter_ = -1;
        ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS) << c.name;
        EXPECT_EQ(PushOf(0), c.push) << c.name;
        // A restart pushes the same, and the address in use is always written:
        // the first push made it a copy of the factory address.
        std::size_t mark = Mark();
        EXPECT_EQ(Restart(), 0) << c.name;
        // A restart is expected to send the initialization push without the trailing "R FD0D", and
        // always with "W FC01". For the defaults case that means 27 − 1 + 1 = 27 entries.
        std::vector<std::string> restart = c.push;
        if (restart.back() == "R FD0D") restart.pop_back();
        if (restart[1] != "W FC01") restart.insert(restart.begin() + 1, "W FC01");
        EXPECT_EQ(PushOf(mark), restart) << c.name;
        Halt();
    }
}

TEST_F(RestartTest, ThePushWritesEveryRegistryValueIntoItsRecord) {
    // Every value differs from its default, and from the others, so that a
    // value left out, written as a default or written into the wrong record
    // shows. Mode 3 keeps the configured channel and adds the basic rates.
    registry_.SetNumber("NetworkMode", 3)
        .SetText("ESSID", "lab-net")
        .SetText("StationName", "bench-7")
        .SetNumber("APDensity", 0x0302)
        .SetNumber("Channel", 6)
        .SetNumber("TransmitRate", 4)
        .SetNumber("MediumReservation", 2000)
        .SetNumber("PSMode", 1)
        .SetNumber("PSLevel", 0x0105)
        .SetNumber("WepReq", 3)
        .SetNumber("DefaultKeyId", 2)
        .SetText("DefaultKeys", "0102030405" "1112131415" "2122232425" "3132333435")
        .SetNumber("EncryptInDriver", 0)
        .SetNumber("DecryptInDriver", 5)
        .SetNumber("WEPFactor", 1)
        .SetNumber("ShortPreamble", 0)
        .SetNumber("AuthenticationType", 2)
        .SetNumber("FragThresh", 1024)
        .SetNetworkAddress("02AABBCCDDEE");
    // Words are compared as the controller holds them: length word, id, then data in little-endian
    // pairs. The address 02AABBCCDDEE becomes 0xAA02 0xCCBB 0xEEDD, and key 0102030405 becomes
    // 0x0201 0x0403 0x0005. APDensity 0x0302 and PSLevel 0x0105 keep only their low bytes, 0x02
    // and 0x05.
    struct Record {
        std::uint16_t rid;
        std::vector<std::uint16_t> words;  // length word, identifier, the data words that are defined
        const char* name = nullptr;        // name records: the characters after the length
    } records[] = {
        {RID_NETWORK_MODE, {2, RID_NETWORK_MODE, 3}},
        {RID_MAC_ADDRESS, {4, RID_MAC_ADDRESS, 0xAA02, 0xCCBB, 0xEEDD}},
        {RID_DESIRED_SSID, {0x12, RID_DESIRED_SSID, 7}, "lab-net"},
        {RID_OWN_SSID, {0x12, RID_OWN_SSID, 7}, "lab-net"},
        {RID_OWN_CHANNEL, {2, RID_OWN_CHANNEL, 6}},
        {RID_AP_DENSITY, {2, RID_AP_DENSITY, 0x02}},  // a byte record: the low 8 bits
        {RID_PS_MODE, {2, RID_PS_MODE, 1}},
        {RID_PS_LEVEL, {2, RID_PS_LEVEL, 0x05}},
        {RID_STATION_NAME, {0x12, RID_STATION_NAME, 7}, "bench-7"},
        {RID_WEP_FLAGS, {2, RID_WEP_FLAGS, 0x21}},  // WepReq 3, factor 1, neither host flag
        {RID_DEFAULT_KEY_ID, {2, RID_DEFAULT_KEY_ID, 2}},
        {RID_DEFAULT_KEY0, {4, RID_DEFAULT_KEY0, 0x0201, 0x0403, 0x0005}},
        {RID_DEFAULT_KEY1, {4, RID_DEFAULT_KEY1, 0x1211, 0x1413, 0x0015}},
        {RID_DEFAULT_KEY2, {4, RID_DEFAULT_KEY2, 0x2221, 0x2423, 0x0025}},
        {RID_DEFAULT_KEY3, {4, RID_DEFAULT_KEY3, 0x3231, 0x3433, 0x0035}},
        {RID_AUTHENTICATION_TYPE, {4, RID_AUTHENTICATION_TYPE, 2}},
        {RID_FRAG_THRESHOLD, {2, RID_FRAG_THRESHOLD, 1024}},
        {RID_MEDIUM_RESERVATION, {2, RID_MEDIUM_RESERVATION, 2000}},
        {RID_TRANSMIT_RATE, {2, RID_TRANSMIT_RATE, 4}},
        {RID_BASIC_RATES, {2, RID_BASIC_RATES, 0x000F}},
        {RID_SHORT_PREAMBLE, {2, RID_SHORT_PREAMBLE, 0}},
        {RID_FCE0, {2, RID_FCE0, 0}},
    };
    // Only the listed leading words are compared, so a record may be longer. Name records are also
    // decoded and checked as whole names.
    auto expect_pushed = [&](const char* when) {
        for (const Record& r : records) {
            auto held = card_->Record(r.rid);
            // A failed ASSERT here returns from the lambda only, ending the checks for this round
            // but not the test.
            ASSERT_TRUE(held.has_value()) << when << std::hex << ": " << r.rid;
            ASSERT_GE(held->size(), r.words.size()) << when << std::hex << ": " << r.rid;
            EXPECT_EQ(std::vector<std::uint16_t>(held->begin(), held->begin() + static_cast<std::ptrdiff_t>(r.words.size())),
                      r.words)
                << when << std::hex << ": " << r.rid;
            if (r.name != nullptr) {
                EXPECT_EQ(card::NameFromRecord(*held), r.name) << when << std::hex << ": " << r.rid;
            }
        }
    };
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    expect_pushed("initialization");
    // The controller forgets its records when it is reset; a restart pushes
    // them again.
    EXPECT_EQ(Restart(), 0);
    expect_pushed("restart");
}

TEST_F(RestartTest, InfrastructureChannelComesFromTheFactoryAddress) {
    struct Case {
        std::uint8_t byte4, byte5;
        ULONG channel;
    } cases[] = {{0x00, 0x0C, 13}, {0x00, 0x0D, 1}, {0x01, 0x00, 10}, {0xFF, 0xFF, 3}};
    for (const Case& c : cases) {
        Reset();
        config_.factory_mac = {0x02, 0x4D, 0x52, 0x00, c.byte4, c.byte5};
        ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(A()->Channel, c.channel) << std::hex << int(c.byte4) << int(c.byte5);
        // Word 2 comes after the length and the id, and holds the channel that was written.
        EXPECT_EQ((*card_->Record(RID_OWN_CHANNEL))[2], c.channel);
        Halt();
    }
}

TEST_F(RestartTest, AddressesAfterThePush) {
    // Without a configured address, current equals permanent equals factory, and RID_MAC_ADDRESS
    // is never written. With one, the controller takes the configured address while
    // PermanentAddress stays the factory one.
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(A()->CurrentAddress, A()->PermanentAddress, 6)) << "no address configured";
    EXPECT_EQ(0, std::memcmp(A()->PermanentAddress, config_.factory_mac.data(), 6));
    EXPECT_EQ(card_->RecordWrites(RID_MAC_ADDRESS), 0u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(A()->CurrentBssid[i], 0xFF) << "until a connection";
    Halt();
    registry_.SetNetworkAddress("02AABBCCDDEE");
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(card_->StationAddress(), (card::MacAddress{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}));
    EXPECT_EQ(0, std::memcmp(A()->PermanentAddress, config_.factory_mac.data(), 6));
}

TEST_F(RestartTest, SubstitutesForRecordsTheControllerWillNotGive) {
    // The firmware's own mask is 0x07FF. A record of 0xFFFF is kept as 0x3FFF, the low 14 bits
    // only. When both records are refused with result 2, the driver uses 0x1FFF and an Fd11Code of
    // 0x30 instead of 0x10.
    struct Case {
        const char* name;
        std::function<void(card::Controller&)> arrange;
        USHORT mask;
        ULONG fd11;
    } cases[] = {
        {"firmware values", [](card::Controller&) {}, 0x07FF, 0x10},
        {"all channels", [](card::Controller& c) { c.SetRecord(RID_CHANNEL_MASK, {2, RID_CHANNEL_MASK, 0xFFFF}); }, 0x3FFF, 0x10},
        {"refused", [](card::Controller& c) {
             c.faults().record_result[RID_CHANNEL_MASK] = 2;
             c.faults().record_result[RID_FD11] = 2;
         }, 0x1FFF, 0x30},
    };
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    for (const Case& c : cases) {
        // Faults are cleared before each case so that an earlier refusal cannot carry over.
        // arrange runs after HwResetController, because the reset would otherwise wipe the record
        // it sets.
        card_->faults() = card::Faults{};
        std::size_t mark = Mark();
        Driver([&] {
            HwResetController(A());
            c.arrange(*card_);
            CardApplyConfiguration(A());
        });
        (void)mark;
        EXPECT_EQ(A()->ChannelMask, c.mask) << c.name;
        EXPECT_EQ(A()->Fd11Code, c.fd11) << c.name;
    }
    // With the faults cleared, a normal restart must still succeed after these partial
    // configurations.
    card_->faults() = card::Faults{};
    EXPECT_EQ(Restart(), 0);
}

TEST_F(RestartTest, WaitingPacketsFailAndTakenPacketsSucceed) {
    StartConnected();
    // Held transmissions keep the first frame inside the controller, so one frame is taken and
    // four stay queued when the restart comes.
    card_->faults().hold_transmissions = true;
    std::vector<host::Bytes> frames(5, wifi::BuildEthernet(FrameToAp(0x0800, 80, 0x12)));
    auto ids = host_->Send(adapter_, frames);
    // One frame went to the controller from the send handler; no event loop
    // has run since, so it waits in SendDone; four wait in the queue.
    EXPECT_EQ(A()->SendQueueCount, 4u);
    ASSERT_NE(A()->SendDoneHead, nullptr);
    card_->faults().hold_transmissions = false;
    EXPECT_EQ(Restart(), 0);
    // The frame the controller had taken completes with success, and the four that never left the
    // queue complete with failure.
    EXPECT_EQ(host_->Packet(ids[0]).status, NDIS_STATUS_SUCCESS);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(host_->Packet(ids[static_cast<std::size_t>(i)]).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(A()->SendErrors, 0u) << "the counters are reset after the completions";
    EXPECT_EQ(A()->SendQueueDrained, 0);
    EXPECT_EQ(A()->TxFreeCount, 3);
    EXPECT_EQ(card_->InterruptMask(), INT_ENABLE_MASK);
    EXPECT_TRUE(card_->PortEnabled());
}

TEST_F(RestartTest, ModeThreeReportsTheMediumConnectedOnEveryRestart) {
    // Mode 3 tells NDIS nothing at initialization, but each restart adds one MEDIA_CONNECT: one
    // after the first round, two after the second.
    registry_.SetNumber("NetworkMode", 3).SetText("ESSID", "solo");
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(host_->StatusIndications(adapter_).empty()) << "initialization tells NDIS nothing";
    for (int round = 1; round <= 2; ++round) {
        EXPECT_EQ(Restart(), 0);
        auto statuses = host_->StatusIndications(adapter_);
        EXPECT_EQ(statuses, std::vector<NDIS_STATUS>(static_cast<std::size_t>(round), NDIS_STATUS_MEDIA_CONNECT));
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(A()->CurrentSsid), A()->CurrentSsidLength), "solo");
}

TEST_F(RestartTest, LeavingMonitorModeRestartsEvenWhenTheControllerRefuses) {
    StartConnected();
    // The refused command is the first one CardLeaveMonitorMode sends, as the check on commands[0]
    // shows. Its result code comes back as the status, yet a restart still follows and MonitorMode
    // is cleared.
    Driver([&] { EXPECT_EQ(CardEnterMonitorMode(A()), 0); });
    EXPECT_EQ(A()->MonitorMode, 1);
    card_->faults().command_result[0x0F38] = 0x05;
    std::size_t mark = Mark();
    USHORT status = 0;
    Driver([&] { status = CardLeaveMonitorMode(A()); });
    EXPECT_EQ(status, 0x05);
    auto commands = Since(mark).Commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0].code, 0x0F38);
    EXPECT_EQ(commands[1].code, CMD_INIT) << "the restart followed";
    EXPECT_EQ(A()->MonitorMode, 0);
}

TEST_F(RestartTest, EnteringMonitorModeThatFailsRestartsTheCard) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    // The refused command comes first and CMD_INIT second, so a failed entry into monitor mode
    // restarts the card and leaves MonitorMode at 0.
    card_->faults().command_result[0x0B38] = 0x07;
    std::size_t mark = Mark();
    USHORT status = 0;
    Driver([&] { status = CardEnterMonitorMode(A()); });
    EXPECT_EQ(status, 0x07);
    EXPECT_EQ(A()->MonitorMode, 0);
    EXPECT_EQ(Since(mark).Commands()[1].code, CMD_INIT);
}

TEST_F(RestartTest, RestoringTheNetworkAfterASurveyOnOlderFirmware) {
    // Older firmware: StartAnySurvey, called with the adapter lock held, switches to "ANY", mode 1
    // and an empty desired name. CardRestoreNetwork must then bring back "home" and mode 0,
    // disabling the port before anything else.
    config_.newer_firmware = false;
    registry_.SetText("ESSID", "home").SetNumber("NetworkMode", 0);
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    Driver([&] {
        NdisAcquireSpinLock(&A()->Lock);
        StartAnySurvey(A());
        NdisReleaseSpinLock(&A()->Lock);
    });
    EXPECT_EQ(std::string(reinterpret_cast<char*>(A()->Essid), A()->EssidLength), "ANY");
    EXPECT_EQ(A()->NetworkMode, 1u);
    EXPECT_EQ(card::NameFromRecord(*card_->Record(RID_DESIRED_SSID)), "") << "any network";
    std::size_t mark = Mark();
    USHORT status = 0xFFFF;
    Driver([&] { status = CardRestoreNetwork(A()); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(A()->Essid), A()->EssidLength), "home");
    EXPECT_EQ(A()->NetworkMode, 0u);
    auto commands = Since(mark).Commands();
    EXPECT_EQ(commands[0].code, CMD_DISABLE) << "older firmware: the port is disabled first";
    EXPECT_EQ(card::NameFromRecord(*card_->Record(RID_DESIRED_SSID)), "home");
}

TEST_F(RestartTest, RestartThatGetsNoBuffersReportsIt) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    // Without EV_ALLOC the restart returns HW_ERR_TIMEOUT and leaves interrupts masked. Once the
    // fault is gone, a further restart succeeds.
    card_->faults().no_alloc_event = true;
    EXPECT_EQ(Restart(), HW_ERR_TIMEOUT);
    EXPECT_EQ(card_->InterruptMask(), 0) << "events stay masked";
    card_->faults().no_alloc_event = false;
    EXPECT_EQ(Restart(), 0);
}

}  // namespace
