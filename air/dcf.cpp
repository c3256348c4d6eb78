/*
 * Derives DCF timings from a TxVector: a PLCP preamble plus the payload bits at the data rate,
 * rounded up, with acknowledgements at the basic rate AckVector picks.
 */
#include "air/dcf.h"

namespace air::dcf {

namespace {

// A rate of 0 counts as 1000 kbit/s.
unsigned RateOf(const TxVector& tx) { return tx.rate_kbps == 0 ? 1000 : tx.rate_kbps; }

}  // namespace

Micros Plcp(const TxVector& tx) { return tx.short_preamble && RateOf(tx) > 1000 ? kShortPlcp : kLongPlcp; }

Micros PpduTime(std::size_t bytes, const TxVector& tx) {
    Micros rate = RateOf(tx);
    // 100 bytes at 11000 kbit/s: 800000 / 11000 rounded up is 73 µs, plus the preamble.
    return Plcp(tx) + (static_cast<Micros>(bytes) * 8 * 1000 + rate - 1) / rate;
}

TxVector AckVector(const TxVector& tx) {
    unsigned rate = kBasicRatesKbps[0];
    for (unsigned basic : kBasicRatesKbps) {
        if (basic <= RateOf(tx)) rate = basic;
    }
    return TxVector{rate, tx.short_preamble};
}

Micros AckTime(const TxVector& tx) { return PpduTime(kAckBytes, AckVector(tx)); }

Micros AckTimeout(const TxVector& tx) { return kSifs + kSlot + Plcp(AckVector(tx)); }

Micros Eifs() { return kSifs + kDifs + PpduTime(kAckBytes, TxVector{1000, false}); }

}  // namespace air::dcf
