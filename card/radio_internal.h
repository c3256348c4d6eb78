// Shared by the radio MAC's sources only: the link status codes it reports in
// INFO_TYPE link status frames, and little-endian words in byte buffers.
#ifndef MIREL_CARD_RADIO_INTERNAL_H
#define MIREL_CARD_RADIO_INTERNAL_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "air/ieee80211.h"

namespace card::radio_internal {

constexpr std::uint16_t kLinkConnected = 1;
constexpr std::uint16_t kLinkDisconnected = 2;
constexpr std::uint16_t kLinkApChanged = 3;
constexpr std::uint16_t kLinkOutOfRange = 4;
constexpr std::uint16_t kLinkBackInRange = 5;
constexpr std::uint16_t kLinkAssociationFailed = 6;

inline std::uint16_t Get16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
inline void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline bool StartsWith(const wifi::Bytes& data, const std::uint8_t* prefix, std::size_t n) {
    return data.size() >= n && std::equal(prefix, prefix + n, data.begin());
}

}  // namespace card::radio_internal

#endif  // MIREL_CARD_RADIO_INTERNAL_H
