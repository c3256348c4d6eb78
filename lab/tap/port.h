// Where a bridge takes Ethernet frames from and puts them: a TAP interface
// (tap_device.h) in mirelsim, a queue in the tests.
#ifndef MIREL_LAB_TAP_PORT_H
#define MIREL_LAB_TAP_PORT_H

#include <string>

#include "air/ieee80211.h"

namespace lab::tap {

enum class ReadResult {
    kFrame,    // a frame was read
    kNothing,  // nothing is waiting
    kFailed,   // the port is broken (LastError says how): nothing more will come
};

enum class WriteResult {
    kWritten,
    kDown,     // the other side takes nothing now (its interface is down): dropped
    kBusy,     // the other side's queue is full: dropped
    kFailed,   // the port is broken (LastError says how)
};

class EthernetPort {
  public:
    virtual ~EthernetPort() = default;
    // One frame, without waiting.
    virtual ReadResult Read(wifi::Bytes& frame) = 0;
    // One frame, without waiting.
    virtual WriteResult Write(const wifi::Bytes& frame) = 0;
    virtual const std::string& LastError() const = 0;
};

}  // namespace lab::tap

#endif  // MIREL_LAB_TAP_PORT_H
