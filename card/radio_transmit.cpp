// The radio MAC's transmitter: the host's frames sent as 802.11 data frames,
// and their completions (held back while a test's fault says so).
#include "card/radio_mac.h"

#include <algorithm>

#include "card/radio_internal.h"
#include "card/registers.h"
#include "sim/recent.h"

namespace card {

using namespace radio_internal;

std::uint16_t RadioMac::OnTransmit(std::uint16_t fid, bool reclaim) {
    const std::vector<std::uint8_t>& b = *services_.FrameBytes(fid);  // a transmit buffer: the host interface checked
    std::uint16_t control = Get16(b, 12);
    wifi::Mac destination, source;
    std::copy(b.begin() + 46, b.begin() + 52, destination.begin());
    std::copy(b.begin() + 52, b.begin() + 58, source.begin());
    std::size_t length = static_cast<std::size_t>(b[58] << 8 | b[59]);
    if (60 + length > b.size()) {
        services_.ProtocolError("transmit of buffer " + std::to_string(fid) + " announces " + std::to_string(length) +
                                " data bytes, more than the buffer holds");
        length = b.size() - 60;
    }
    wifi::Bytes data(b.begin() + 60, b.begin() + 60 + static_cast<std::ptrdiff_t>(length));

    bool joined = services_.PortEnabled() && !services_.InMonitorMode() && station_.state == LinkState::kJoined &&
                  air_ != nullptr;
    bool fail = services_.TakeTransmitFailure();
    sim::AppendRecent(transmitted_fids_, fid, kTransmitsKept);
    if (!joined) {
        // Nothing to send it to: the firmware reports the failure at once.
        services_.ScheduleFirmwareEvent(config_.timing.command_default,
                                        [this, fid, reclaim] { CompleteTransmission(fid, reclaim, false); });
        return result::kOk;
    }
    wifi::Header h;
    h.frame_control = wifi::FrameControl(wifi::kTypeData, 0);
    h.addr2 = services_.StationAddress();
    if (NetworkModeSetting() == 1) {
        h.frame_control |= wifi::kToDs;
        h.addr1 = station_.bssid;
        h.addr3 = destination;
    } else {
        h.addr1 = destination;
        h.addr3 = station_.bssid;
    }
    h.sequence_control = static_cast<std::uint16_t>((tx_sequence_++ & 0x0FFF) << 4);
    std::uint16_t flags = WepFlags();
    bool clear = (control & 0x0080) != 0;  // EAPOL while WEP is on
    wifi::Bytes body = data;
    if ((flags & 1) && !clear) {
        if ((flags & 0x10) == 0) {
            int index = RecordWord(rid::kDefaultKeyId, 0, 0) & 3;
            body = wifi::WepEncrypt(Keys()[static_cast<std::size_t>(index)], wep_iv_++ & 0xFFFFFF, index, data);
        }
        h.frame_control |= wifi::kProtected;
    }
    // The MAC sends the host's frames in the order given, each when the
    // medium lets it; the buffer comes back when its exchange is over.
    air::TxVector tx{RateKbps(), RecordWord(rid::kShortPreamble, 0, 0) != 0};
    std::uint64_t epoch = tx_epoch_;
    air_->Transmit(radio_id_, station_.channel, wifi::Build(h, body), tx,
                   [this, fid, reclaim, fail, epoch](const air::TxOutcome& outcome) {
                       if (epoch != tx_epoch_) return;  // the firmware was reset meanwhile
                       CompleteTransmission(fid, reclaim, outcome.delivered && !fail);
                   });
    return result::kOk;
}

void RadioMac::CompleteTransmission(std::uint16_t fid, bool reclaim, bool ok) {
    if (ok) {
        ++counters_.transmitted;
        ++tallies_[0];
    } else {
        ++counters_.transmit_failed;
        ++tallies_[2];
    }
    if (services_.HoldTransmissions()) {
        held_.push_back(Held{fid, reclaim, ok, false});
        return;
    }
    if (services_.HoldTxStatus()) {
        held_.push_back(Held{fid, false, ok, true});
        if (reclaim) services_.QueueAllocEvent(fid);
        return;
    }
    FinishTransmission(fid, reclaim, ok);
}

void RadioMac::FinishTransmission(std::uint16_t fid, bool reclaim, bool ok) {
    services_.QueueTxCompletion(fid, ok);
    if (reclaim) services_.QueueAllocEvent(fid);
}

void RadioMac::ReleaseHeldTransmissions() {
    std::vector<Held> held = std::move(held_);
    held_.clear();
    for (const Held& h : held) FinishTransmission(h.fid, h.reclaim && !h.status_only, h.ok);
}

}  // namespace card
