/*
 * Drives a station's adapter through OID queries and sets the way a wireless service would,
 * keeping each call as a Request that holds a readable form of what was asked and the answer.
 * Query and Set fill a lab::OidAnswer that Decoded can render through the OID catalogue.
 * JoinNetwork chains the sets a network change needs and stops at the first that fails, while
 * CurrentBssid and CurrentSsid unpack raw answers themselves. BuildRunLab fills the lab's options
 * before Build and adds the networks after it.
 */
#include "lab/main/service.h"

#include <algorithm>

#include "lab/files/text.h"

namespace mirelsim {

Request Query(const lab::Station& station, NDIS_OID oid, ULONG length) {
    Request r;
    r.shown = lab::OidName(oid);
    host::QueryResult q = station.Query(oid, length);
    r.answer.oid = oid;
    r.answer.status = q.status;
    // A missing bytes_written counts as 0, so no answer bytes are kept then.
    r.answer.bytes_written = q.bytes_written.value_or(0);
    r.answer.bytes_needed = q.bytes_needed;
    // Keeps only the bytes the driver reported writing, capped at the size of the buffer returned.
    std::size_t n = std::min<std::size_t>(r.answer.bytes_written, q.data.size());
    r.answer.data.assign(q.data.begin(), q.data.begin() + static_cast<std::ptrdiff_t>(n));
    return r;
}

Request Set(const lab::Station& station, NDIS_OID oid, const std::vector<std::string>& value) {
    Request r;
    r.shown = lab::OidName(oid);
    for (const std::string& v : value) r.shown += " " + v;
    r.answer.oid = oid;
    r.answer.set = true;
    lab::Encoded encoded = lab::EncodeSetValue(lab::FindOid(oid), value);
    // When the value cannot be encoded, nothing is sent, and the status keeps its default, so ok()
    // is false through the error alone.
    if (!encoded.error.empty()) {
        r.error = encoded.error;
        return r;
    }
    host::SetResult s = station.Set(oid, encoded.bytes);
    r.answer.status = s.status;
    // For a set, the count of bytes the driver read goes into the answer's bytes_written field.
    r.answer.bytes_written = s.bytes_read.value_or(0);
    r.answer.bytes_needed = s.bytes_needed;
    return r;
}

std::string Decoded(const Request& request) {
    // The error is checked first, then the status, so the decoder only ever sees answers that
    // succeeded.
    if (!request.error.empty()) return request.error;
    if (request.answer.status != NDIS_STATUS_SUCCESS) return lab::StatusName(request.answer.status);
    return lab::DecodeAnswer(request.answer.oid, request.answer.data).text;
}

std::vector<Request> JoinNetwork(const lab::Station& station, const lab::NetworkSetup& network) {
    std::vector<Request> out;
    // Every set is recorded, including the failing one; the bool lets each call site stop there.
    auto step = [&](NDIS_OID oid, std::vector<std::string> value) {
        out.push_back(Set(station, oid, value));
        return out.back().ok();
    };
    // Only ad hoc maps to IBSS; every other mode is sent as infrastructure.
    bool adhoc = network.mode == lab::NetworkMode::kAdhoc;
    if (!step(OID_802_11_INFRASTRUCTURE_MODE, {adhoc ? "Ndis802_11IBSS" : "Ndis802_11Infrastructure"})) return out;
    if (!step(OID_802_11_AUTHENTICATION_MODE, {"Ndis802_11AuthModeOpen"})) return out;
    // Any privacy other than open enables WEP.
    bool wep = network.privacy != lab::Privacy::kOpen;
    if (!step(OID_802_11_WEP_STATUS, {wep ? "Ndis802_11WEPEnabled" : "Ndis802_11WEPDisabled"})) return out;
    if (wep) {
        // Every key the network has, the transmit key last (it sets DefaultKeyId).
        std::vector<int> order;
        // The order is ascending with the transmit key moved to the end. With keys 0 and 3 present
        // and tx_key 0, the order is 3, 0.
        for (int k = 0; k < 4; ++k) {
            if (k != network.tx_key && !network.keys[static_cast<std::size_t>(k)].empty()) order.push_back(k);
        }
        // The transmit index is appended whether or not its key is empty.
        order.push_back(network.tx_key);
        for (int k : order) {
            const auto& key = network.keys[static_cast<std::size_t>(k)];
            std::vector<std::string> value = {"index=" + std::to_string(k), "key=" + lab::HexBytes(key.data(), key.size())};
            if (k == network.tx_key) value.push_back("transmit");
            if (!step(OID_802_11_ADD_WEP, value)) return out;
        }
    }
    // The result is not checked, because nothing follows it. The shown form is rewritten to quote
    // the SSID, for example OID_802_11_SSID "mirel-open".
    step(OID_802_11_SSID, {network.ssid});
    out.back().shown = lab::OidName(OID_802_11_SSID) + " " + lab::Quoted(network.ssid);
    return out;
}

std::optional<wifi::Mac> CurrentBssid(const lab::Station& station) {
    host::QueryResult q = station.Query(OID_802_11_BSSID, 6);
    // A failed query or an answer of fewer than six bytes yields no BSSID.
    if (q.status != NDIS_STATUS_SUCCESS || q.data.size() < 6) return std::nullopt;
    wifi::Mac mac;
    std::copy_n(q.data.begin(), 6, mac.begin());
    return mac;
}

std::string CurrentSsid(const lab::Station& station) {
    // The 36 bytes are a 4-byte little-endian length followed by 32 SSID bytes. The length is
    // capped at 32, so a length of 10 takes bytes 4 to 13.
    host::QueryResult q = station.Query(OID_802_11_SSID, 36);
    if (q.status != NDIS_STATUS_SUCCESS || q.data.size() < 36) return "";
    std::uint32_t length = q.data[0] | (q.data[1] << 8) | (q.data[2] << 16) | (static_cast<std::uint32_t>(q.data[3]) << 24);
    return std::string(q.data.begin() + 4, q.data.begin() + 4 + std::min<std::uint32_t>(length, 32));
}

void BuildRunLab(lab::Lab& lab, std::uint64_t seed, const host::Registry& registry, const lab::AirSetup& air,
                 Report& report) {
    // Every option is set before lab.Build(), which builds from them; networks are added only once
    // the lab is built.
    lab::Lab::Options& o = lab.options();
    o.seed = seed;
    o.registry = registry;
    lab::PlaceCardAsRegistrySays(o);
    lab::ApplyCardSetup(air.card, o);
    o.protocol = true;
    o.on_host_built = [&report](host::Host& host) {
        // The handler captures report by reference, so report must outlive the host.
        host.SetViolationHandler([&report](const host::Violation& v) {
            report.Step(std::string("VERIFIER: ") + host::RuleName(v.rule) + ": " + v.message);
        });
    };
    lab.Build();
    lab.AddNetworks(air);
}

}  // namespace mirelsim
