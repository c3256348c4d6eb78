// Platform calls that fail: every NDIS call the driver makes that can fail is
// made to fail in turn, at each of its uses in a healthy start, interrupt-
// driven and polled. Initialization either fails cleanly - the status the
// rules give, the error log entry they give, nothing left behind, the
// controller's events masked - or, where the failure only costs a default,
// succeeds; and the next adapter on the same host starts.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/hw/hw.h"
#include "tests/conformance/report.h"
#include "tests/support/bench.h"

namespace {

using mirel_test::World;

// A status no healthy call returns, so that "the status of that call" is
// told apart from a constant the driver might return instead.
constexpr NDIS_STATUS kInjected = NDIS_STATUS_RESOURCES;

struct Outcome {
    NDIS_STATUS status;
    std::vector<NDIS_ERROR_CODE> log;
};

// What initialization must do when the `nth` use of `call` fails; `keywords`
// are the keywords a healthy start reads, in order.
Outcome Expected(const std::string& call, std::uint64_t nth, const std::vector<std::string>& keywords) {
    if (call == "NdisAllocateMemoryWithTag") return {kInjected, {NDIS_ERROR_CODE_OUT_OF_RESOURCES}};
    if (call == "NdisOpenConfiguration") return {kInjected, {}};
    if (call == "NdisMRegisterIoPortRange") return {kInjected, {NDIS_ERROR_CODE_BAD_IO_BASE_ADDRESS}};
    if (call == "NdisMRegisterInterrupt") return {kInjected, {NDIS_ERROR_CODE_INTERRUPT_CONNECT}};
    if (call == "NdisReadConfiguration") {
        // A keyword that cannot be read is missing: its default is used, but
        // without the port base there is no card to start.
        std::uint64_t seen = 0;
        for (const auto& k : keywords) {
            if (k == "(network address)") continue;
            if (++seen == nth) return {k == "IoBaseAddress" ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS, {}};
        }
        ADD_FAILURE() << "no keyword read #" << nth;
        return {NDIS_STATUS_SUCCESS, {}};
    }
    // The network address falls back to the factory one; a string that does
    // not convert is left empty.
    return {NDIS_STATUS_SUCCESS, {}};
}

class PlatformCallFailures : public World {
  protected:
    void Configure(bool polled) {
        registry_ = host::Registry{};
        registry_.SetText("IoBaseAddress", "300");
        registry_.SetText("InterruptNumber", std::to_string(mirel_test::kIrq));
        registry_.SetText("ESSID", "conform").SetText("StationName", "bench").SetText("NetworkAddress", "02AB00C0FFEE");
        registry_.SetNumber("PollInDriver", polled ? 1 : 0);
    }
    // A fresh world with the driver loaded and the call counts at zero.
    void Fresh() {
        Reset();
        Build();
        ASSERT_EQ(lab_.LoadDriver(), NDIS_STATUS_SUCCESS);
        host_->CallFailures().Reset();
    }
};

TEST_F(PlatformCallFailures, EachUseOfEachFailableCallFailsInTurn) {
    conformance::Stopwatch watch;
    std::vector<std::string> lines = {"| mode | call | uses in a start | failed uses | failed init | succeeded |",
                                      "|---|---|---|---|---|---|"};
    std::size_t tried = 0;
    for (bool polled : {false, true}) {
        const char* mode = polled ? "polled" : "interrupt";
        Configure(polled);
        Fresh();
        ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS) << mode;
        const std::map<std::string, std::uint64_t> uses = host_->CallFailures().Counts();
        const std::vector<std::string> keywords = host_->ConfigurationReads(adapter_);
        Halt();
        for (const std::string& call : host::CallFaults::FailableCalls()) {
            if (call == "NdisMRegisterMiniport") continue;  // DriverEntry's, below
            auto it = uses.find(call);
            std::uint64_t count = it == uses.end() ? 0 : it->second;
            std::size_t failed_init = 0, succeeded = 0;
            for (std::uint64_t nth = 1; nth <= count; ++nth) {
                SCOPED_TRACE(std::string(mode) + ": " + call + " #" + std::to_string(nth));
                Fresh();
                host_->CallFailures().FailNth(call, nth, kInjected);
                std::size_t mark = Mark();
                NDIS_STATUS status = Start();
                ++tried;
                ASSERT_EQ(host_->CallFailures().Delivered().size(), 1u) << "the planted failure was reached";
                Outcome want = Expected(call, nth, keywords);
                EXPECT_EQ(status, want.status);
                std::vector<NDIS_ERROR_CODE> log;
                for (const auto& e : host_->ErrorLog(adapter_)) {
                    log.push_back(e.code);
                    EXPECT_EQ(e.values, std::vector<ULONG>{1});
                }
                EXPECT_EQ(log, want.log);
                if (status != NDIS_STATUS_SUCCESS) {
                    ++failed_init;
                    EXPECT_EQ(conformance::Kept(*host_, adapter_), std::vector<std::string>{});
                    // A controller the driver touched is left with its events masked.
                    auto masks = Since(mark).WritesTo(REG_INT_ENABLE);
                    if (!masks.empty()) {
                        EXPECT_EQ(masks.back(), 0u);
                    }
                    EXPECT_EQ(card_->InterruptMask(), 0u);
                } else {
                    ++succeeded;
                    Halt();
                    EXPECT_EQ(conformance::Kept(*host_, adapter_), std::vector<std::string>{});
                }
                // The next initialization on this host, with nothing failing, succeeds.
                adapter_ = lab_.AddAdapter();
                ASSERT_EQ(lab_.Initialize(adapter_), NDIS_STATUS_SUCCESS);
                EXPECT_TRUE(card_->PortEnabled());
                EXPECT_EQ(card_->InterruptMask(), INT_ENABLE_MASK);
                Halt();
                EXPECT_EQ(conformance::Kept(*host_, adapter_), std::vector<std::string>{});
            }
            lines.push_back("| " + std::string(mode) + " | " + call + " | " + std::to_string(count) + " | " +
                            std::to_string(count) + " | " + std::to_string(failed_init) + " | " +
                            std::to_string(succeeded) + " |");
        }
    }
    // DriverEntry: a registration that fails is passed on, and a later load succeeds.
    Reset();
    Build();
    host_->CallFailures().FailNth("NdisMRegisterMiniport", 1, kInjected);
    EXPECT_EQ(lab_.LoadDriver(), kInjected);
    ++tried;
    DropHost();
    EXPECT_EQ(lab_.LoadDriver(), NDIS_STATUS_SUCCESS);
    lines.push_back("| - | NdisMRegisterMiniport (DriverEntry) | 1 | 1 | load fails with the call's status | - |");
    lines.push_back("");
    lines.push_back("Platform-call failures tried: " + std::to_string(tried) + "; wall time " +
                    std::to_string(watch.Seconds()) + " s.");
    lines.push_back("Timer, shutdown-handler and deregistration calls return nothing in NDIS 4.0: they cannot fail.");
    conformance::WriteReport("platform_calls", lines);
}

}  // namespace
