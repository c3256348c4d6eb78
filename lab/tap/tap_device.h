// A Linux TAP interface as a port for Ethernet frames: what the kernel's IP
// stack sends out of the interface is read here, and what is written here
// the kernel receives as if it came in on the wire.
//
// Open creates the interface through /dev/net/tun (IFF_TAP | IFF_NO_PI, so
// that every read and write is one bare Ethernet frame) or attaches to a
// persistent TAP interface of that name (`ip tuntap add NAME mode tap`, which
// may name a user allowed to use it without privileges). The interface goes
// away with the file descriptor unless it was made persistent. Reads and
// writes never block: a read with nothing queued says so, and a write that
// the kernel cannot take (the interface is down, its queue is full) drops
// the frame and says why.
//
// Creating an interface needs CAP_NET_ADMIN: root, or a network namespace of
// one's own (`unshare -rn`, `ip netns exec`). The errors say so.
#ifndef MIREL_LAB_TAP_TAP_DEVICE_H
#define MIREL_LAB_TAP_TAP_DEVICE_H

#include <string>

#include "air/ieee80211.h"
#include "lab/tap/port.h"

namespace lab::tap {

// "" when `name` can name a network interface (1 to 15 characters, no '/',
// ':' or white space, not "." or ".."), else why not.
std::string CheckInterfaceName(const std::string& name);

class TapDevice : public EthernetPort {
  public:
    TapDevice() = default;
    ~TapDevice() override;
    TapDevice(const TapDevice&) = delete;
    TapDevice& operator=(const TapDevice&) = delete;

    // Creates (or attaches to) the TAP interface `name`; "" or what failed,
    // with what to do about it. The kernel may change the name ("mirel%d"
    // becomes "mirel0"): name() is the one it gave.
    std::string Open(const std::string& name, const std::string& device = "/dev/net/tun");
    bool IsOpen() const { return fd_ >= 0; }
    const std::string& name() const { return name_; }
    int fd() const { return fd_; }
    void Close();

    // The interface's Ethernet address; "" or what failed.
    std::string SetAddress(const wifi::Mac& mac);
    // The interface's carrier: off, the kernel sees the link down and holds
    // its frames. "" or what failed (older kernels lack it).
    std::string SetCarrier(bool on);

    // EthernetPort
    ReadResult Read(wifi::Bytes& frame) override;
    WriteResult Write(const wifi::Bytes& frame) override;
    const std::string& LastError() const override { return error_; }

  private:
    int fd_ = -1;
    std::string name_;
    std::string error_;
};

}  // namespace lab::tap

#endif  // MIREL_LAB_TAP_TAP_DEVICE_H
