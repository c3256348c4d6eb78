// The planted failures of platform calls (call_faults.h).
#include "platform/host/call_faults.h"

#include <algorithm>
#include <stdexcept>

namespace host {

const std::vector<std::string>& CallFaults::FailableCalls() {
    // The list is built once, on first use, and shared by every caller.
    static const std::vector<std::string> kCalls = {
        "NdisAllocateMemoryWithTag", "NdisOpenConfiguration",      "NdisReadConfiguration",
        "NdisReadNetworkAddress",    "NdisUnicodeStringToAnsiString", "NdisMRegisterIoPortRange",
        "NdisMRegisterInterrupt",    "NdisMRegisterMiniport",
    };
    return kCalls;
}

void CallFaults::FailNth(const std::string& call, std::uint64_t nth, NDIS_STATUS status) {
    const auto& calls = FailableCalls();
    if (std::find(calls.begin(), calls.end(), call) == calls.end()) {
        throw std::invalid_argument(call + " is not a call the host can make fail");
    }
    if (nth == 0) throw std::invalid_argument("calls are counted from 1");
    // The count is relative to calls already made. For example, if counts_ for the call is 3, nth
    // 2 plants at 5, the second call from now. Planting the same count twice keeps the later
    // status.
    planted_[{call, counts_[call] + nth}] = status;
}

void CallFaults::Reset() {
    counts_.clear();
    planted_.clear();
    delivered_.clear();
}

std::optional<NDIS_STATUS> CallFaults::OnCall(const std::string& call) {
    // Every call is counted, failed or not. A planted entry is erased once delivered, so each
    // planted failure fires at most once.
    std::uint64_t n = ++counts_[call];
    auto it = planted_.find({call, n});
    if (it == planted_.end()) return std::nullopt;
    NDIS_STATUS status = it->second;
    planted_.erase(it);
    delivered_.push_back(call + " #" + std::to_string(n));
    return status;
}

}  // namespace host
