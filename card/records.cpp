// The firmware's state after CMD_INIT: the records with their defaults, the
// indirect registers, the station address, and the card taken away.
#include "card/host_interface.h"

namespace card {

// --- firmware state ----------------------------------------------------------------

std::uint8_t HostInterface::IndirectRegister(unsigned number) const {
    // Two register numbers share each stored byte: 6 and 7 both read indirect_[3]. Numbers from
    // 128 up read as 0.
    return number < 128 ? indirect_[number / 2] : 0;
}

// Pending firmware events are cancelled first, so that none fires into the state being cleared.
void HostInterface::ResetFirmware() {
    CancelFirmwareEvents();
    event_status_ = 0;
    for (FidQueue* q : {&alloc_q_, &rx_q_, &tx_q_, &info_q_}) {
        q->waiting.clear();
        q->raised = false;
    }
    frames_.clear();
    ++frames_generation_;
    access_images_.clear();
    write_staging_.clear();
    for (Path& p : paths_) p = Path{};
    int_enable_ = 0;
    port_enabled_ = false;
    monitor_mode_ = false;
    sw_support_[0] = sw_support_[1] = sw_support_[2] = 0;
    program_armed_ = false;
    // The indirect registers restart at 0x40 plus their index: indirect_[0] is 0x40, indirect_[1]
    // is 0x41.
    for (unsigned i = 0; i < indirect_.size(); ++i) indirect_[i] = static_cast<std::uint8_t>(0x40 + i);
    // The records are reloaded before mac_.OnInit runs, so anything the MAC reads there comes from
    // the defaults.
    LoadDefaultRecords();
    mac_.OnInit();
}

// Only flags are set here; queues, records and the MAC's state are left as they are.
void HostInterface::Remove(bool spurious_interrupt) {
    removed_ = true;
    spurious_pending_ = spurious_interrupt;
}

MacAddress HostInterface::StationAddress() const {
    MacAddress mac{};
    auto it = records_.find(rid::kMacAddress);
    // The record needs its length word, its rid and three data words. A missing or shorter record
    // falls back to the factory address.
    if (it == records_.end() || it->second.size() < 5) return config_.factory_mac;
    for (int i = 0; i < 3; ++i) {
        // Each word holds two address bytes, low byte first: the word 0x2211 gives 0x11, then
        // 0x22.
        mac[2 * i] = static_cast<std::uint8_t>(it->second[2 + i] & 0xFF);
        mac[2 * i + 1] = static_cast<std::uint8_t>(it->second[2 + i] >> 8);
    }
    return mac;
}

std::optional<std::vector<std::uint16_t>> HostInterface::Record(std::uint16_t rid) const {
    auto it = records_.find(rid);
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

void HostInterface::SetRecord(std::uint16_t rid, std::vector<std::uint16_t> words) {
    records_[rid] = std::move(words);
}

// Unlike Record, this returns no copy. The pointer refers into records_ and does not survive
// LoadDefaultRecords clearing them.
const std::vector<std::uint16_t>* HostInterface::FindRecord(std::uint16_t rid) const {
    auto it = records_.find(rid);
    return it == records_.end() ? nullptr : &it->second;
}

// The image is stored as given, without checking its length word and without counting a write in
// record_writes_.
void HostInterface::StoreRecord(std::uint16_t rid, std::vector<std::uint16_t> words) {
    records_[rid] = std::move(words);
}

// A rid that has never been counted reads 0.
unsigned HostInterface::RecordWrites(std::uint16_t rid) const {
    auto it = record_writes_.find(rid);
    return it == record_writes_.end() ? 0 : it->second;
}

namespace {

// The length word counts the rid word plus the data words, so Words(rid, {1}) gives {2, rid, 1}.
std::vector<std::uint16_t> Words(std::uint16_t rid, std::initializer_list<std::uint16_t> data) {
    std::vector<std::uint16_t> w = {static_cast<std::uint16_t>(data.size() + 1), rid};
    w.insert(w.end(), data.begin(), data.end());
    return w;
}

std::vector<std::uint16_t> Bytes(std::uint16_t rid, const std::uint8_t* bytes, std::size_t n) {
    // Bytes are packed two per word, low byte first, and an odd last byte gets a zero high byte.
    // Six bytes give {4, rid, w0, w1, w2}; five bytes give the same length, with w2's high byte 0.
    std::vector<std::uint16_t> w = {static_cast<std::uint16_t>((n + 1) / 2 + 1), rid};
    for (std::size_t i = 0; i < n; i += 2) {
        std::uint16_t hi = i + 1 < n ? bytes[i + 1] : 0;
        w.push_back(static_cast<std::uint16_t>(bytes[i] | hi << 8));
    }
    return w;
}

}  // namespace

void HostInterface::LoadDefaultRecords() {
    // Clearing first means that no record the host wrote before CMD_INIT survives, including any
    // it added.
    records_.clear();
    const ControllerConfig& c = config_;
    records_[rid::kNetworkMode] = Words(rid::kNetworkMode, {1});
    records_[rid::kMacAddress] = Bytes(rid::kMacAddress, c.factory_mac.data(), 6);
    records_[rid::kDesiredSsid] = NameRecord(rid::kDesiredSsid, "");
    records_[rid::kOwnChannel] = Words(rid::kOwnChannel, {3});
    records_[rid::kOwnSsid] = NameRecord(rid::kOwnSsid, "");
    records_[rid::kApDensity] = Words(rid::kApDensity, {1});
    records_[rid::kPsMode] = Words(rid::kPsMode, {0});
    records_[rid::kPsLevel] = Words(rid::kPsLevel, {0});
    records_[rid::kStationName] = NameRecord(rid::kStationName, c.station_name);
    records_[rid::kDefaultKeyId] = Words(rid::kDefaultKeyId, {0});
    for (std::uint16_t k = rid::kDefaultKey0; k <= rid::kDefaultKey3; ++k) {
        records_[k] = Words(k, {0, 0, 0});
    }
    records_[rid::kWepFlags] = Words(rid::kWepFlags, {0});
    records_[rid::kAuthenticationType] = Words(rid::kAuthenticationType, {1, 0, 0});
    records_[rid::kFragThreshold] = Words(rid::kFragThreshold, {2346});
    records_[rid::kMediumReservation] = Words(rid::kMediumReservation, {2347});
    records_[rid::kTransmitRate] = Words(rid::kTransmitRate, {15});
    records_[rid::kShortPreamble] = Words(rid::kShortPreamble, {0});
    records_[rid::kBasicRates] = Words(rid::kBasicRates, {3});
    records_[rid::kFce0] = Words(rid::kFce0, {0});
    // Only newer firmware has a scan request record, so on older firmware that rid does not exist.
    if (c.newer_firmware) records_[rid::kScanRequest] = Words(rid::kScanRequest, {0, 0, 0});
    records_[rid::kDownloadBuffer] = Words(
        rid::kDownloadBuffer, {c.download_buffer_page, c.download_buffer_offset, c.download_buffer_length});
    records_[rid::kIdentityFd02] = Words(rid::kIdentityFd02, {0x8002, 0x0002, 0x0001, 0x0005});
    records_[rid::kFd0d] = Words(rid::kFd0d, {0x0001, 0x0000, c.fd0d_word2, 0x0000, 0x0000});
    records_[rid::kChannelMask] = Words(rid::kChannelMask, {c.channel_mask});
    records_[rid::kFd11] = Words(rid::kFd11, {0x0001, c.fd11_code, 0x0000, 0x0000});
    if (c.newer_firmware) {
        records_[rid::kIdentityFd20] = Words(rid::kIdentityFd20, {0x001F, 0x0002, 0x0001, 0x0004});
    } else {
        records_[rid::kIdentityFd20] = Words(rid::kIdentityFd20, {0x001F, 0x0001, 0x0000, 0x0008});
    }
    records_[rid::kFd40] = Words(rid::kFd40, {c.fd40_value});
    records_[rid::kCurrentSsid] = NameRecord(rid::kCurrentSsid, "");
    records_[rid::kCurrentBssid] = Words(rid::kCurrentBssid, {0, 0, 0});
    records_[rid::kLinkQuality] = Words(rid::kLinkQuality, {0, 0, 0});
    records_[rid::kCurrentChannel] = Words(rid::kCurrentChannel, {3});
}

}  // namespace card
