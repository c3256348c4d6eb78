// The files of a run: the air capture (pcap, 802.11), the timeline (Trace
// Event JSON), and on request the frames the driver indicated and the frames
// the protocol sent (pcap, Ethernet). The capture and the timeline go to the
// output folder unless named otherwise; the folder is created when missing.
// Every file is written as the run goes, so that a run that stops halfway
// still leaves what it saw.
#ifndef MIREL_LAB_MAIN_OUTPUTS_H
#define MIREL_LAB_MAIN_OUTPUTS_H

#include <memory>
#include <string>
#include <vector>

#include "lab/capture/pcap.h"
#include "lab/lab.h"
#include "lab/main/options.h"
#include "lab/timeline.h"

namespace mirelsim {

class Outputs {
  public:
    Outputs() = default;
    ~Outputs();
    Outputs(const Outputs&) = delete;
    Outputs& operator=(const Outputs&) = delete;

    // Opens the files the options call for and starts the capture and the
    // timeline on `lab` (whose stations must be built); "" or what failed.
    std::string Open(const RunOptions& options, lab::Lab& lab);
    // Writes what the protocol of a station indicated and sent.
    void Watch(lab::Protocol& protocol);
    // Finishes every file; "" or what went wrong.
    std::string Close();

    const std::string& PcapPath() const { return pcap_path_; }
    const std::string& TracePath() const { return trace_path_; }
    const std::string& IndicationsPath() const { return indications_path_; }
    const std::string& SentPath() const { return sent_path_; }
    std::size_t AirFrames() const { return air_.Records(); }
    std::size_t IndicatedFrames() const { return indications_ ? indications_->Records() : 0; }
    std::size_t SentFrames() const { return sent_ ? sent_->Records() : 0; }
    lab::Timeline* timeline() const { return timeline_.get(); }

  private:
    lab::Lab* lab_ = nullptr;
    int listener_ = 0;
    lab::pcap::Writer air_{lab::pcap::kLinkIeee80211};
    std::unique_ptr<lab::pcap::Writer> indications_;
    std::unique_ptr<lab::pcap::Writer> sent_;
    std::unique_ptr<lab::Timeline> timeline_;
    std::string pcap_path_, trace_path_, indications_path_, sent_path_;
    bool closed_ = false;
};

// A word as the shell reads it back: quoted when it holds anything but
// letters, digits and - _ . / : , + = @
std::string ShellQuote(const std::string& word);
// The tshark command that shows `pcap` with WEP decryption and these keys.
std::string TsharkCommand(const std::string& pcap, const std::vector<std::vector<std::uint8_t>>& keys);

}  // namespace mirelsim

#endif  // MIREL_LAB_MAIN_OUTPUTS_H
