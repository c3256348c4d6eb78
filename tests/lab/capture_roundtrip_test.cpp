// What mirelsim's --inject and --indications are for: frames that another
// implementation built, captured as 802.11 frames, delivered at a station's
// receiver, come out of its driver as the Ethernet frames they carry. Here
// the other implementation is the air's access point.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lab/capture/pcap.h"
#include "lab/lab.h"
#include "lab/main/outputs.h"
#include "tests/support/bench.h"

namespace {

std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + "/capture_roundtrip_" + std::to_string(::getpid()) + "_" + name;
}

void Connect(lab::Lab& lab) {
    lab.options().registry.SetText("IoBaseAddress", "300").SetText("InterruptNumber", "10").SetText("ESSID", "mirel-open");
    lab.options().protocol = true;
    lab.AddNetworks(lab::DefaultAir());
    ASSERT_EQ(lab.Start(0), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(lab.RunUntil([&] { return lab.station(0).MediaConnected(); }, 3'000'000));
    lab.RunFor(50'000);  // the vendor exchange that follows a connection
}

TEST(CaptureRoundTrip, InjectedFramesComeOutAsTheEthernetFramesTheyCarry) {
    // The frames, as the access point of one lab sends them to its station.
    lab::Lab first;
    Connect(first);
    air::AccessPoint& ap = *first.FindPeer("open-lab");
    wifi::Mac station = first.station(0).protocol().mac();
    std::vector<wifi::Ethernet> frames;
    frames.push_back(net::IcmpEcho(ap.Address(), {192, 168, 77, 1}, station, {192, 168, 77, 2}, 8, 0x1234, 1,
                                   wifi::Bytes(56, 0x5A)));
    frames.push_back(net::ArpRequest(ap.Address(), {192, 168, 77, 1}, {192, 168, 77, 9}));  // broadcast
    auto typed = [&](std::uint16_t type, std::size_t size) {
        wifi::Ethernet e;
        e.destination = station;
        e.source = ap.Address();
        e.type = type;
        for (std::size_t i = 0; i < size; ++i) e.payload.push_back(static_cast<std::uint8_t>(i * 13 + type));
        return e;
    };
    frames.push_back(typed(wifi::kEtherTypeIpx, 200));   // bridge-tunnel SNAP
    frames.push_back(typed(wifi::kEtherTypeAarp, 40));   // bridge-tunnel SNAP
    frames.push_back(typed(0x0800, 1400));               // beyond the lookahead
    frames.push_back(typed(0x88B5, 900));                // sent in four fragments
    std::string capture = TempPath("ap.pcap");
    lab::pcap::Writer writer(lab::pcap::kLinkIeee80211);
    ASSERT_EQ(writer.Open(capture), "");
    first.AddAirListener([&](const air::Transmission& t) {
        if (t.from == ap.id()) writer.Add(t.time, t.frame);
    });
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
        ap.SendEthernet(frames[i]);
        first.RunFor(5'000);
    }
    ap.SendFragmented(frames.back(), 300);
    first.RunFor(5'000);
    ASSERT_EQ(writer.Close(), "");

    // Delivered at another lab's station, as mirelsim --inject does, with
    // what its driver indicates written as mirelsim --indications does.
    lab::pcap::ReadResult read = lab::pcap::ReadFile(capture, lab::pcap::kLinkIeee80211);
    ASSERT_TRUE(read.file.has_value()) << read.error;
    std::vector<lab::pcap::Record> data;
    for (const lab::pcap::Record& r : read.file->records) {
        auto parsed = wifi::Parse(r.data);
        if (parsed && parsed->first.type() == wifi::kTypeData) data.push_back(r);
    }
    // The SNAP header and 900 bytes in fragments of 300: four fragments.
    ASSERT_EQ(data.size(), frames.size() + 3);
    lab::Lab second;
    Connect(second);
    mirelsim::RunOptions options;
    options.pcap = TempPath("second.pcap");
    options.trace = TempPath("second.json");
    options.indications = TempPath("indications.pcap");
    mirelsim::Outputs outputs;
    ASSERT_EQ(outputs.Open(options, second), "");
    outputs.Watch(second.station(0).protocol());
    sim::Micros last = second.Inject(0, data);
    second.RunUntil([&] { return second.scheduler().Now() > last + 50'000; }, last - second.scheduler().Now() + 60'000);
    ASSERT_EQ(outputs.Close(), "");

    lab::pcap::ReadResult indicated = lab::pcap::ReadFile(options.indications, lab::pcap::kLinkEthernet);
    ASSERT_TRUE(indicated.file.has_value()) << indicated.error;
    ASSERT_EQ(indicated.file->records.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // An Ethernet frame is at least 60 bytes: shorter ones come padded with zeros.
        wifi::Bytes expected = wifi::BuildEthernet(frames[i]);
        if (expected.size() < 60) expected.resize(60, 0);
        EXPECT_EQ(indicated.file->records[i].data, expected) << "frame " << i;
    }
    // Spaced as the capture says: the last frame came about as long after the
    // first as it did on the first lab's air (the driver's own work aside).
    double spread = static_cast<double>(indicated.file->records.back().time_us - indicated.file->records.front().time_us);
    EXPECT_NEAR(spread, static_cast<double>(data.back().time_us - data.front().time_us), 1000.0);
    second.station(0).Halt();
    first.station(0).Halt();
    std::remove(capture.c_str());
    std::remove(options.indications.c_str());
    std::remove(options.pcap.c_str());
    std::remove(options.trace.c_str());
}

}  // namespace
