// The 802.11b figures the tests expect, worked out from the standard's
// timing and written out here, never taken from the model's own constants:
// slot 20 us, SIFS 10 us, DIFS = SIFS + 2 slots, CWmin 31; PLCP preamble and
// header 192 us long, 96 us short (and always long at 1 Mbit/s); a 24-byte
// MAC header and a 4-byte FCS; a 14-byte acknowledgement at the highest
// basic rate (1 or 2 Mbit/s) not above the frame's, with the frame's
// preamble.
#ifndef MIREL_TESTS_SUPPORT_DOT11B_H
#define MIREL_TESTS_SUPPORT_DOT11B_H

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace dot11b {

constexpr double kSlot = 20, kSifs = 10, kDifs = kSifs + 2 * kSlot, kCwMin = 31;
constexpr std::size_t kMacHeader = 24, kFcs = 4, kAck = 14;

inline double Plcp(unsigned rate_kbps, bool short_preamble) { return short_preamble && rate_kbps != 1000 ? 96 : 192; }

// Time on the air of `mpdu` bytes (header, body and FCS), to the microsecond.
inline std::uint64_t Ppdu(std::size_t mpdu, unsigned rate_kbps, bool short_preamble) {
    return static_cast<std::uint64_t>(Plcp(rate_kbps, short_preamble) + std::ceil(mpdu * 8 * 1000.0 / rate_kbps));
}

inline std::uint64_t AckTime(unsigned rate_kbps, bool short_preamble) {
    unsigned ack_rate = rate_kbps >= 2000 ? 2000u : 1000u;
    return Ppdu(kAck, ack_rate, short_preamble);
}

// One station that always has a frame with a body of `msdu` bytes ready and
// never collides: every frame costs DIFS, on average CWmin/2 slots of
// backoff, the frame, SIFS and the acknowledgement. In microseconds.
inline double FrameCycle(std::size_t msdu, unsigned rate_kbps, bool short_preamble) {
    double data = Plcp(rate_kbps, short_preamble) + (kMacHeader + msdu + kFcs) * 8 * 1000.0 / rate_kbps;
    double ack = Plcp(rate_kbps, short_preamble) + kAck * 8 * 1000.0 / (rate_kbps >= 2000 ? 2000 : 1000);
    return kDifs + kCwMin / 2 * kSlot + data + kSifs + ack;
}

// The theoretical maximum throughput of that station, in Mbit/s of body.
inline double TheoreticalMbps(std::size_t msdu, unsigned rate_kbps, bool short_preamble) {
    return msdu * 8 / FrameCycle(msdu, rate_kbps, short_preamble);
}

// Bianchi's saturation throughput of `n` stations that always have a frame
// with a body of `msdu` bytes ready (IEEE JSAC 18(3), 2000), in Mbit/s of
// body: each station sends in a slot with probability tau, which depends on
// how often it collides, p = 1 - (1 - tau)^(n-1), through the backoff stages
// of its window (W = CWmin + 1, doubled up to five times). After a collision
// the others wait EIFS: SIFS, DIFS and an acknowledgement at 1 Mbit/s with
// the long preamble.
inline double BianchiMbps(int n, std::size_t msdu, unsigned rate_kbps, bool short_preamble) {
    const double w = kCwMin + 1;
    const int m = 5;
    auto tau_of = [&](double tau) {
        double p = 1 - std::pow(1 - tau, n - 1);
        return 2 * (1 - 2 * p) / ((1 - 2 * p) * (w + 1) + p * w * (1 - std::pow(2 * p, m)));
    };
    double lo = 1e-6, hi = 0.99;
    for (int i = 0; i < 200; ++i) {
        double mid = (lo + hi) / 2;
        ((tau_of(lo) - lo) * (tau_of(mid) - mid) <= 0 ? hi : lo) = mid;
    }
    double tau = (lo + hi) / 2;
    double p_tr = 1 - std::pow(1 - tau, n);
    double p_s = n * tau * std::pow(1 - tau, n - 1) / p_tr;
    double data = Plcp(rate_kbps, short_preamble) + (kMacHeader + msdu + kFcs) * 8 * 1000.0 / rate_kbps;
    double success = data + kSifs + static_cast<double>(AckTime(rate_kbps, short_preamble)) + kDifs;
    double collision = data + kSifs + kDifs + 192 + kAck * 8;
    return p_s * p_tr * static_cast<double>(msdu) * 8 /
           ((1 - p_tr) * kSlot + p_tr * p_s * success + p_tr * (1 - p_s) * collision);
}

}  // namespace dot11b

#endif  // MIREL_TESTS_SUPPORT_DOT11B_H
