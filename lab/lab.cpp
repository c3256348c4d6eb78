#include "lab/lab.h"

#include <stdexcept>

#include "driver/mirelnd.h"

namespace lab {

namespace {

template <class T>
T& Built(const std::unique_ptr<T>& part, const char* name) {
    if (!part) throw std::logic_error(std::string("the lab has no ") + name + " yet: Build() first");
    return *part;
}

}  // namespace

Lab::~Lab() = default;

void Lab::Build() {
    if (host_) return;
    if (!air_) air_ = std::make_unique<air::Air>(scheduler_);
    if (!card_) {
        card_ = std::make_unique<card::Controller>(scheduler_, options_.controller);
        if (options_.attach_air) card_->AttachAir(*air_);
    }
    host_ = std::make_unique<host::Host>(scheduler_);
    host_->AttachDevice(options_.port_base, card::kWindowPorts, card_.get(), options_.irq);
    if (options_.on_host_built) options_.on_host_built(*host_);
}

void Lab::DropHost() { host_.reset(); }

void Lab::Reset() {
    peers_.clear();
    host_.reset();
    card_.reset();
    air_.reset();
}

air::Air& Lab::air() const { return Built(air_, "air"); }
card::Controller& Lab::card() const { return Built(card_, "controller"); }
host::Host& Lab::host() const { return Built(host_, "host"); }

air::AccessPoint& Lab::AddPeer(air::PeerConfig config) {
    Build();
    peers_.push_back(std::make_unique<air::AccessPoint>(*air_, std::move(config)));
    return *peers_.back();
}

NTSTATUS Lab::LoadDriver() {
    Build();
    return host_->LoadDriver(DriverEntry);
}

int Lab::AddAdapter() {
    host::AdapterSetup setup;
    setup.registry = options_.registry;
    return host().AddAdapter(setup);
}

NDIS_STATUS Lab::Initialize(int adapter) {
    host().Setup(adapter).registry = options_.registry;
    return host().Initialize(adapter);
}

void Lab::Halt(int adapter) {
    if (host_ && adapter >= 0 && host_->Running(adapter)) host_->Halt(adapter);
}

bool Lab::MediaConnected(int adapter) const {
    auto q = host().Query(adapter, OID_GEN_MEDIA_CONNECT_STATUS, 4);
    return q.status == NDIS_STATUS_SUCCESS && q.data[0] == 0;
}

host::PacketId Lab::Send(int adapter, const wifi::Ethernet& frame, std::vector<UINT> chunks) {
    return host().Send(adapter, {wifi::BuildEthernet(frame)}, {chunks})[0];
}

std::vector<wifi::Ethernet> Lab::Indicated(int adapter) const {
    std::vector<wifi::Ethernet> out;
    for (const host::Bytes& f : host().ReceivedFrames(adapter)) {
        if (auto e = wifi::ParseEthernet(f)) out.push_back(*e);
    }
    return out;
}

}  // namespace lab
