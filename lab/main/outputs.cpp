/*
 * Opens the files a run writes and hooks them onto the lab. An air listener feeds every
 * transmission to the 802.11 capture, the timeline attaches to the lab itself, and Watch points a
 * protocol's receive and send callbacks at the two optional Ethernet captures. Open must run
 * before Watch, because Watch only hooks writers that Open created. Close removes the listener and
 * finishes each opened file once; the destructor calls it. The remaining functions build
 * shell-quoted tshark command lines for viewing the capture with WEP keys.
 */
#include "lab/main/outputs.h"

#include <filesystem>
#include <system_error>

#include "lab/files/text.h"

namespace mirelsim {

namespace {

// Replaces any writer already held. The caller treats a non-empty returned string as the failure
// to report.
std::string OpenEthernet(std::unique_ptr<lab::pcap::Writer>& writer, const std::string& path) {
    writer = std::make_unique<lab::pcap::Writer>(lab::pcap::kLinkEthernet);
    return writer->Open(path);
}

// create_directories also succeeds when the folder already exists; the error_code form turns a
// failure into text instead of an exception.
std::string Folder(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return "cannot create the folder " + dir + ": " + ec.message();
    return "";
}

}  // namespace

Outputs::~Outputs() { Close(); }

std::string Outputs::Open(const RunOptions& options, lab::Lab& lab) {
    lab_ = &lab;
    std::string dir = options.out_dir.empty() ? "." : options.out_dir;
    pcap_path_ = options.pcap.empty() ? (std::filesystem::path(dir) / "air.pcap").string() : options.pcap;
    trace_path_ = options.trace.empty() ? (std::filesystem::path(dir) / "timeline.json").string() : options.trace;
    indications_path_ = options.indications;
    sent_path_ = options.sent;
    // The folder is made only when one of the default paths lies inside it, so giving both --pcap
    // and --trace never creates DIR.
    if (options.pcap.empty() || options.trace.empty()) {
        if (std::string e = Folder(dir); !e.empty()) return e;
    }
    // An early return leaves files opened so far open; Close still finishes them, because it
    // checks each writer separately.
    if (std::string e = air_.Open(pcap_path_); !e.empty()) return e;
    // The listener id is kept so that Close can remove it; the lambda captures this, so it must
    // not outlive the Outputs.
    listener_ = lab.AddAirListener([this](const air::Transmission& t) { air_.Add(t.time, t.frame); });
    timeline_ = std::make_unique<lab::Timeline>(trace_path_);
    // Timeline reports a failed open through Error() rather than through its constructor's result.
    if (!timeline_->Error().empty()) return timeline_->Error();
    timeline_->Attach(lab);
    if (!indications_path_.empty()) {
        if (std::string e = OpenEthernet(indications_, indications_path_); !e.empty()) return e;
    }
    if (!sent_path_.empty()) {
        if (std::string e = OpenEthernet(sent_, sent_path_); !e.empty()) return e;
    }
    return "";
}

// Overwrites any on_receive or on_send the protocol already had. Called before Open, it hooks
// nothing.
void Outputs::Watch(lab::Protocol& protocol) {
    if (indications_) {
        protocol.on_receive = [this](const lab::ReceivedFrame& r) { indications_->Add(r.time, r.frame); };
    }
    if (sent_) {
        protocol.on_send = [this](const wifi::Bytes& frame, sim::Micros time) { sent_->Add(time, frame); };
    }
}

std::string Outputs::Close() {
    // Makes a second call, such as the destructor's after an explicit Close, return "" and touch
    // nothing.
    if (closed_) return "";
    closed_ = true;
    std::string errors;
    // Collects failures joined by "; ", for example "cannot write a; cannot write b", so one
    // failed file does not hide the next.
    auto note = [&](const std::string& e) {
        if (!e.empty()) errors += (errors.empty() ? "" : "; ") + e;
    };
    // A listener id of 0 is taken to mean no listener was added.
    if (lab_ != nullptr && listener_ != 0) lab_->RemoveAirListener(listener_);
    if (air_.IsOpen()) note(air_.Close());
    if (timeline_) note(timeline_->Close());
    if (indications_) note(indications_->Close());
    if (sent_) note(sent_->Close());
    return errors;
}

// An empty word is never plain, so it becomes ''. Otherwise the whole word goes in single quotes,
// and each ' inside is written as '\'' (close, escaped quote, reopen): it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& word) {
    bool plain = !word.empty();
    for (char c : word) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string("-_./:,+=@").find(c) != std::string::npos;
        plain = plain && ok;
    }
    if (plain) return word;
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Each key becomes one uat:80211_keys entry of the form "wep","<hex>"; quoting the whole -o value
// keeps those double quotes intact for tshark. With no keys, decryption is only switched on.
std::string TsharkCommand(const std::string& pcap, const std::vector<std::vector<std::uint8_t>>& keys) {
    std::string command = "tshark -r " + ShellQuote(pcap) + " -o wlan.enable_decryption:TRUE";
    for (const auto& key : keys) {
        command += " -o " + ShellQuote("uat:80211_keys:\"wep\",\"" + lab::HexBytes(key.data(), key.size()) + "\"");
    }
    return command;
}

}  // namespace mirelsim
