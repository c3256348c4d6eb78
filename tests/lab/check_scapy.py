#!/usr/bin/python3
"""The driver's data path checked against frames scapy builds and reads: an
802.11 and WEP implementation the lab had no hand in.

usage: /usr/bin/python3 check_scapy.py MIRELSIM WORKDIR

Runs with Debian's python, which sees Debian's python3-scapy and
python3-cryptography (scripts/setup.sh installs them).

1. Receive. For an open network, a 40-bit WEP network (four keys, frames
   under every key index) and a 104-bit one, scapy builds 802.11 data frames
   as an access point sends them: RFC 1042 and bridge-tunnel SNAP, the two
   Ethernet types (0x8137, 0x80F3) that RFC 1042 leaves as 802.3 frames, LLC
   without SNAP, a short payload, a broadcast, a full-size frame, fragmented
   MSDUs (reassembled by the controller in the clear, by the driver after
   host decryption), and frames the station must drop (another network's,
   a wrong key, a spoiled ICV, a key index it has no key for). mirelsim
   --inject delivers them with a registry that joins that network with host
   decryption and the keys at the indexes the frames use; --indications
   must then hold exactly the Ethernet frames they carry (destination,
   source, type or length, payload with its padding), in order.
2. Transmit. In the same runs, every data frame the station sent (--pcap)
   parses in scapy; each protected one decrypts with the key its key index
   names and its ICV is right; its SNAP header is the one its type calls for;
   and the frames carry exactly what the protocol sent (--sent), in order.
3. Transmit through TAP mode (as root, in a network namespace of its own;
   skipped otherwise, saying so): scapy sends Ethernet frames of the types
   that choose the SNAP header (IPv4, ARP, 0x8137, 0x80F3, an 802.3 frame,
   a full-size frame) into the TAP interface of `mirelsim tap` on a WEP
   network; each goes on the air decrypting to what scapy sent, in the
   bridge tunnel exactly for 0x8137 and 0x80F3.
"""
import logging
import os
import re
import signal
import subprocess
import sys
import time

logging.getLogger("scapy.runtime").setLevel(logging.ERROR)  # no warnings about interfaces without an address
try:
    from scapy.all import Dot11, Dot11WEP, Ether, Raw, conf, raw, rdpcap, sendp, wrpcap
    from scapy.layers.inet import IP, UDP
    from scapy.layers.l2 import ARP, LLC, SNAP
except ImportError as error:
    sys.exit("check_scapy.py needs Debian's python3-scapy and python3-cryptography, run by /usr/bin/python3 "
             "(scripts/setup.sh installs them): %s" % error)

STATION = "02:4d:52:1a:2b:3c"
HOST_BEHIND_AP = "02:00:5e:77:00:09"  # the source of the frames the access point relays
RFC1042 = b"\xaa\xaa\x03\x00\x00\x00"
BRIDGE_TUNNEL = b"\xaa\xaa\x03\x00\x00\xf8"
VENDOR_OUI = b"\x02\x4b\x7e"  # the driver's own management frames
TUNNELLED = (0x8137, 0x80F3)

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


class WepKey(str):
    """A WEP key for scapy's WEP code, which takes the key as text and
    encodes it: any key bytes pass through encode() unchanged."""

    def __new__(cls, key):
        value = str.__new__(cls, key.hex())
        value.key = bytes(key)
        return value

    def encode(self, *args, **kwargs):
        return self.key


def wep_body(key, index, iv, plaintext):
    """IV header, ciphertext and ICV, as scapy encrypts them."""
    conf.wepkey = WepKey(key)
    body = raw(Dot11WEP(iv=iv, keyid=index << 6) / Raw(plaintext))
    conf.wepkey = None
    return body


def snap(header, ether_type, payload):
    return header + ether_type.to_bytes(2, "big") + payload


# --- what a frame carries, as an Ethernet frame -----------------------------------

def mac_bytes(text):
    return bytes(int(x, 16) for x in text.split(":"))


