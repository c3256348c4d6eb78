/*
 * Writes and reads classic pcap captures held in memory or in files. Put16 and Put32 always emit
 * little-endian bytes, and FileHeader and RecordBytes build on them. Writer uses those two
 * builders to stream a header on Open and one record per Add, and keeps only the first write error
 * until Close reports it. Read walks a whole byte span with a Cursor whose byte order is fixed by
 * the magic number, and returns either a File of records or one message naming the first fault.
 * ReadFile loads a file into memory, hands it to Read, and adds the path to any error.
 */
#include "lab/capture/pcap.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace lab::pcap {

namespace {

// Emits the low byte first, so 0x0102 becomes 02 01 00 00.
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Reads numbers of the file's byte order from a bounded view.
struct Cursor {
    std::span<const std::uint8_t> bytes;
    bool swapped = false;
    // When swapped is false the first byte is the lowest, so bytes D4 C3 B2 A1 give 0xA1B2C3D4.
    // When swapped is true the first byte is the highest, so bytes A1 B2 C3 D4 give the same
    // value. Callers must check that at + 4 fits in bytes first.
    std::uint32_t U32(std::size_t at) const {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            std::uint32_t b = bytes[at + static_cast<std::size_t>(i)];
            v |= swapped ? b << (8 * (3 - i)) : b << (8 * i);
        }
        return v;
    }
    std::uint16_t U16(std::size_t at) const {
        std::uint16_t lo = bytes[at], hi = bytes[at + 1];
        return static_cast<std::uint16_t>(swapped ? (lo << 8 | hi) : (hi << 8 | lo));
    }
};

// A ReadResult with no file and only the message set, so callers can write `return Fail(...)`.
ReadResult Fail(std::string message) {
    ReadResult r;
    r.error = std::move(message);
    return r;
}

}  // namespace

std::string LinkTypeName(std::uint32_t link_type) {
    switch (link_type) {
        case kLinkEthernet: return "Ethernet";
        case kLinkIeee80211: return "802.11";
        case 119: return "802.11 with Prism header";
        case 127: return "802.11 with radiotap header";
        default: return "link type " + std::to_string(link_type);
    }
}

// The fields are magic, major 2, minor 4, zone, accuracy, snaplen and link type, which adds up to
// the 24 bytes Read expects.
std::vector<std::uint8_t> FileHeader(std::uint32_t link_type) {
    std::vector<std::uint8_t> out;
    Put32(out, kMagicMicros);
    Put16(out, 2);
    Put16(out, 4);
    Put32(out, 0);  // time zone: UTC
    Put32(out, 0);  // timestamp accuracy
    Put32(out, kSnapLength);
    Put32(out, link_type);
    return out;
}

std::vector<std::uint8_t> RecordBytes(std::uint64_t time_us, std::span<const std::uint8_t> frame) {
    // Seconds saturate at 0xFFFFFFFF, while the microsecond field still comes from time_us %
    // 1000000. For example, 3,500,000 us is written as 3 s and 500000 us.
    std::uint64_t seconds = std::min<std::uint64_t>(time_us / 1000000, 0xFFFFFFFFu);
    // A 70000-byte frame is recorded with captured 65535 and original 70000, and only the first
    // 65535 bytes are copied.
    std::uint32_t captured = static_cast<std::uint32_t>(std::min<std::size_t>(frame.size(), kSnapLength));
    std::uint32_t original = static_cast<std::uint32_t>(std::min<std::size_t>(frame.size(), 0xFFFFFFFFu));
    std::vector<std::uint8_t> out;
    out.reserve(kRecordHeaderSize + captured);
    Put32(out, static_cast<std::uint32_t>(seconds));
    Put32(out, static_cast<std::uint32_t>(time_us % 1000000));
    Put32(out, captured);
    Put32(out, original);
    out.insert(out.end(), frame.begin(), frame.begin() + captured);
    return out;
}

std::string Writer::Open(const std::string& path) {
    // Ends any earlier file first, so one Writer can be reopened; the record count and error then
    // start over.
    Close();
    error_.clear();
    records_ = 0;
    path_ = path;
    file_.open(path, std::ios::binary | std::ios::trunc);
    // The error is returned and kept. The stream stays closed, so later Add calls do nothing.
    if (!file_) return error_ = "cannot open " + path + " for writing";
    std::vector<std::uint8_t> header = FileHeader(link_type_);
    file_.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    if (!file_) error_ = "error while writing " + path;
    return error_;
}

void Writer::Add(std::uint64_t time_us, std::span<const std::uint8_t> frame) {
    if (!file_.is_open()) return;
    std::vector<std::uint8_t> record = RecordBytes(time_us, frame);
    file_.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
    // Only the first failure is kept. records_ still counts each call made while the file is open.
    if (!file_ && error_.empty()) error_ = "error while writing " + path_;
    ++records_;
}

