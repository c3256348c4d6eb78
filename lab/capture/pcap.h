// Captures in the classic pcap format, which every packet analyser opens.
//
// A file is a 24-byte header followed by records, all numbers little-endian
// as written here:
//   header  magic 0xA1B2C3D4 (microsecond timestamps), version 2.4,
//           time zone 0, accuracy 0, snaplen 65535, link type
//   record  seconds, microseconds, captured length, original length, then
//           the captured bytes
// Link types: 105 for 802.11 frames without FCS (the air), 1 for Ethernet
// frames (what the driver indicates and is given). Timestamps are the lab's
// virtual microseconds, so a capture starts near 1970-01-01 00:00:00.
//
// The writer streams to a file: records go out as they are added. A frame
// longer than the snaplen is captured up to the snaplen with its full
// original length, as capture tools do.
//
// The reader takes a whole file and accepts either byte order and the
// nanosecond variant (magic 0xA1B23C4D; times are cut to microseconds). It
// stops at the first fault with a message that names it — not a pcap file
// (a pcapng file is named as such), an unsupported version, the wrong link
// type, a truncated header or record, a record longer than the snaplen, a
// sub-second field out of range — and never reads outside the bytes given.
#ifndef MIREL_LAB_CAPTURE_PCAP_H
#define MIREL_LAB_CAPTURE_PCAP_H

#include <cstdint>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lab::pcap {

constexpr std::uint32_t kMagicMicros = 0xA1B2C3D4u;
constexpr std::uint32_t kMagicNanos = 0xA1B23C4Du;
constexpr std::uint32_t kSnapLength = 65535;
constexpr std::uint32_t kLinkEthernet = 1;
constexpr std::uint32_t kLinkIeee80211 = 105;
constexpr std::size_t kFileHeaderSize = 24;
constexpr std::size_t kRecordHeaderSize = 16;

// "Ethernet", "802.11", ... or the number.
std::string LinkTypeName(std::uint32_t link_type);

struct Record {
    std::uint64_t time_us = 0;
    std::uint32_t original_length = 0;  // the frame's length on the wire
    std::vector<std::uint8_t> data;     // the captured bytes
    bool operator==(const Record&) const = default;
};

// The bytes of a file header and of one record (a frame longer than the
// snaplen is cut). Timestamps beyond what 32-bit seconds hold are clamped.
std::vector<std::uint8_t> FileHeader(std::uint32_t link_type);
std::vector<std::uint8_t> RecordBytes(std::uint64_t time_us, std::span<const std::uint8_t> frame);

class Writer {
  public:
    explicit Writer(std::uint32_t link_type) : link_type_(link_type) {}
    ~Writer() { Close(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Creates the file and writes the header; "" or what went wrong.
    std::string Open(const std::string& path);
    bool IsOpen() const { return file_.is_open(); }
    void Add(std::uint64_t time_us, std::span<const std::uint8_t> frame);
    std::size_t Records() const { return records_; }
    // Flushes and closes; "" when every byte reached the file.
    std::string Close();

  private:
    std::uint32_t link_type_;
    std::ofstream file_;
    std::string path_;
    std::string error_;
    std::size_t records_ = 0;
};

struct File {
    std::uint32_t link_type = 0;
    std::uint32_t snap_length = 0;
    std::vector<Record> records;
};

struct ReadResult {
    std::optional<File> file;
    std::string error;  // set when `file` is empty
};

// Reads a whole capture. With `expected_link`, another link type is an error.
ReadResult Read(std::span<const std::uint8_t> bytes, std::optional<std::uint32_t> expected_link = std::nullopt);
ReadResult ReadFile(const std::string& path, std::optional<std::uint32_t> expected_link = std::nullopt);

}  // namespace lab::pcap

#endif  // MIREL_LAB_CAPTURE_PCAP_H