def ethernet_carried(destination, source, body):
    """The Ethernet frame an 802.11 data frame's body stands for: RFC 1042
    SNAP becomes Ethernet II unless its type is 0x8137 or 0x80F3 (those stay
    802.3 frames, SNAP header and all); the bridge tunnel becomes Ethernet II
    whatever the type; anything else stays an 802.3 frame. A payload shorter
    than 46 bytes is padded with zeros."""
    head = mac_bytes(destination) + mac_bytes(source)
    if body[:6] == BRIDGE_TUNNEL or (body[:6] == RFC1042 and int.from_bytes(body[6:8], "big") not in TUNNELLED):
        frame = head + body[6:8] + body[8:]
    else:
        frame = head + len(body).to_bytes(2, "big") + body
    return frame + bytes(max(0, 60 - len(frame)))


# --- building what the access point sends --------------------------------------------

class Network:
    def __init__(self, name, ssid, bssid, privacy, keys, ip, tx_key=0):
        self.name, self.ssid, self.bssid, self.privacy = name, ssid, bssid, privacy
        self.keys, self.ip, self.tx_key = keys, ip, tx_key

    def air_section(self):
        lines = ["[network %s]" % self.name, 'ssid = "%s"' % self.ssid, "bssid = %s" % self.bssid, "channel = 6",
                 "privacy = %s" % self.privacy, "ip = %s" % self.ip]
        for index, key in enumerate(self.keys):
            if key:
                lines.append("key%d = %s" % (index, key.hex()))
        if self.privacy != "open":
            lines.append("tx_key = %d" % self.tx_key)
        return "\n".join(lines) + "\n"


