/*
 * Test-bench helpers: formatting controller port accesses, filtering a trace by register, grouping
 * parameter writes into commands, building a receive buffer image, and two fixtures. HwBench
 * builds a lab without air and hand-builds a zeroed ADAPTER with a registered port range, so tests
 * can drive hardware routines directly. World builds a full lab from its registry, loads the
 * driver, initializes one adapter and can bring it to a connected state. Both install a
 * VerifierGuard as the host is built, turning unexpected verifier violations into test failures.
 * Both cut the controller trace at a mark through Since.
 */
#include "tests/support/bench.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace mirel_test {

// Gives one line per access, such as "t=12 W <name padded to 12> 001F" for a write of 0x1F;
// snprintf cuts it off at 95 characters.
std::string Describe(const card::PortAccess& a) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "t=%llu %s %-12s %04X", static_cast<unsigned long long>(a.time),
                  a.write ? "W" : "R", card::RegisterName(a.offset), a.value);
    return buf;
}

std::string Describe(const std::vector<card::PortAccess>& accesses) {
    std::string s;
    for (const auto& a : accesses) s += Describe(a) + "\n";
    return s;
}

std::vector<std::uint16_t> Trace::WritesTo(std::uint16_t offset) const {
    std::vector<std::uint16_t> out;
    for (const auto& a : accesses) {
        if (a.write && a.offset == offset) out.push_back(a.value);
    }
    return out;
}

std::size_t Trace::Reads(std::uint16_t offset) const {
    return static_cast<std::size_t>(std::count_if(accesses.begin(), accesses.end(), [&](const card::PortAccess& a) {
        return !a.write && a.offset == offset;
    }));
}

std::size_t Trace::Writes(std::uint16_t offset) const { return WritesTo(offset).size(); }

std::vector<std::pair<std::uint16_t, std::uint16_t>> Trace::AllWrites() const {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
    for (const auto& a : accesses) {
        if (a.write) out.emplace_back(a.offset, a.value);
    }
    return out;
}

// Parameter writes pile up in order and attach to the next command write, which then clears them.
// Writes to the same parameter register twice are both kept, and parameters written after the last
// command belong to no command.
std::vector<Trace::Command> Trace::Commands() const {
    std::vector<Command> out;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> params;
    for (const auto& a : accesses) {
        if (!a.write) continue;
        if (a.offset == card::reg::kParam0 || a.offset == card::reg::kParam1 || a.offset == card::reg::kParam2) {
            params.emplace_back(a.offset, a.value);
        } else if (a.offset == card::reg::kCommand) {
            out.push_back(Command{a.value, params});
            params.clear();
        }
    }
    return out;
}

// Lays out a 60-byte header followed by the data. put16 stores little-endian, but the length at
// 58-59 is big-endian. For 300 bytes of data (0x012C): b[44]=0x2C, b[45]=0x01, b[58]=0x01,
// b[59]=0x2C. Bytes 2-13 and 38-43 stay zero.
std::vector<std::uint8_t> ReceiveBuffer(const wifi::Header& h, const wifi::Bytes& data, std::uint16_t status) {
    std::vector<std::uint8_t> b(60 + data.size(), 0);
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        b[at] = static_cast<std::uint8_t>(v & 0xFF);
        b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    put16(0, status);
    put16(14, h.frame_control);
    put16(16, h.duration);
    std::copy(h.addr1.begin(), h.addr1.end(), b.begin() + 18);
    std::copy(h.addr2.begin(), h.addr2.end(), b.begin() + 24);
    std::copy(h.addr3.begin(), h.addr3.end(), b.begin() + 30);
    put16(36, h.sequence_control);
    put16(44, static_cast<std::uint16_t>(data.size()));
    wifi::Mac destination = h.Destination();
    wifi::Mac source = h.Source();
    std::copy(destination.begin(), destination.end(), b.begin() + 46);
    std::copy(source.begin(), source.end(), b.begin() + 52);
    b[58] = static_cast<std::uint8_t>(data.size() >> 8);
    b[59] = static_cast<std::uint8_t>(data.size() & 0xFF);
    std::copy(data.begin(), data.end(), b.begin() + 60);
    return b;
}

VerifierGuard::VerifierGuard(host::Host& host) {
    host.SetViolationHandler([this](const host::Violation& v) {
        // Once any_ is set, every violation is ignored.
        if (any_) return;
        auto it = std::find(expected_.begin(), expected_.end(), v.rule);
        // Each expected entry absorbs one occurrence, so a rule expected once but raised twice
        // fails on the second.
        if (it != expected_.end()) {
            expected_.erase(it);
            return;
        }
        ADD_FAILURE() << "verifier: " << host::RuleName(v.rule) << ": " << v.message;
    });
}

void HwBench::SetUp() {
    // These options must be set before Build, which runs on_host_built and so creates the guard.
    lab_.options().controller = config_;
    lab_.options().port_base = kPortBase;
    lab_.options().irq = kIrq;
    lab_.options().attach_air = false;
    lab_.options().on_host_built = [this](host::Host& host) { guard_ = std::make_unique<VerifierGuard>(host); };
    lab_.Build();
    adapter_ = host_->AddAdapter(host::AdapterSetup{});
    Driver([&] {
        PVOID memory = nullptr;
        // A failing ASSERT leaves only the lambda, so a_ may stay null; TearDown frees only a set
        // a_.
        ASSERT_EQ(NdisAllocateMemoryWithTag(&memory, sizeof(ADAPTER), MIREL_POOL_TAG), NDIS_STATUS_SUCCESS);
        a_ = static_cast<PADAPTER>(memory);
        std::memset(a_, 0, sizeof(ADAPTER));
        a_->MiniportHandle = host_->Handle(adapter_);
        a_->IoBaseAddress = kPortBase;
        PVOID base = nullptr;
        ASSERT_EQ(NdisMRegisterIoPortRange(&base, a_->MiniportHandle, kPortBase, card::kWindowPorts),
                  NDIS_STATUS_SUCCESS);
        // Kept as a ULONG; TearDown turns it back into a pointer for deregistration.
        a_->IoBase = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(base));
    });
}