std::string Writer::Close() {
    if (file_.is_open()) {
        // Closing flushes buffered records, so a failed flush shows up here. Calling Close again
        // returns the same error_.
        file_.close();
        if (!file_ && error_.empty()) error_ = "error while writing " + path_;
    }
    return error_;
}

ReadResult Read(std::span<const std::uint8_t> bytes, std::optional<std::uint32_t> expected_link) {
    if (bytes.size() < 4) {
        return Fail("not a pcap file: " + std::to_string(bytes.size()) + " bytes, too short for a pcap header");
    }
    // Tries the file's bytes as little-endian first and switches to big-endian only when no known
    // magic matches.
    Cursor c{bytes, false};
    std::uint32_t magic = c.U32(0);
    bool nanos = false;
    if (magic == kMagicMicros || magic == kMagicNanos) {
        nanos = magic == kMagicNanos;
    } else {
        c.swapped = true;
        magic = c.U32(0);
        if (magic != kMagicMicros && magic != kMagicNanos) {
            // The message names this value as pcapng, which gets its own message.
            if (magic == 0x0A0D0D0Au) {
                return Fail("a pcapng file, not a classic pcap file (tshark writes classic pcap with -F pcap)");
            }
            char first[16];
            std::snprintf(first, sizeof first, "%02X %02X %02X %02X", bytes[0], bytes[1], bytes[2], bytes[3]);
            return Fail(std::string("not a pcap file (it starts with ") + first + ")");
        }
        nanos = magic == kMagicNanos;
    }
    if (bytes.size() < kFileHeaderSize) {
        return Fail("truncated pcap file header: " + std::to_string(bytes.size()) + " of 24 bytes");
    }
    std::uint16_t major = c.U16(4), minor = c.U16(6);
    if (major != 2) {
        return Fail("unsupported pcap version " + std::to_string(major) + "." + std::to_string(minor) + " (2.4 is read)");
    }
    File file;
    file.snap_length = c.U32(16);
    // Keeps the low 28 bits as the link type before comparing it with expected_link.
    file.link_type = c.U32(20) & 0x0FFFFFFFu;  // the top bits may carry FCS information
    if (expected_link && file.link_type != *expected_link) {
        return Fail("the capture holds " + LinkTypeName(file.link_type) + " frames (link type " +
                    std::to_string(file.link_type) + "), not " + LinkTypeName(*expected_link) + " (link type " +
                    std::to_string(*expected_link) + ")");
    }
    // A snaplen of 0 is written by some tools for "no limit".
    std::uint32_t limit = file.snap_length == 0 ? 0xFFFFFFFFu : file.snap_length;
    std::size_t at = kFileHeaderSize;
    // Each pass consumes one 16-byte header plus its captured bytes. The loop ends exactly at the
    // end of the span or fails, and index counts records from 1 for the messages.
    for (std::size_t index = 1; at < bytes.size(); ++index) {
        std::string where = "record " + std::to_string(index) + " (byte " + std::to_string(at) + ")";
        std::size_t left = bytes.size() - at;
        if (left < kRecordHeaderSize) {
            return Fail(where + ": truncated record header, " + std::to_string(left) + " of 16 bytes");
        }
        std::uint32_t seconds = c.U32(at), fraction = c.U32(at + 4);
        std::uint32_t captured = c.U32(at + 8), original = c.U32(at + 12);
        if (fraction >= (nanos ? 1000000000u : 1000000u)) {
            return Fail(where + ": sub-second field " + std::to_string(fraction) + " out of range");
        }
        if (captured > limit) {
            return Fail(where + ": " + std::to_string(captured) + " bytes captured, longer than the snaplen " +
                        std::to_string(file.snap_length));
        }
        // left is at least 16 at this point, so the subtraction cannot wrap. The check keeps the
        // copy below inside the span.
        if (captured > left - kRecordHeaderSize) {
            return Fail(where + ": truncated record, " + std::to_string(captured) + " bytes announced, " +
                        std::to_string(left - kRecordHeaderSize) + " left in the file");
        }
        Record r;
        // Nanosecond fractions are cut to microseconds, so 2 s with 123456789 ns becomes 2,123,456
        // us.
        r.time_us = std::uint64_t{seconds} * 1000000 + (nanos ? fraction / 1000 : fraction);
        r.original_length = original;
        auto first = bytes.begin() + static_cast<std::ptrdiff_t>(at + kRecordHeaderSize);
        r.data.assign(first, first + captured);
        file.records.push_back(std::move(r));
        at += kRecordHeaderSize + captured;
    }
    ReadResult result;
    result.file = std::move(file);
    return result;
}

ReadResult ReadFile(const std::string& path, std::optional<std::uint32_t> expected_link) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail("cannot open " + path);
    // Reads the whole file into memory, because Read needs every byte at once.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Fail("error while reading " + path);
    ReadResult r = Read(bytes, expected_link);
    // Only failures get the path prefix; a successful result keeps an empty error.
    if (!r.file) r.error = path + ": " + r.error;
    return r;
}

}  // namespace lab::pcap