class Injection:
    """802.11 frames from one network's access point to the station, and the
    Ethernet frames the driver must indicate for them, in order."""

    def __init__(self, network):
        self.network = network
        self.frames = []
        self.expected = []
        self.sequence = 0
        self.iv = 0x10

    def _header(self, destination, flags, fragment=0, bssid=None):
        return Dot11(type=2, subtype=0, FCfield=flags, addr1=destination, addr2=bssid or self.network.bssid,
                     addr3=HOST_BEHIND_AP, SC=(self.sequence << 4) | fragment)

    def _protect(self, body, index, key):
        self.iv += 0x0101
        return wep_body(key, index, (self.iv & 0xFFFFFF).to_bytes(3, "little"), body)

    def add(self, body, index=None, key=None, destination=STATION, indicated=True, bssid=None, spoil_icv=False):
        """One unfragmented frame; under WEP key slot `index` (the network's
        key there unless `key` is given) when `index` is not None."""
        flags = "from-DS"
        data = body
        if index is not None:
            data = self._protect(body, index, key if key is not None else self.network.keys[index])
            if spoil_icv:
                data = data[:-1] + bytes([data[-1] ^ 0x5A])
            flags += "+protected"
        self.frames.append(self._header(destination, flags, bssid=bssid) / Raw(data))
        self.sequence += 1
        if indicated:
            self.expected.append(ethernet_carried(destination, HOST_BEHIND_AP, body))

    def add_fragmented(self, body, pieces, index=None):
        """One MSDU in `pieces` fragments, each protected on its own."""
        size = -(-len(body) // pieces)
        for number in range(pieces):
            part = body[number * size:(number + 1) * size]
            flags = "from-DS" + ("+MF" if number + 1 < pieces else "")
            if index is not None:
                part = self._protect(part, index, self.network.keys[index])
                flags += "+protected"
            self.frames.append(self._header(STATION, flags, fragment=number) / Raw(part))
        self.sequence += 1
        self.expected.append(ethernet_carried(STATION, HOST_BEHIND_AP, body))

    def write(self, path):
        for number, frame in enumerate(self.frames):
            frame.time = 1000 + number * 0.005  # 5 ms apart
        wrpcap(path, self.frames, linktype=105)


def marker(label, number, size=40):
    text = ("scapy %s frame %d " % (label, number)).encode()
    return (text * (size // len(text) + 1))[:size]


def udp(label, number, size=40):
    return raw(IP(src="10.99.0.7", dst="10.99.0.2") / UDP(sport=4000 + number, dport=5000) / Raw(marker(label, number, size)))


def arp_reply(number):
    # From a host the pings never use, so that the protocol's ARP cache keeps true answers.
    return raw(ARP(op=2, hwsrc=HOST_BEHIND_AP, psrc="10.99.0.%d" % number, hwdst=STATION, pdst="10.99.0.2"))


def open_frames(network):
    s = Injection(network)
    label = "open"
    s.add(snap(RFC1042, 0x0800, udp(label, 1)))
    s.add(snap(RFC1042, 0x0806, arp_reply(7)))
    s.add(snap(BRIDGE_TUNNEL, 0x8137, marker(label, 3, 80)))
    s.add(snap(BRIDGE_TUNNEL, 0x80F3, marker(label, 4, 60)))
    s.add(snap(RFC1042, 0x8137, marker(label, 5, 70)))          # stays an 802.3 frame
    s.add(snap(BRIDGE_TUNNEL, 0x0800, udp(label, 6)))           # the tunnel converts any type
    s.add(b"\x42\x42\x03" + marker(label, 7, 50))               # LLC without SNAP: 802.3
    s.add(snap(RFC1042, 0x88B5, marker(label, 8, 10)))          # padded to 46 bytes
    s.add(snap(RFC1042, 0x0800, udp(label, 9)), destination="ff:ff:ff:ff:ff:ff")
    s.add_fragmented(snap(RFC1042, 0x0800, udp(label, 10, 1300)), 3)
    s.add(snap(RFC1042, 0x0800, udp(label, 11)), bssid="02:00:5e:66:00:01", indicated=False)  # another network's
    s.add(snap(RFC1042, 0x0800, udp(label, 12, 1472)))          # a full 1514-byte Ethernet frame
    return s


def wep40_frames(network):
    s = Injection(network)
    label = "wep40"
    s.add(snap(RFC1042, 0x0800, udp(label, 1)), index=0)
    s.add(snap(RFC1042, 0x0806, arp_reply(8)), index=1)
    s.add(snap(BRIDGE_TUNNEL, 0x8137, marker(label, 3, 80)), index=2)
    s.add(snap(BRIDGE_TUNNEL, 0x80F3, marker(label, 4, 60)), index=3)
    s.add(snap(RFC1042, 0x8137, marker(label, 5, 70)), index=1)
    s.add(b"\x42\x42\x03" + marker(label, 6, 50), index=2)
    s.add(snap(RFC1042, 0x88B5, marker(label, 7, 10)), index=0)
    s.add_fragmented(snap(RFC1042, 0x0800, udp(label, 8, 1200)), 3, index=1)
    s.add_fragmented(snap(BRIDGE_TUNNEL, 0x8137, marker(label, 9, 900)), 2, index=3)
    s.add(snap(RFC1042, 0x0800, udp(label, 10)), index=1, key=bytes.fromhex("0badc0ffee"), indicated=False)
    s.add(snap(RFC1042, 0x0800, udp(label, 11)), index=0, spoil_icv=True, indicated=False)
    s.add(snap(RFC1042, 0x0800, udp(label, 12, 1472)), index=2)
    return s


def wep104_frames(network):
    s = Injection(network)
    label = "wep104"
    s.add(snap(RFC1042, 0x0800, udp(label, 1)), index=0)
    s.add(snap(BRIDGE_TUNNEL, 0x80F3, marker(label, 2, 60)), index=0)
    s.add_fragmented(snap(RFC1042, 0x0800, udp(label, 3, 1000)), 2, index=0)
    # Key 2 is the network's, but the registry gives 104-bit WEP one key: slot 0.
    s.add(snap(RFC1042, 0x0800, udp(label, 4)), index=2, indicated=False)
    s.add(snap(RFC1042, 0x8137, marker(label, 5, 70)), index=0)
    return s


# --- reading what the station sent --------------------------------------------------

def read_frames(path):
    conf.wepkey = None
    return [raw(p) for p in rdpcap(path)] if os.path.getsize(path) > 24 else []


def decrypt(frame, keys, label):
    """The plaintext of a protected data frame's body, checked by scapy:
    decrypted with the key its key index names, then encrypted again, which
    gives the same bytes only when the ICV was right. None on a failure."""
    wep = Dot11(frame)[Dot11WEP]
    index = wep.keyid >> 6
    key = keys[index] if index < len(keys) else None
    if not check(key, "%s: a frame has key index %d, for which the network has no key" % (label, index)):
        return None
    conf.wepkey = WepKey(key)
    plain = raw(Dot11WEP(raw(wep)).payload)
    again = raw(Dot11WEP(iv=wep.iv, keyid=wep.keyid) / Raw(plain))
    conf.wepkey = None
    if not check(again == raw(wep), "%s: a frame under key %d does not decrypt with a right ICV" % (label, index)):
        return None
    return plain


def station_frames(air_path, networks, label):
    """(destination, source, body) of every data frame the station sent, in
    order, decrypted; the driver's own management frames left out."""
    out = []
    keys = {n.bssid: n.keys for n in networks}
    for frame in read_frames(air_path):
        d = Dot11(frame)
        if d.type != 2 or d.addr2 != STATION or d.FCfield.retry:
            continue  # a frame the MAC sent again counts once
        body = raw(d.payload)
        if d.FCfield.protected:
            body = decrypt(frame, keys.get(d.addr1, []), label)
            if body is None:
                continue
        if body[:3] == b"\xaa\xaa\x03" and body[3:6] == VENDOR_OUI:
            continue
        out.append((d.addr3, d.addr2, body))
    return out


def check_sent(air_path, sent, networks, label):
    """The station's data frames carry exactly `sent`, in order, each under
    the SNAP header its type calls for."""
    frames = station_frames(air_path, networks, label)
    check(len(frames) == len(sent), "%s: the station sent %d data frames, the protocol %d" % (label, len(frames), len(sent)))
    for number, ((destination, source, body), ethernet) in enumerate(zip(frames, sent)):
        where = "%s: data frame %d from the station" % (label, number + 1)
        ether_type = int.from_bytes(ethernet[12:14], "big")
        check(mac_bytes(destination) == ethernet[0:6] and mac_bytes(source) == ethernet[6:12],
              "%s goes %s -> %s, not as sent" % (where, source, destination))
        if ether_type > 1500:
            header = BRIDGE_TUNNEL if ether_type in TUNNELLED else RFC1042
            check(body[:6] == header, "%s (type 0x%04x) has the SNAP header %s, not %s" % (
                where, ether_type, body[:6].hex(), header.hex()))
            check(body[6:] == ethernet[12:], "%s does not carry the type and payload sent" % where)
        else:
            check(body == ethernet[14:], "%s (an 802.3 frame) does not carry its LLC data as sent" % where)


# --- the runs --------------------------------------------------------------------------

def run(command, label):
    """mirelsim's output; a failed run is a failure, and its files are
    still checked for what they show."""
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode == 2 or not result.stdout:
        sys.exit("%s: %s refused to run (%d):\n%s" % (label, " ".join(command), result.returncode, result.stderr))
    failed = [line.strip() for line in result.stdout.splitlines() if "FAILED" in line]
    check(result.returncode == 0, "%s: mirelsim exited with status %d: %s" % (label, result.returncode, "; ".join(failed)))
    return result.stdout


def receive_and_send(mirelsim, work, label, networks, registry, injection, air_text=None):
    folder = os.path.join(work, label)
    os.makedirs(folder, exist_ok=True)
    paths = {name: os.path.join(folder, name) for name in
             ("inject.pcap", "indications.pcap", "air.pcap", "sent.pcap", "registry.txt", "air.txt")}
    injection.write(paths["inject.pcap"])
    with open(paths["registry.txt"], "w") as f:
        f.write(registry)
    command = [mirelsim, "--seed", "3", "--out", folder, "--registry", paths["registry.txt"], "--inject",
               paths["inject.pcap"], "--indications", paths["indications.pcap"], "--pcap", paths["air.pcap"],
               "--sent", paths["sent.pcap"]]
    if air_text is not None:
        with open(paths["air.txt"], "w") as f:
            f.write(air_text)
        command += ["--air", paths["air.txt"]]
    output = run(command, label)

    # 1. Exactly the Ethernet frames the injected frames carry, in order.
    m = re.search(r"(\d+) frames? delivered over .*; the driver indicated (\d+) frames? meanwhile", output)
    if not check(m, "%s: the run does not say what it delivered" % label):
        return
    delivered, indicated = int(m.group(1)), int(m.group(2))
    check(delivered == len(injection.frames), "%s: %d frames delivered, %d injected" % (label, delivered, len(injection.frames)))
    check(indicated == len(injection.expected), "%s: the driver indicated %d frames for the %d it must" % (
        label, indicated, len(injection.expected)))
    got = read_frames(paths["indications.pcap"])[:indicated]
    for number, (frame, expected) in enumerate(zip(got, injection.expected)):
        if frame == expected:
            continue
        what = []
        if frame[0:6] != expected[0:6]:
            what.append("destination %s, not %s" % (frame[0:6].hex(":"), expected[0:6].hex(":")))
        if frame[6:12] != expected[6:12]:
            what.append("source %s, not %s" % (frame[6:12].hex(":"), expected[6:12].hex(":")))
        if frame[12:14] != expected[12:14]:
            what.append("type/length 0x%s, not 0x%s" % (frame[12:14].hex(), expected[12:14].hex()))
        if frame[14:] != expected[14:]:
            what.append("a payload of %d bytes that differs from the %d carried" % (len(frame) - 14, len(expected) - 14))
        check(False, "%s: indication %d has %s" % (label, number + 1, "; ".join(what)))
    print("%s: %d frames injected, %d indicated as the Ethernet frames they carry" % (label, delivered, len(got)))

    # 2. What the station sent, read back by scapy.
    sent = read_frames(paths["sent.pcap"])
    check_sent(paths["air.pcap"], sent, networks, label)
    print("%s: %d frames the protocol sent found on the air, decrypted and as sent" % (label, len(sent)))


def registry_text(essid, extra=""):
    return "IoBaseAddress = 300\nInterruptNumber = 10\nESSID = \"%s\"\n%s" % (essid, extra)


OPEN_LAB = Network("open-lab", "mirel-open", "02:00:5e:10:00:01", "open", [], "192.168.77.1")
WEP_LAB = Network("wep-lab", "mirel-wep", "02:00:5e:10:00:02", "wep40", [bytes.fromhex("0102030405")], "192.168.78.1")
WEP40_KEYS = [bytes.fromhex(k) for k in ("1a2b3c4d5e", "a1b2c3d4e5", "f00dfacade", "7f80818283")]
WEP40 = Network("wep40", "scapy-wep40", "02:00:5e:20:00:01", "wep40", WEP40_KEYS, "192.168.80.1", tx_key=1)
WEP104_KEYS = [bytes.fromhex("000102030405060708090a0b0c"), b"", bytes.fromhex("c0ffee00112233445566778899"), b""]
WEP104 = Network("wep104", "scapy-wep104", "02:00:5e:20:00:02", "wep104", WEP104_KEYS, "192.168.81.1", tx_key=2)


def tap_transmit(mirelsim, work):
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        print("tap: SKIPPED (needs root and /dev/net/tun to make a network namespace and a TAP interface)")
        return
    folder = os.path.join(work, "tap")
    os.makedirs(folder, exist_ok=True)
    air_path, log_path, frames_path = (os.path.join(folder, n) for n in ("air.pcap", "mirelsim.log", "frames.pcap"))
    ap = WEP_LAB.bssid
    label = "tap"
    frames = [
        Ether(dst=ap, src=STATION) / IP(src="10.99.0.2", dst="10.99.0.1") / UDP(sport=1, dport=2) / Raw(marker(label, 1)),
        Ether(dst=ap, src=STATION, type=0x0806) / ARP(op=1, hwsrc=STATION, psrc="10.99.0.2", pdst="10.99.0.1"),
        Ether(dst=ap, src=STATION, type=0x8137) / Raw(marker(label, 3, 64)),
        Ether(dst=ap, src=STATION, type=0x80F3) / Raw(marker(label, 4, 64)),
        Ether(dst=ap, src=STATION) / LLC(dsap=0x42, ssap=0x42, ctrl=3) / Raw(marker(label, 5, 43)),
        Ether(dst=ap, src=STATION, type=0x88B5) / Raw(marker(label, 6, 10)),
        Ether(dst=ap, src=STATION) / IP(src="10.99.0.2", dst="10.99.0.1") / UDP(sport=1, dport=2) / Raw(marker(label, 7, 1472)),
    ]
    wrpcap(frames_path, frames)
    sent = [raw(f) for f in frames]
    namespace = "mirel-scapy-%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", namespace], check=True)
    process = None
    try:
        # Only the frames scapy sends: no IPv6 of the kernel's own on the interface.
        subprocess.run(["ip", "netns", "exec", namespace, "sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"])
        with open(log_path, "w") as log:
            process = subprocess.Popen(["ip", "netns", "exec", namespace, mirelsim, "tap", "--name", "mirel0",
                                        "--network", "wep-lab", "--pcap", air_path], stdout=log, stderr=subprocess.STDOUT)
        for _ in range(300):
            if "bridging;" in open(log_path).read() or process.poll() is not None:
                break
            time.sleep(0.1)
        if not check("bridging;" in open(log_path).read(), "tap: mirelsim tap did not start:\n" + open(log_path).read()):
            return
        subprocess.run(["ip", "-n", namespace, "link", "set", "mirel0", "up"], check=True)
        subprocess.run(["ip", "netns", "exec", namespace, sys.executable, os.path.abspath(__file__), "--send", "mirel0",
                        frames_path], check=True)
        time.sleep(0.5)
        process.send_signal(signal.SIGINT)
        check(process.wait(timeout=30) == 0, "tap: mirelsim tap did not stop clean:\n" + open(log_path).read())
        process = None
    finally:
        if process is not None:
            process.kill()
            process.wait()
        subprocess.run(["ip", "netns", "del", namespace])
    check_sent(air_path, sent, [WEP_LAB], label)
    print("tap: %d frames scapy sent into the TAP interface found on the air, decrypted and as sent" % len(sent))


def main(argv):
    if len(argv) == 4 and argv[1] == "--send":
        conf.verb = 0
        sendp(rdpcap(argv[3]), iface=argv[2], verbose=False)
        return 0
    if len(argv) != 3:
        sys.exit("usage: check_scapy.py MIRELSIM WORKDIR")
    mirelsim, work = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    os.makedirs(work, exist_ok=True)

    receive_and_send(mirelsim, work, "open", [OPEN_LAB, WEP_LAB], registry_text("mirel-open"), open_frames(OPEN_LAB))
    wep40_registry = registry_text("scapy-wep40", "WepReq = 3\nDefaultKeyId = 0\nDefaultKeys = %s\n" %
                                   "".join(k.hex() for k in WEP40_KEYS))
    receive_and_send(mirelsim, work, "wep40", [WEP40], wep40_registry, wep40_frames(WEP40), WEP40.air_section())
    wep104_registry = registry_text("scapy-wep104", "WepReq = 7\nDefaultKeyId = 0\nDefaultKeys = %s\n" %
                                    WEP104_KEYS[0].hex())
    receive_and_send(mirelsim, work, "wep104", [WEP104], wep104_registry, wep104_frames(WEP104), WEP104.air_section())
    tap_transmit(mirelsim, work)

    for f in failures:
        print("FAILED: " + f)
    if failures:
        return 1
    print("scapy checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
