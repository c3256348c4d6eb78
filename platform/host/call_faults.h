// Platform calls made to fail on purpose: "fail the n-th call of X". The host
// counts every call the driver makes to an NDIS function that can fail and,
// when a failure has been planted for that count, answers it with the planted
// status instead of serving it. A test learns from Counts() how often a
// healthy run makes each call and can then fail each use in turn.
#ifndef MIREL_PLATFORM_HOST_CALL_FAULTS_H
#define MIREL_PLATFORM_HOST_CALL_FAULTS_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ndis.h"

namespace host {

class CallFaults {
  public:
    // The NDIS functions the host can make fail, by the name the driver
    // calls them by.
    static const std::vector<std::string>& FailableCalls();

    // The `nth` call of `call` (1 for the first) counted from now fails with
    // `status`. Throws std::invalid_argument for a call that cannot fail.
    void FailNth(const std::string& call, std::uint64_t nth, NDIS_STATUS status);
    // Forgets the planted failures and starts counting afresh.
    void Reset();
    // Calls made (of the failable ones) since the last Reset.
    const std::map<std::string, std::uint64_t>& Counts() const { return counts_; }
    // Failures actually delivered since the last Reset, as "call #n".
    const std::vector<std::string>& Delivered() const { return delivered_; }

    // Called by the host at each failable call: counts it and returns the
    // planted status when this is the call to fail.
    std::optional<NDIS_STATUS> OnCall(const std::string& call);

  private:
    std::map<std::string, std::uint64_t> counts_;
    std::map<std::pair<std::string, std::uint64_t>, NDIS_STATUS> planted_;
    std::vector<std::string> delivered_;
};

}  // namespace host

#endif  // MIREL_PLATFORM_HOST_CALL_FAULTS_H