void HwBench::TearDown() {
    if (a_ != nullptr) {
        Driver([&] {
            // The range is deregistered before the ADAPTER is freed, since the call reads its
            // fields.
            NdisMDeregisterIoPortRange(a_->MiniportHandle, kPortBase, card::kWindowPorts,
                                       reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(a_->IoBase)));
            NdisFreeMemory(a_, sizeof(ADAPTER), 0);
        });
        a_ = nullptr;
    }
    if (!expect_protocol_errors_) {
        for (const auto& e : card_->ProtocolErrors()) ADD_FAILURE() << "controller protocol error: " << e;
    }
    // Every allocation charged to the adapter, the ADAPTER included, must be released by now.
    EXPECT_EQ(host_->MemoryInUse(adapter_), 0u);
}

// mark is a position in the controller trace, typically its size taken before an action, and must
// not exceed the trace's length.
Trace HwBench::Since(std::size_t mark) const {
    const auto& t = card_->Trace();
    return Trace(std::vector<card::PortAccess>(t.begin() + static_cast<std::ptrdiff_t>(mark), t.end()));
}

World::World() {
    registry_.SetText("IoBaseAddress", "300");
    registry_.SetText("InterruptNumber", std::to_string(kIrq));
    lab_.options().port_base = kPortBase;
    lab_.options().irq = kIrq;
    lab_.options().on_host_built = [this](host::Host& host) { guard_ = std::make_unique<VerifierGuard>(host); };
}

void World::Build() {
    // Returns once host_ exists, so config_ is read only by the first Build after construction,
    // DropHost or Reset.
    if (host_) return;
    lab_.options().controller = config_;
    lab_.Build();
}

void World::DropHost() {
    lab_.DropHost();
    // -1 makes the next Start add a fresh adapter.
    adapter_ = -1;
}

void World::Reset() {
    lab_.Reset();
    adapter_ = -1;
}

NDIS_STATUS World::Start() {
    Build();
    // The driver is loaded once per host; later Starts reuse it.
    if (!host_->DriverRegistered()) {
        NTSTATUS status = lab_.LoadDriver();
        EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    }
    // The registry is copied in only now, so edits made after construction take effect at this
    // Start.
    lab_.options().registry = registry_;
    if (adapter_ < 0) adapter_ = lab_.AddAdapter();
    return lab_.Initialize(adapter_);
}

void World::Halt() { lab_.Halt(adapter_); }

void World::TearDown() {
    // Halts first, so outstanding packets are counted after the driver has had its chance to
    // complete them.
    Halt();
    if (host_ && adapter_ >= 0) {
        EXPECT_EQ(host_->OutstandingPackets(adapter_), 0u) << "packets left uncompleted";
    }
    if (card_ && !expect_protocol_errors_) {
        for (const auto& e : card_->ProtocolErrors()) ADD_FAILURE() << "controller protocol error: " << e;
    }
}

air::AccessPoint& World::AddPeer(air::PeerConfig config) {
    Build();
    return lab_.AddPeer(std::move(config));
}

air::AccessPoint& World::StartConnected(air::PeerConfig ap) {
    air::AccessPoint& peer = AddPeer(ap);
    // A test's own ESSID is kept; otherwise the peer's is used.
    if (!registry_.Has("ESSID")) registry_.SetText("ESSID", ap.ssid);
    EXPECT_EQ(Start(), NDIS_STATUS_SUCCESS);
    // Up to 3 s virtual for the link, then up to 100 ms for no packets outstanding and none held
    // by the controller. A miss fails the test without stopping it.
    RunUntil([&] { return MediaConnected(); }, 3'000'000);
    // The vendor request that follows every connection has gone out.
    RunUntil([&] { return host_->OutstandingPackets(adapter_) == 0 && card_->HeldTransmissions() == 0; }, 100'000);
    host_->RunFor(20'000);
    return peer;
}

std::vector<std::uint8_t> World::LastTransmitBuffer() const {
    auto fids = card_->TransmittedFids();
    if (fids.empty()) return {};
    // Empty when nothing was transmitted or the last fid has no frame.
    return card_->Frame(fids.back()).value_or(std::vector<std::uint8_t>{});
}

bool World::RunUntil(const std::function<bool()>& done, sim::Micros limit) {
    bool ok = lab_.RunUntil(done, limit);
    EXPECT_TRUE(ok) << "condition not reached within " << limit << " us";
    return ok;
}

bool World::MediaConnected() const { return lab_.MediaConnected(adapter_); }

wifi::Ethernet World::FrameToAp(std::uint16_t type, std::size_t payload, std::uint8_t fill) const {
    wifi::Ethernet e;
    // The default peer address, so this matches the peer only when the test kept that address.
    e.destination = air::PeerConfig{}.address;
    e.source = StationMac();
    e.type = type;
    e.payload.assign(payload, fill);
    return e;
}

host::PacketId World::Send(const wifi::Ethernet& frame, std::vector<UINT> chunks) {
    return lab_.Send(adapter_, frame, std::move(chunks));
}

std::vector<wifi::Ethernet> World::Indicated() const { return lab_.Indicated(adapter_); }

Trace World::Since(std::size_t mark) const {
    const auto& t = card_->Trace();
    return Trace(std::vector<card::PortAccess>(t.begin() + static_cast<std::ptrdiff_t>(mark), t.end()));
}

}  // namespace mirel_test
