// Named values of the OID answers and set values: enumerations, flag bits,
// the private counters and the controller's counter block. Shared by the
// answer decoder and the set encoder.
#ifndef MIREL_LAB_CONSOLE_OID_NAMES_H
#define MIREL_LAB_CONSOLE_OID_NAMES_H

#include <cstdint>
#include <span>
#include <string>

namespace lab {

struct NamedValue {
    std::uint32_t value;
    const char* name;
};

// The named values of an enumerated OID (empty when it has none).
std::span<const NamedValue> EnumNames(std::uint32_t oid);
// The named bits of a flag OID (empty when it has none).
std::span<const NamedValue> FlagNames(std::uint32_t oid);
// The six traffic counters of OID_PRIV_COUNTERS, in answer order.
std::span<const char* const> CounterNames();
// The 21 counters of the controller's counter block (OID_PRIV_INFO_F100).
std::span<const char* const> TallyNames();

// Text with every byte outside printable ASCII written as \xHH.
std::string Printable(const std::uint8_t* data, std::size_t size);

}  // namespace lab

#endif  // MIREL_LAB_CONSOLE_OID_NAMES_H
