// What the operating system's wireless service and a configuration utility
// do with the adapter, through its OIDs only: queries and sets with their
// answers decoded by the OID catalogue (lab/console/oid_catalog.h), a scan,
// and the moves between networks - infrastructure mode, authentication mode,
// WEP status, each key with OID_802_11_ADD_WEP (the transmit key last), and
// OID_802_11_SSID, which commits them.
#ifndef MIREL_LAB_MAIN_SERVICE_H
#define MIREL_LAB_MAIN_SERVICE_H

#include <string>
#include <vector>

#include "lab/console/oid_catalog.h"
#include "lab/files/air_file.h"
#include "lab/lab.h"
#include "lab/main/report.h"

namespace mirelsim {

// One request as made and answered.
struct Request {
    std::string shown;     // the request as a person would write it: OID_802_11_SSID "mirel-open"
    lab::OidAnswer answer;
    std::string error;     // the value could not be encoded (nothing was sent)
    bool ok() const { return error.empty() && answer.status == NDIS_STATUS_SUCCESS; }
};

// A query with a buffer of `length` bytes; the answer keeps the bytes written.
Request Query(const lab::Station& station, NDIS_OID oid, ULONG length = 4096);
// A set with the value words the console takes (oid_catalog.h).
Request Set(const lab::Station& station, NDIS_OID oid, const std::vector<std::string>& value);
// The decoded answer of a successful query, on one line when it fits.
std::string Decoded(const Request& request);

// The sets that move the adapter to `network`, in the service's order; the
// last is OID_802_11_SSID. Stops at the first set that fails.
std::vector<Request> JoinNetwork(const lab::Station& station, const lab::NetworkSetup& network);

// The current BSSID (OID_802_11_BSSID), or empty when the query fails.
std::optional<wifi::Mac> CurrentBssid(const lab::Station& station);
// The current SSID (OID_802_11_SSID) as text.
std::string CurrentSsid(const lab::Station& station);

// Builds a run's lab: station 0 with `registry` (the card where its
// resources say), the air file's card and the protocol side, every verifier
// report a step of `report`; then the air file's networks.
void BuildRunLab(lab::Lab& lab, std::uint64_t seed, const host::Registry& registry, const lab::AirSetup& air,
                 Report& report);

}  // namespace mirelsim

#endif  // MIREL_LAB_MAIN_SERVICE_H
