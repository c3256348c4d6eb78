// The controller's radio MAC: the firmware's station on the air. It joins a
// network (authentication, association, beacon-loss detection, or an ad-hoc
// network of its own), sends the host's frames as 802.11 data frames,
// filters, decrypts and reassembles what it hears, scans, and reports link
// changes, scan results and its tallies in information frames. It reaches the
// host interface only through MacServices; the host interface reaches it
// through MacHooks.
#ifndef MIREL_CARD_RADIO_MAC_H
#define MIREL_CARD_RADIO_MAC_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "air/air.h"
#include "air/ieee80211.h"
#include "card/config.h"
#include "card/mac_interface.h"
#include "sim/scheduler.h"

namespace card {

// The station side of the firmware: which network it is in.
enum class LinkState { kIdle, kSearching, kAuthenticating, kAssociating, kJoined };

struct RadioCounters {
    std::uint64_t transmitted = 0, transmit_failed = 0, received = 0, dropped = 0, decrypt_failed = 0;
};

class RadioMac final : public air::Radio, public MacHooks {
  public:
    // `services` may still be under construction: nothing is asked of it
    // before the first hook.
    RadioMac(sim::Scheduler& scheduler, ControllerConfig config, MacServices& services);
    ~RadioMac() override;
    RadioMac(const RadioMac&) = delete;
    RadioMac& operator=(const RadioMac&) = delete;

    // Puts the antenna on `air`. Without an air the MAC hears nothing and
    // every transmission fails.
    void AttachAir(air::Air& air, int signal_dbm);
    int RadioId() const { return radio_id_; }
    LinkState Link() const { return station_.state; }
    wifi::Mac JoinedBssid() const { return station_.bssid; }
    // A frame heard by the receiver, as if it came from the air.
    void InjectFrame(const wifi::Bytes& frame80211, int signal_dbm) { OnFrame(frame80211, signal_dbm, -1); }
    // Reports what the hold faults kept back, in transmit order.
    void ReleaseHeldTransmissions();
    std::size_t HeldTransmissions() const { return held_.size(); }
    // The buffers of the most recent transmits (kTransmitsKept at least).
    static constexpr std::size_t kTransmitsKept = 4096;
    std::vector<std::uint16_t> TransmittedFids() const { return transmitted_fids_; }
    const RadioCounters& Counters() const { return counters_; }
    // Tally counters reported by CMD_INQUIRE 0xF100 (21 32-bit counters).
    std::array<std::uint32_t, 21>& Tallies() { return tallies_; }

    // --- air::Radio ------------------------------------------------------------
    int Channel() const override { return station_.channel; }
    bool Listening() const override { return !services_.Removed() && services_.PortEnabled(); }
    void OnFrame(const wifi::Bytes& frame, int signal_dbm, int from) override;
    std::optional<air::Network> Advertised() const override;
    wifi::Mac Address() const override { return services_.StationAddress(); }

    // --- MacHooks ----------------------------------------------------------------
    void OnInit() override;
    void OnPortEnabled(bool enabled) override;
    void OnMonitorMode(bool on) override;
    std::uint16_t OnTransmit(std::uint16_t fid, bool reclaim) override;
    std::uint16_t OnInquire(std::uint16_t type) override;
    std::uint16_t OnRecordWritten(std::uint16_t rid) override;
    void OnRecordAccess(std::uint16_t rid) override;

  private:
    // radio_mac.cpp: settings, joining, beacons, scans
    void StartJoin();
    void Search(std::uint64_t generation);
    void Joined();
    void LinkLost(std::uint16_t code, bool out_of_range);
    void WatchBeacons(std::uint64_t generation);
    void BeaconIbss(std::uint64_t generation);
    void SendManagement(std::uint16_t subtype, const wifi::Mac& to, const wifi::Bytes& body);
    void ReportLink(std::uint16_t code);
    std::vector<std::uint16_t> ScanFrame(std::uint16_t type, std::size_t entry_size) const;
    void UpdateLinkRecords();
    std::uint8_t NetworkModeSetting() const;
    std::string DesiredSsid() const;
    std::string OwnSsid() const;
    std::uint16_t WepFlags() const;
    int OwnChannel() const;
    unsigned RateKbps() const;
    std::array<wifi::Bytes, 4> Keys() const;
    std::uint16_t RecordWord(std::uint16_t rid, std::size_t data_word, std::uint16_t fallback) const;
    // radio_receive.cpp
    void HandleManagement(const wifi::Header& h, const wifi::Bytes& body, int signal_dbm);
    void HandleData(wifi::Header h, const wifi::Bytes& body);
    void QueueReceive(const wifi::Header& h, const wifi::Bytes& data, bool recognise_snap);
    // radio_transmit.cpp
    void CompleteTransmission(std::uint16_t fid, bool reclaim, bool ok);
    void FinishTransmission(std::uint16_t fid, bool reclaim, bool ok);

    struct Station {
        LinkState state = LinkState::kIdle;
        wifi::Mac bssid{};
        std::string ssid;
        int channel = 3;
        int signal = -200;
        std::uint16_t beacon_interval = 100;
        std::uint16_t capability = 0;
        Micros last_beacon = 0;
        bool ibss_owner = false;
        bool lost = false;          // the last link ended out of range
        wifi::Mac lost_bssid{};
        std::uint64_t generation = 0;  // timers of an older state are stale
        wifi::Reassembly reassembly;
    };
    struct Held {
        std::uint16_t fid;
        bool reclaim, ok, status_only;
    };

    sim::Scheduler& scheduler_;
    ControllerConfig config_;
    MacServices& services_;
    air::Air* air_ = nullptr;
    int radio_id_ = -1;
    Station station_;
    std::uint16_t tx_sequence_ = 0;
    std::uint32_t wep_iv_ = 0x000200;
    std::uint64_t tx_epoch_ = 0;  // CMD_INIT starts a new one: older transmissions report nothing
    RadioCounters counters_;
    std::array<std::uint32_t, 21> tallies_{};
    std::vector<Held> held_;
    std::vector<std::uint16_t> transmitted_fids_;
};

}  // namespace card

#endif  // MIREL_CARD_RADIO_MAC_H
