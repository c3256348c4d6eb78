/*
 * Drives the default run. LoadInputs reads the registry, air and inject files into an Inputs value
 * and prints every problem to stderr; DefaultRun builds a Run only when all of them were read.
 * Run::Go builds the lab, opens the outputs and hooks an air listener that counts frame kinds and
 * the station's protected IVs. It then walks the steps in a fixed order, each writing into the
 * Report. The steps after BringUp run only if initialization succeeded, while Summary always runs,
 * and the exit status follows from whether the report saw any failure.
 */
#include "lab/main/default_run.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "lab/capture/pcap.h"
#include "lab/console/oid_catalog.h"
#include "lab/files/registry_file.h"
#include "lab/files/text.h"
#include "lab/lab.h"
#include "lab/main/outputs.h"
#include "lab/main/report.h"
#include "lab/main/service.h"
#include "lab/timeline.h"

namespace mirelsim {

namespace {

// Limits in virtual microseconds: 5 s to reach a network, 3 s for the BSS list to name every
// audible network, and a fixed 2.5 s of survey.
constexpr sim::Micros kConnectLimit = 5'000'000;
constexpr sim::Micros kScanLimit = 3'000'000;
constexpr sim::Micros kSurveyTime = 2'500'000;
constexpr int kPingCount = 4;
// Payload bytes of each echo request; a reply line prints this plus 8, as 64 bytes, the way ping
// does.
constexpr std::size_t kPingSize = 56;

// What the run is given, read and checked before anything runs.
struct Inputs {
    host::Registry registry;
    // Shown in the header and in error messages; a given file's path replaces it.
    std::string registry_source = "the default registry";
    lab::AirSetup air;
    std::string air_source = "the default air";
    std::vector<lab::pcap::Record> inject;
    // Either --seed or a random draw; printed in the header so the same run can be repeated.
    std::uint64_t seed = 0;
};

std::optional<std::string> ReadText(const std::string& path, std::string* error) {
    // Binary mode keeps the file's line endings as written; on failure the error names the path
    // and nullopt comes back.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads and checks every file; prints what is wrong to stderr.
std::optional<Inputs> LoadInputs(const RunOptions& o) {
    Inputs in;
    bool good = true;
    // Each problem is printed but reading goes on, so one invocation reports the errors of every
    // file at once; good only records that something failed.
    auto complain = [&](const std::string& file, const std::vector<std::string>& errors) {
        for (const std::string& e : errors) std::fprintf(stderr, "mirelsim: %s: %s\n", file.c_str(), e.c_str());
        good = false;
    };
    // The built-in registry text is the start, and a given file replaces it wholly.
    std::string registry_text = lab::DefaultRegistryText();
    if (!o.registry_file.empty()) {
        std::string error;
        auto text = ReadText(o.registry_file, &error);
        if (!text) complain(o.registry_file, {error});
        // An unreadable registry file is still parsed, as empty text; good is already false, so
        // nothing runs.
        registry_text = text.value_or("");
        in.registry_source = o.registry_file;
    }
    lab::RegistryParse registry = lab::ParseRegistryFile(registry_text);
    if (!registry.ok()) complain(in.registry_source, registry.errors);
    // A registry is taken whenever the parse yields one; the errors alone decide whether the run
    // goes ahead.
    if (registry.registry) in.registry = *registry.registry;
    // --polled overrides any PollInDriver value the registry had.
    if (o.polled) in.registry.SetText("PollInDriver", "1");

    in.air = lab::DefaultAir();
    if (!o.air_file.empty()) {
        std::string error;
        auto text = ReadText(o.air_file, &error);
        // Unlike the registry, an unreadable air file is not parsed, and the default air stays in
        // place.
        if (!text) {
            complain(o.air_file, {error});
        } else {
            lab::AirParse air = lab::ParseAirFile(*text);
            if (!air.ok()) complain(o.air_file, air.errors);
            if (air.air) in.air = *air.air;
        }
        in.air_source = o.air_file;
    }
    if (!o.inject.empty()) {
        // The inject capture is read expecting the 802.11 link type; any failure is reported with
        // ReadFile's own error text.
        lab::pcap::ReadResult r = lab::pcap::ReadFile(o.inject, lab::pcap::kLinkIeee80211);
        if (!r.file) {
            complain(o.inject, {r.error});
        } else {
            in.inject = r.file->records;
        }
    }
    // Without --seed, two 32-bit random_device draws make one 64-bit seed: the first times 2^32
    // fills the upper half and the second fills the lower half.
    in.seed = o.seed ? *o.seed : std::random_device{}() * 0x100000000ull + std::random_device{}();
    // The seed is drawn before the check, but the whole Inputs value is dropped when any file
    // failed.
    if (!good) return std::nullopt;
    return in;
}

// Returns the first infrastructure network in air order whose privacy matches: wep false wants
// kOpen, wep true takes any other privacy. Ad-hoc cells are never chosen, and nullptr means the
// step is skipped.
const lab::NetworkSetup* FirstNetwork(const lab::AirSetup& air, bool wep) {
    for (const lab::NetworkSetup& n : air.networks) {
        if (n.mode == lab::NetworkMode::kInfrastructure && (n.privacy != lab::Privacy::kOpen) == wep) return &n;
    }
    return nullptr;
}

// The name must be one the OID catalog holds, because its result is dereferenced directly; every
// caller passes a literal OID name.
std::uint32_t Oid(const char* name) { return lab::FindOid(name)->number; }

std::string Shown(const Request& r) {
    // One report line: the request as shown, then its status name, or "not sent" with the reason
    // when the request carries an error.
    return r.shown + ": " + (r.error.empty() ? lab::StatusName(r.answer.status) : "not sent: " + r.error);
}

// The BSSIDs an answer's decoded JSON lists under `list`.
std::vector<std::string> ListedBssids(const Request& r, const char* list) {
    // Anything not shaped as expected is skipped: no such list, a list that is not an array, or an
    // entry without a string bssid. A malformed answer therefore yields fewer BSSIDs, and Missing
    // reports them as absent networks.
    std::vector<std::string> out;
    lab::Decoded d = lab::DecodeAnswer(r.answer.oid, r.answer.data);
    const lab::json::Value* entries = d.value.Get(list);
    if (entries == nullptr || entries->AsArray() == nullptr) return out;
    for (const lab::json::Value& e : *entries->AsArray()) {
        const lab::json::Value* b = e.Get("bssid");
        if (b != nullptr && b->AsString() != nullptr) out.push_back(*b->AsString());
    }
    return out;
}

// One default run over one lab. report_ is built from lab_'s scheduler, so lab_ must stay declared
// before report_, since members are initialized in declaration order.
class Run {
  public:
    Run(const RunOptions& options, Inputs inputs, std::FILE* out)
        : options_(options), in_(std::move(inputs)), report_(lab_.scheduler(), out) {}
    int Go();

  private:
    void Header();
    bool BringUp();
    void FirstConnection();
    void Inject();
    void Scan();
    // Whether the station got into the network.
    bool Join(const lab::NetworkSetup& network, const std::string& title);
    void Ping(const lab::NetworkSetup& network, const std::string& how);
    void Survey();
    void Counters();
    void Halt();
    void Summary(std::chrono::steady_clock::time_point started);

    bool WaitConnectedTo(const wifi::Mac& bssid);
    void ShowStatusIndications();
    std::string JoinedText();
    // Every network the card can hear missing from `listed`, by name.
    std::vector<std::string> Missing(const std::vector<std::string>& listed) const;
    lab::Station& station() { return lab_.station(0); }

    const RunOptions& options_;
    Inputs in_;
    lab::Lab lab_;
    Report report_;
    Outputs outputs_;
    // How many of the host's indications have already been walked, so each status is reported once
    // across the steps.
    std::size_t indications_seen_ = 0;
    int pings_sent_ = 0, pings_answered_ = 0;
    // Air frames counted by kind name, for the summary.
    std::map<std::string, std::uint64_t> air_kinds_;
    // Protected data frames sent by this station's card, together with the first and last 4-byte
    // IV header seen in them.
    std::uint64_t protected_sent_ = 0;
    std::optional<wifi::Bytes> first_iv_, last_iv_;
    std::optional<wifi::Mac> network_;  // the network last joined
};

int Run::Go() {
    auto started = std::chrono::steady_clock::now();
    // The lab is built before the outputs open, because Open takes the lab.
    BuildRunLab(lab_, in_.seed, in_.registry, in_.air, report_);
    // An output that cannot be opened ends the run with 2 before any step is reported.
    if (std::string e = outputs_.Open(options_, lab_); !e.empty()) {
        std::fprintf(stderr, "mirelsim: %s\n", e.c_str());
        return 2;
    }
    // Every air frame is counted by kind. Only frames that parse, come from this station's radio,
    // are protected data frames and carry at least 4 body bytes update the IV record.
    lab_.AddAirListener([this](const air::Transmission& t) {
        ++air_kinds_[lab::AirFrameName(t.frame)];
        auto parsed = wifi::Parse(t.frame);
        if (!parsed || t.from != station().card().RadioId()) return;
        const auto& [h, body] = *parsed;
        if (h.type() != wifi::kTypeData || !h.is_protected() || body.size() < 4) return;
        ++protected_sent_;
        // The first 4 body bytes of a protected frame are its IV header: three IV bytes, then the
        // key-index byte.
        wifi::Bytes iv(body.begin(), body.begin() + 4);
        if (!first_iv_) first_iv_ = iv;
        last_iv_ = iv;
    });
    Header();
    // Every later step needs an initialized driver, so a failed start goes straight to the
    // summary.
    if (BringUp()) {
        FirstConnection();
        Inject();
        Scan();
        if (const lab::NetworkSetup* open = FirstNetwork(in_.air, false)) {
            if (Join(*open, "Join the open network")) Ping(*open, "");
        } else {
            report_.Section("Join the open network");
            report_.Step("skipped: the air has no open infrastructure network");
        }
        if (const lab::NetworkSetup* wep = FirstNetwork(in_.air, true)) {
            bool joined = Join(*wep, "Move to the WEP network");
            // Host WEP is assumed when EncryptInDriver cannot be read as an integer, or when it is
            // 1; any other value means the controller encrypts. This only changes the wording of
            // the ping line.
            bool host_wep = in_.registry.Get("EncryptInDriver", NdisParameterInteger).status != NDIS_STATUS_SUCCESS ||
                            in_.registry.Get("EncryptInDriver", NdisParameterInteger).integer == 1;
            if (joined) Ping(*wep, host_wep ? " with host WEP (the driver encrypts)" : " with the controller's WEP");
        } else {
            report_.Section("Move to the WEP network");
            report_.Step("skipped: the air has no WEP infrastructure network");
        }
        Survey();
        Counters();
        Halt();
    }
    Summary(started);
    // Any Fail anywhere in the run, the summary's included, gives exit status 1.
    return report_.Failed() ? 1 : 0;
}

void Run::Header() {
    report_.Plain("mirelsim: the default run, seed " + std::to_string(in_.seed) + " (--seed " +
                  std::to_string(in_.seed) + " repeats it)");
    report_.Section("The lab");
    std::vector<std::vector<std::string>> rows = {{"NAME", "SSID", "BSSID", "CH", "SIGNAL", "MODE", "PRIVACY", "PEER IP"}};
    for (const lab::NetworkSetup& n : in_.air.networks) {
        rows.push_back({n.name, lab::QuoteIfNeeded(n.ssid), lab::MacText(n.bssid), std::to_string(n.channel),
                        std::to_string(n.signal_dbm) + " dBm", lab::ModeName(n.mode), lab::PrivacyName(n.privacy),
                        IpText(n.ip)});
    }
    report_.Plain("  air (" + in_.air_source + "): " + Count(in_.air.networks.size(), "network", "networks"));
    report_.Block(Table(rows), 4);
    // Sixteen characters hold "0x", up to eight hex digits and the terminator.
    char io[16];
    std::snprintf(io, sizeof io, "0x%X", lab_.options().port_base);
    report_.Plain("  card: " + std::string(lab::FirmwareName(in_.air.card.firmware)) + " firmware, factory address " +
                  lab::MacText(in_.air.card.factory_address) + ", at I/O " + io + ", IRQ " +
                  std::to_string(lab_.options().irq));
    // The registry is written back to text, and each "key = value" line is gathered, skipping
    // blanks, '#' comments and lines without '='. The header therefore shows the registry actually
    // used, --polled included.
    std::string keywords;
    std::string registry = lab::WriteRegistryFile(in_.registry);
    for (std::string_view line : lab::SplitLines(registry)) {
        line = lab::Trim(line);
        std::size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string_view::npos) continue;
        keywords += (keywords.empty() ? "" : ", ") + std::string(lab::Trim(line.substr(0, eq))) + " = " +
                    std::string(lab::Trim(line.substr(eq + 1)));
    }
    report_.Plain("  registry (" + in_.registry_source + "): " + (keywords.empty() ? "empty" : keywords));
}

bool Run::BringUp() {
    report_.Section("DriverEntry and MiniportInitialize");
    std::string why;
    sim::Micros start = lab_.scheduler().Now();
    // Brings up station 0; on failure, why carries the reason shown with the status.
    NDIS_STATUS status = lab_.Start(0, &why);
    host::Host& h = station().host();
    // DriverEntry is reported whenever registration happened, even when MiniportInitialize then
    // fails.
    if (h.DriverRegistered()) {
        report_.Step("DriverEntry: NdisMRegisterMiniport with NDIS " +
                     std::to_string(h.Characteristics().MajorNdisVersion) + "." +
                     std::to_string(h.Characteristics().MinorNdisVersion) + " characteristics");
    }
    if (status != NDIS_STATUS_SUCCESS) {
        report_.Fail(lab::StatusName(status) + ": " + why);
        return false;
    }
    int a = station().adapter();
    // Without a registered interrupt the driver is described as polled, showing the armed timers
    // minus one.
    std::string how = h.InterruptRegistered(a) ? "interrupt-driven on IRQ " + std::to_string(h.Interrupt(a)->vector)
                                               : "polled by " + std::to_string(h.ArmedTimers(a) - 1) + " timers";
    report_.Step("MiniportInitialize: NDIS_STATUS_SUCCESS after " + Duration(lab_.scheduler().Now() - start) + ", " + how +
                 ", " + std::to_string(h.ConfigurationReads(a).size()) + " registry reads");
    // A registered IRQ that differs from the card's is failed, but bring-up still counts as done
    // and the run goes on.
    if (h.InterruptRegistered(a) && h.Interrupt(a)->vector != lab_.options().irq) {
        report_.Fail("the driver registered IRQ " + std::to_string(h.Interrupt(a)->vector) + " but the card interrupts on IRQ " +
                     std::to_string(lab_.options().irq) + ": give InterruptNumber in the registry");
    }
    report_.Step("protocol bound: address " + wifi::MacText(station().protocol().mac()) +
                 " (OID_802_3_CURRENT_ADDRESS), lookahead " + std::to_string(lab_.options().protocol_settings.lookahead) +
                 " bytes, packet filter 0x0B");
    // The outputs start watching the protocol only once it is bound.
    outputs_.Watch(station().protocol());
    return true;
}

void Run::FirstConnection() {
    report_.Section("First connection, with the registry's settings");
    sim::Micros start = lab_.scheduler().Now();
    // Not connecting here is reported as a step, not a failure, since the later joins choose the
    // network.
    if (lab_.RunUntil([&] { return station().MediaConnected(); }, kConnectLimit)) {
        ShowStatusIndications();
        report_.Step("connected after " + Duration(lab_.scheduler().Now() - start) + ": " + JoinedText());
    } else {
        ShowStatusIndications();
        report_.Step("no connection within " + Duration(kConnectLimit) + " (the wireless service will choose one)");
    }
}

void Run::Inject() {
    if (in_.inject.empty()) return;
    report_.Section("Frames injected at the station's receiver (" + options_.inject + ")");
    // Counting the protocol's receive indications before and after attributes only those made
    // during the injection.
    std::size_t before = station().protocol().Received().size();
    sim::Micros t0 = lab_.scheduler().Now();
    sim::Micros last = lab_.Inject(0, in_.inject);
    // Runs until 100 ms of virtual time past the last delivery, with a limit of the same span
    // measured from now. For example, t0 = 2,000,000 and last = 2,040,000 run to 2,140,000 under a
    // limit of 140,000.
    lab_.RunUntil([&] { return lab_.scheduler().Now() >= last + 100'000; }, last - t0 + 100'000);
    std::size_t indicated = station().protocol().Received().size() - before;
    report_.Step(Count(in_.inject.size(), "frame", "frames") + " delivered over " + Duration(last - t0) +
                 "; the driver indicated " + Count(indicated, "frame", "frames") + " meanwhile" +
                 (options_.indications.empty() ? "" : " (see " + options_.indications + ")"));
}

void Run::Scan() {
    report_.Section("Scan");
    Request scan = Set(station(), OID_802_11_BSSID_LIST_SCAN, {});
    report_.Step(Shown(scan));
    // A refused scan is failed, but the list is still queried.
    if (!scan.ok()) report_.Fail("the scan request was refused");
    sim::Micros start = lab_.scheduler().Now();
    Request list;
    // Re-queries the list each time the condition is checked, until it answers and names every
    // audible network or 3 s pass.
    lab_.RunUntil([&] {
        list = Query(station(), OID_802_11_BSSID_LIST, 8192);
        return list.ok() && Missing(ListedBssids(list, "networks")).empty();
    }, kScanLimit);
    // Queried once more after the wait, so the answer shown is the current one even when the wait
    // timed out.
    list = Query(station(), OID_802_11_BSSID_LIST, 8192);
    report_.Step(Shown(list) + " after " + Duration(lab_.scheduler().Now() - start));
    if (!list.ok()) {
        report_.Fail("OID_802_11_BSSID_LIST: " + lab::StatusName(list.answer.status));
        return;
    }
    report_.Block(Decoded(list));
    for (const std::string& name : Missing(ListedBssids(list, "networks"))) {
        report_.Fail("the BSS list lacks the network " + name);
    }
}

bool Run::Join(const lab::NetworkSetup& network, const std::string& title) {
    report_.Section(title + " \"" + network.ssid + "\" (" + network.name + "), as the wireless service does");
    // Every request JoinNetwork makes is shown. A refused one fails, yet the join still waits for
    // the connection.
    for (const Request& r : JoinNetwork(station(), network)) {
        report_.Step(Shown(r));
        if (!r.ok()) report_.Fail(r.shown + " was not accepted");
    }
    sim::Micros start = lab_.scheduler().Now();
    bool joined = WaitConnectedTo(network.bssid);
    ShowStatusIndications();
    if (!joined) {
        report_.Fail("no connection to \"" + network.ssid + "\" within " + Duration(kConnectLimit));
        return false;
    }
    report_.Step("connected after " + Duration(lab_.scheduler().Now() - start) + ": " + JoinedText());
    // Set only on success; Counters later checks that the station is still in this BSSID.
    network_ = network.bssid;
    return true;
}

void Run::Ping(const lab::NetworkSetup& network, const std::string& how) {
    // The station takes this network's own station address before pinging, so each peer is reached
    // from its network's address.
    station().protocol().SetIp(network.station_ip);
    report_.Step("ping " + IpText(network.ip) + " from " + IpText(network.station_ip) + how + ": " +
                 std::to_string(kPingCount) + " echo requests of " + std::to_string(kPingSize) + " bytes");
    lab::PingResult r = lab_.Ping(0, network.ip, kPingCount, kPingSize, 1'000'000,
                                  [&](std::uint16_t seq, std::optional<sim::Micros> rt) {
                                      report_.Step(rt ? std::to_string(kPingSize + 8) + " bytes from " + IpText(network.ip) +
                                                            ": icmp_seq=" + std::to_string(seq) + " time=" + Duration(*rt)
                                                      : "no reply to icmp_seq=" + std::to_string(seq));
                                  });
    // The totals build up across both pings for the summary, even when this ping then reports an
    // error.
    pings_sent_ += r.transmitted;
    pings_answered_ += r.received;
    if (!r.error.empty()) {
        report_.Fail("ping " + IpText(network.ip) + ": " + r.error);
        return;
    }
    char line[160];
    std::snprintf(line, sizeof line, "%d transmitted, %d received, %.0f%% loss; round trip min/avg/max %s/%s/%s ms (virtual time)",
                  r.transmitted, r.received, r.LossPercent(), Millis(static_cast<double>(r.Min())).c_str(),
                  Millis(r.Average()).c_str(), Millis(static_cast<double>(r.Max())).c_str());
    report_.Step(line);
    if (r.received != r.transmitted) report_.Fail("ping " + IpText(network.ip) + " lost " + std::to_string(r.transmitted - r.received) + " of " + std::to_string(r.transmitted));
    // IVs are shown only after a ping on a protected network and once a protected frame was seen;
    // the count covers the whole run so far.
    if (network.privacy != lab::Privacy::kOpen && first_iv_) {
        report_.Step(Count(protected_sent_, "data frame", "data frames") + " sent protected so far; IV header " +
                     lab::HexBytes(first_iv_->data(), 4, " ") + " first, " + lab::HexBytes(last_iv_->data(), 4, " ") +
                     " last (IV, then the key index in bits 6-7)");
    }
}

void Run::Survey() {
    report_.Section("Site survey through the private OIDs");
    // The network the station is in before the survey is remembered, or nothing when disconnected,
    // so the link can be waited back afterwards.
    std::optional<wifi::Mac> joined = station().MediaConnected() ? CurrentBssid(station()) : std::nullopt;
    Request start = Query(station(), Oid("OID_PRIV_SURVEY_START"), 4);
    report_.Step(Shown(start));
    if (!start.ok()) report_.Fail("OID_PRIV_SURVEY_START: " + lab::StatusName(start.answer.status));
    // The survey gets a fixed span of virtual time instead of a wait for results.
    lab_.RunFor(kSurveyTime);
    Request results = Query(station(), Oid("OID_PRIV_SCAN_RESULTS"), 980);
    report_.Step(Shown(results) + " after " + Duration(kSurveyTime) + " of survey");
    if (results.ok()) {
        report_.Block(Decoded(results));
        for (const std::string& name : Missing(ListedBssids(results, "entries"))) {
            report_.Fail("the survey did not find the network " + name);
        }
    } else {
        report_.Fail("OID_PRIV_SCAN_RESULTS: " + lab::StatusName(results.answer.status));
    }
    Request stop = Query(station(), Oid("OID_PRIV_SURVEY_STOP"), 4);
    report_.Step(Shown(stop));
    if (!stop.ok()) report_.Fail("OID_PRIV_SURVEY_STOP: " + lab::StatusName(stop.answer.status));
    // Older firmware surveys as a search for any network and restarts the
    // card when the survey ends: the run goes on once the station is back in
    // the network it was in.
    if (joined && !(station().MediaConnected() && CurrentBssid(station()) == joined)) {
        sim::Micros since = lab_.scheduler().Now();
        bool back = WaitConnectedTo(*joined);
        ShowStatusIndications();
        if (back) {
            report_.Step("back in the network after " + Duration(lab_.scheduler().Now() - since) + ": " + JoinedText());
        } else {
            report_.Fail("the link did not come back after the survey");
        }
    }
}

void Run::Counters() {
    report_.Section("Counters and link state");
    const char* names[] = {"OID_GEN_MEDIA_CONNECT_STATUS", "OID_802_11_SSID", "OID_802_11_BSSID", "OID_802_11_RSSI",
                           "OID_GEN_LINK_SPEED", "OID_PRIV_LINK_STATE", "OID_PRIV_CURRENT_CHANNEL", "OID_GEN_XMIT_OK",
                           "OID_GEN_RCV_OK", "OID_GEN_XMIT_ERROR", "OID_GEN_RCV_ERROR", "OID_PRIV_COUNTERS"};
    for (const char* name : names) {
        // Each OID is queried into 256 bytes. A one-line decoding follows the name padded to 30
        // columns, and a multi-line one goes in a block indented 18.
        Request r = Query(station(), Oid(name), 256);
        std::string text = Decoded(r);
        if (text.find('\n') == std::string::npos) {
            char line[200];
            std::snprintf(line, sizeof line, "%-30s %s", name, text.c_str());
            report_.Step(line);
        } else {
            report_.Step(name);
            report_.Block(text, 18);
        }
        if (!r.ok()) report_.Fail(std::string(name) + ": " + lab::StatusName(r.answer.status));
    }
    // Fails when a network was joined and the station is no longer connected to that same BSSID.
    if (network_ && !(station().MediaConnected() && CurrentBssid(station()) == network_)) {
        report_.Fail("the station is no longer in the network it joined (" + lab::MacText(*network_) + ")");
    }
}

void Run::Halt() {
    report_.Section("MiniportHalt");
    station().Halt();
    host::Host& h = station().host();
    int a = station().adapter();
    char line[240];
    // Everything the driver should give back is reported on one line. Memory, timers and the
    // interrupt are then failed if left over; port ranges and the card's state are only reported.
    std::snprintf(line, sizeof line,
                  "memory left %zu bytes, timers armed %zu, interrupt %s, port ranges %zu; controller port %s, event mask 0x%04X",
                  h.MemoryInUse(a), h.ArmedTimers(a), h.InterruptRegistered(a) ? "still registered" : "deregistered",
                  h.PortRanges(a).size(), station().card().PortEnabled() ? "enabled" : "disabled", station().card().InterruptMask());
    report_.Step(line);
    if (h.MemoryInUse(a) != 0) report_.Fail(std::to_string(h.MemoryInUse(a)) + " bytes of memory left after MiniportHalt");
    if (h.ArmedTimers(a) != 0) report_.Fail("timers still armed after MiniportHalt");
    if (h.InterruptRegistered(a)) report_.Fail("the interrupt is still registered after MiniportHalt");
}

bool Run::WaitConnectedTo(const wifi::Mac& bssid) {
    // Being connected is not enough: the current BSSID must be the wanted one, so a connection
    // elsewhere keeps the wait going until the limit.
    return lab_.RunUntil([&] { return station().MediaConnected() && CurrentBssid(station()) == bssid; }, kConnectLimit);
}

void Run::ShowStatusIndications() {
    const auto& all = station().host().Indications(station().adapter());
    // Resumes at indications_seen_, so each call reports only statuses indicated since the
    // previous call; other kinds are passed over but still counted as seen.
    for (; indications_seen_ < all.size(); ++indications_seen_) {
        const host::Indication& i = all[indications_seen_];
        if (i.kind != host::Indication::Kind::kStatus) continue;
        char when[32];
        // The time is in microseconds and is shown in seconds with six decimals: 1234567 becomes
        // 1.234567.
        std::snprintf(when, sizeof when, "%.6f", static_cast<double>(i.time) / 1e6);
        report_.Step(lab::StatusName(i.status) + " indicated at t=" + when + " s");
    }
}

std::string Run::JoinedText() {
    std::string text = "\"" + CurrentSsid(station()) + "\"";
    if (auto bssid = CurrentBssid(station())) text += " " + lab::MacText(*bssid);
    Request channel = Query(station(), Oid("OID_PRIV_CURRENT_CHANNEL"), 4);
    // The channel is the first byte of a 4-byte answer; a failed or shorter answer leaves the
    // channel out.
    if (channel.ok() && channel.answer.data.size() >= 4) text += ", channel " + std::to_string(channel.answer.data[0]);
    return text;
}

std::vector<std::string> Run::Missing(const std::vector<std::string>& listed) const {
    std::vector<std::string> out;
    for (const lab::NetworkSetup& n : in_.air.networks) {
        // Networks below the air's sensitivity are not expected in any list, since the card cannot
        // hear them.
        if (n.signal_dbm < air::Air::kSensitivity) continue;
        std::string bssid = lab::MacText(n.bssid);
        // Matched by exact MAC text against the listed BSSIDs; each absent network is named with
        // its BSSID.
        if (std::find(listed.begin(), listed.end(), bssid) == listed.end()) out.push_back(n.name + " (" + bssid + ")");
    }
    return out;
}

void Run::Summary(std::chrono::steady_clock::time_point started) {
    report_.Section("Summary");
    lab::Station& s = station();
    // The host, protocol and card are looked up because bring-up may have failed; each part of the
    // summary falls back to zero or empty without them.
    host::Host* h = s.FindHost();
    std::map<std::string, int> rules;
    int twice = 0;
    if (h != nullptr) {
        for (const host::Violation& v : h->Violations()) {
            ++rules[host::RuleName(v.rule)];
            if (v.rule == host::Rule::kPacketCompletedTwice) ++twice;
        }
    }
    std::string verdict = rules.empty() ? "no rule broken" : "";
    // Rules come in the map's alphabetical order, each with its count, so two violations of one
    // rule read "<name> x2".
    for (const auto& [rule, n] : rules) verdict += (verdict.empty() ? "" : ", ") + rule + " x" + std::to_string(n);
    if (!rules.empty()) report_.Fail("the verifier saw " + verdict);
    // A negative adapter means none was set up, and memory then shows 0.
    std::size_t memory = h != nullptr && s.adapter() >= 0 ? h->MemoryInUse(s.adapter()) : 0;
    lab::Protocol* p = s.FindProtocol();
    std::uint64_t sent = p ? p->PacketsSent() : 0, completed = p ? p->PacketsCompleted() : 0;
    std::size_t lost = p ? p->PacketsOutstanding() : 0;
    if (lost != 0) report_.Fail(Count(lost, "packet", "packets") + " never completed");
    report_.Block("verifier      " + verdict + "; " + std::to_string(memory) + " bytes of memory left; " +
                      std::to_string(sent) + " packets sent, " + std::to_string(completed) + " completed, " +
                      (lost ? std::to_string(lost) : std::string("none")) + " lost, " +
                      (twice ? std::to_string(twice) : std::string("none")) + " completed twice",
                  2);
    // The const reference keeps the conditional's result alive for the rest of the function,
    // whichever branch was taken.
    const auto& errors = s.FindCard() ? s.card().ProtocolErrors() : std::vector<std::string>{};
    report_.Block("controller    " + (errors.empty() ? std::string("no protocol error")
                                                     : Count(errors.size(), "protocol error", "protocol errors") + ": " + errors.front()),
                  2);
    for (const std::string& e : errors) report_.Fail("controller protocol error: " + e);
    std::string kinds;
    for (const auto& [kind, n] : air_kinds_) kinds += (kinds.empty() ? "" : ", ") + std::to_string(n) + " " + kind;
    report_.Block("air           " + Count(outputs_.AirFrames(), "frame", "frames") + (kinds.empty() ? "" : ": " + kinds), 2);
    report_.Block("pings         " + std::to_string(pings_answered_) + " of " + std::to_string(pings_sent_) + " answered", 2);
    // Lock and call statistics appear only when the outputs keep a timeline.
    if (lab::Timeline* t = outputs_.timeline()) {
        const lab::Timeline::Stats& st = t->StationStats(0);
        report_.Block("driver        " + Count(st.calls, "handler call", "handler calls") +
                          (st.idle_polls ? " (" + std::to_string(st.idle_polls) + " idle polls)" : "") + "; Lock taken " +
                          std::to_string(st.lock_acquisitions) + " times, held " + Duration(st.lock_held) + " of " +
                          Duration(lab_.scheduler().Now()) + ", longest " + Duration(st.longest_hold) + " in " +
                          (st.longest_hold_in.empty() ? "-" : st.longest_hold_in),
                      2);
    }
    // The files are closed before their paths and frame counts are printed, and a closing error
    // fails the run.
    std::string closing = outputs_.Close();
    if (!closing.empty()) report_.Fail("writing the files: " + closing);
    report_.Block("capture       " + outputs_.PcapPath() + " (802.11, link type 105, " +
                      Count(outputs_.AirFrames(), "frame", "frames") + ")",
                  2);
    report_.Block("timeline      " + outputs_.TracePath() + " (Trace Event JSON: ui.perfetto.dev or chrome://tracing)", 2);
    if (!outputs_.IndicationsPath().empty()) {
        report_.Block("indications   " + outputs_.IndicationsPath() + " (Ethernet, link type 1, " +
                          Count(outputs_.IndicatedFrames(), "frame", "frames") + ")",
                      2);
    }
    if (!outputs_.SentPath().empty()) {
        report_.Block("sent          " + outputs_.SentPath() + " (Ethernet, link type 1, " +
                          Count(outputs_.SentFrames(), "frame", "frames") + ")",
                      2);
    }
    // The non-empty keys of all networks, without duplicates and in first-seen order, make up the
    // tshark decryption command.
    std::vector<std::vector<std::uint8_t>> keys;
    for (const lab::NetworkSetup& n : in_.air.networks) {
        for (const auto& k : n.keys) {
            if (!k.empty() && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
        }
    }
    report_.Block("the capture, decrypted, in tshark:", 2);
    report_.Block(TsharkCommand(outputs_.PcapPath(), keys), 4);
    // Wall time is measured from the start of Go, so loading the inputs is not included.
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char tail[160];
    std::snprintf(tail, sizeof tail, "(%.3f s of virtual time in %.2f s of wall time)",
                  static_cast<double>(lab_.scheduler().Now()) / 1e6, wall);
    report_.Verdict("\nThe default run FAILED " + std::string(tail) + ":", "\nThe default run passed " + std::string(tail) + ".");
}

}  // namespace

int DefaultRun(const RunOptions& options, std::FILE* out) {
    // Bad inputs return 2 before any lab is built; otherwise the run's own status is returned.
    std::optional<Inputs> inputs = LoadInputs(options);
    if (!inputs) return 2;
    Run run(options, std::move(*inputs), out);
    return run.Go();
}

}  // namespace mirelsim
