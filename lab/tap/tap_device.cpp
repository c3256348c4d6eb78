/*
 * Wraps a nonblocking /dev/net/tun descriptor as an EthernetPort. Open checks the name, opens the
 * device and attaches it with TUNSETIFF. The descriptor in fd_ then serves SetAddress, SetCarrier,
 * Read and Write, each of which refuses with an error while fd_ is -1. Read and Write turn errno
 * into the port's results and leave the text of a real failure in error_ for LastError.
 */
#include "lab/tap/tap_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lab::tap {

namespace {

// Before each read, Read sizes the buffer to this length, then shrinks it to the bytes actually
// read.
constexpr std::size_t kMaxRead = 65536;

std::string Errno(int e) { return std::strerror(e); }

const char* kPrivilegeHint =
    "run mirelsim as root or with CAP_NET_ADMIN, or inside a network namespace of your own "
    "(see \"TAP mode\" in the README), or create the interface for your user first: "
    "ip tuntap add NAME mode tap user $USER";

std::string Hint(const std::string& name) {
    std::string hint = kPrivilegeHint;
    // kPrivilegeHint holds NAME once; it is replaced by the interface name, so the printed command
    // can be run as it stands.
    std::size_t at = hint.find("NAME");
    hint.replace(at, 4, name);
    return hint;
}

}  // namespace

std::string CheckInterfaceName(const std::string& name) {
    if (name.empty()) return "an interface name cannot be empty";
    // IFNAMSIZ counts the terminating NUL, so with Linux's 16 the longest name is 15 characters.
    // Open relies on this: it copies the name into the zeroed ifr_name and the NUL is kept.
    if (name.size() >= IFNAMSIZ) {
        return "the interface name '" + name + "' is too long (" + std::to_string(IFNAMSIZ - 1) + " characters at most)";
    }
    if (name == "." || name == "..") return "'" + name + "' cannot name an interface";
    for (char c : name) {
        // Bytes below 0x20 cover tab, newline and the other control characters; bytes of 0x80 and
        // up pass, because the comparison is unsigned.
        if (c == '/' || c == ':' || c == ' ' || c == '\t' || c == '\n' || static_cast<unsigned char>(c) < 0x20) {
            return "the interface name '" + name + "' holds a character interfaces cannot have ('/', ':' or white space)";
        }
    }
    return "";
}

TapDevice::~TapDevice() { Close(); }

void TapDevice::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string TapDevice::Open(const std::string& name, const std::string& device) {
    // Any descriptor from an earlier Open is closed first, so a failed Open leaves the device
    // closed.
    Close();
    if (std::string bad = CheckInterfaceName(name); !bad.empty()) return bad;
    int fd = ::open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        // These errors mean the device node or the driver is absent, which no privilege would
        // change, so the privilege hint is left out.
        if (e == ENOENT || e == ENODEV || e == ENXIO) {
            return "cannot open " + device + ": " + Errno(e) +
                   " (the kernel's TUN/TAP driver is missing: modprobe tun, or give the container the device)";
        }
        return "cannot open " + device + ": " + Errno(e) + "; " + Hint(name);
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        int e = errno;
        ::close(fd);
        // The descriptor was closed above, so fd_ stays -1 on every failure. EBUSY and EINVAL are
        // read as the name already being in use.
        switch (e) {
            case EPERM:
            case EACCES:
                return "cannot create the TAP interface " + name + ": " + Errno(e) + "; " + Hint(name);
            case EBUSY:
                return "the interface name " + name + " is taken: another program has that TAP interface open "
                       "(stop it, or choose another --name)";
            case EINVAL:
                return "the interface name " + name + " is taken by an interface that is not a TAP interface "
                       "(choose another --name)";
            default:
                return "cannot create the TAP interface " + name + ": " + Errno(e);
        }
    }
    fd_ = fd;
    // The kernel may have rewritten ifr_name (a %d pattern becomes a number), so name_ is taken
    // from it; strnlen stops at IFNAMSIZ.
    name_.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
    return "";
}

std::string TapDevice::SetAddress(const wifi::Mac& mac) {
    if (fd_ < 0) return "the TAP interface is not open";
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, name_.c_str(), name_.size());
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(ifr.ifr_hwaddr.sa_data, mac.data(), mac.size());
    if (::ioctl(fd_, SIOCSIFHWADDR, &ifr) < 0) return "cannot set the address of " + name_ + ": " + Errno(errno);
    return "";
}

std::string TapDevice::SetCarrier(bool on) {
    if (fd_ < 0) return "the TAP interface is not open";
#ifdef TUNSETCARRIER
    int value = on ? 1 : 0;
    if (::ioctl(fd_, TUNSETCARRIER, &value) < 0) return "cannot set the carrier of " + name_ + ": " + Errno(errno);
    return "";
#else
    (void)on;
    return "this system's TUN/TAP driver cannot set the carrier";
#endif
}

ReadResult TapDevice::Read(wifi::Bytes& frame) {
    if (fd_ < 0) {
        error_ = "the TAP interface is not open";
        return ReadResult::kFailed;
    }
    frame.resize(kMaxRead);
    ssize_t n = ::read(fd_, frame.data(), frame.size());
    if (n > 0) {
        frame.resize(static_cast<std::size_t>(n));
        return ReadResult::kFrame;
    }
    frame.clear();
    // A zero read, and EAGAIN, EWOULDBLOCK or EINTR, all mean nothing is waiting; only other
    // errors break the port.
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ReadResult::kNothing;
    error_ = "reading from " + name_ + ": " + Errno(errno);
    return ReadResult::kFailed;
}

WriteResult TapDevice::Write(const wifi::Bytes& frame) {
    if (fd_ < 0) {
        error_ = "the TAP interface is not open";
        return WriteResult::kFailed;
    }
    ssize_t n = ::write(fd_, frame.data(), frame.size());
    if (n == static_cast<ssize_t>(frame.size())) return WriteResult::kWritten;
    // A write that took only part of the frame counts as broken, not busy.
    if (n >= 0) {
        error_ = "writing to " + name_ + ": " + std::to_string(n) + " of " + std::to_string(frame.size()) + " bytes taken";
        return WriteResult::kFailed;
    }
    int e = errno;
    // EIO is taken as the interface being down, and ENOBUFS as a full queue; both drop this frame
    // without breaking the port.
    if (e == EIO) return WriteResult::kDown;
    if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS || e == EINTR) return WriteResult::kBusy;
    error_ = "writing to " + name_ + ": " + Errno(e);
    return WriteResult::kFailed;
}

}  // namespace lab::tap
