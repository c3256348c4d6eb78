/*
 * Gives register offsets names for messages, and packs names into and out of name-class record
 * images. An image is 19 words: 0x12, the rid, the name's byte count, then up to 32 bytes, two per
 * word, low byte first.
 */
#include "card/registers.h"

#include <algorithm>

namespace card {

// Any offset not listed, such as 0x12, 0x16, 0x26, 0x2E or an odd one, yields "(unused)".
const char* RegisterName(std::uint16_t offset) {
    switch (offset) {
        case reg::kCommand: return "COMMAND";
        case reg::kParam0: return "PARAM0";
        case reg::kParam1: return "PARAM1";
        case reg::kParam2: return "PARAM2";
        case reg::kStatus: return "STATUS";
        case reg::kResp0: return "RESP0";
        case reg::kResp1: return "RESP1";
        case reg::kResp2: return "RESP2";
        case reg::kInfoFid: return "INFO_FID";
        case reg::kControl: return "CONTROL";
        case reg::kSelect0: return "SELECT0";
        case reg::kSelect1: return "SELECT1";
        case reg::kOffset0: return "OFFSET0";
        case reg::kOffset1: return "OFFSET1";
        case reg::kRxFid: return "RX_FID";
        case reg::kAllocFid: return "ALLOC_FID";
        case reg::kTxComplFid: return "TX_COMPL_FID";
        case reg::kSwSupport0: return "SW_SUPPORT0";
        case reg::kSwSupport1: return "SW_SUPPORT1";
        case reg::kSwSupport2: return "SW_SUPPORT2";
        case reg::kEventStatus: return "EVENT_STATUS";
        case reg::kIntEnable: return "INT_ENABLE";
        case reg::kEventAck: return "EVENT_ACK";
        case reg::kData0: return "DATA0";
        case reg::kData1: return "DATA1";
        case reg::kAuxPage: return "AUX_PAGE";
        case reg::kAuxOffset: return "AUX_OFFSET";
        case reg::kAuxData: return "AUX_DATA";
        default: return "(unused)";
    }
}

std::vector<std::uint16_t> NameRecord(std::uint16_t rid, const std::string& name) {
    std::vector<std::uint16_t> w(19, 0);
    w[0] = 0x12;
    w[1] = rid;
    // Names longer than 32 bytes are cut to 32, and unused bytes stay zero. The name "ab" gives a
    // count of 2 and the word 0x6261.
    std::size_t n = std::min<std::size_t>(name.size(), 32);
    w[2] = static_cast<std::uint16_t>(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t byte = static_cast<std::uint8_t>(name[i]);
        w[3 + i / 2] |= static_cast<std::uint16_t>((i & 1) ? byte << 8 : byte);
    }
    return w;
}

std::string NameFromRecord(const std::vector<std::uint16_t>& words) {
    if (words.size() < 3) return {};
    // The count is clamped to 32, and reading stops where the words end: a count of 10 in a 5-word
    // image yields 4 characters. An image shorter than 3 words yields an empty name.
    std::size_t n = std::min<std::size_t>(words[2], 32);
    std::string s;
    for (std::size_t i = 0; i < n && 3 + i / 2 < words.size(); ++i) {
        std::uint16_t w = words[3 + i / 2];
        s.push_back(static_cast<char>((i & 1) ? w >> 8 : w & 0xFF));
    }
    return s;
}

}  // namespace card
