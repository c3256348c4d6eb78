// The world the conformance matrices run each of their states in.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/bench.h"

namespace conformance {

class MatrixWorld : public mirel_test::World {
  protected:
    // Ends the world before this one, if any, cleanly: halted with nothing
    // left uncompleted and the controller never driven against its protocol.
    // Then starts over with an empty registry holding only the card's
    // resources.
    void StartOver() {
        if (adapter_ >= 0) {
            Halt();
            EXPECT_EQ(host_->OutstandingPackets(adapter_), 0u);
            for (const auto& e : card_->ProtocolErrors()) ADD_FAILURE() << "controller protocol error: " << e;
        }
        Reset();
        registry_ = host::Registry{};
        registry_.SetText("IoBaseAddress", "300").SetText("InterruptNumber", std::to_string(mirel_test::kIrq));
    }
};

}  // namespace conformance
