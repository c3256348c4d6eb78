#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target under fuzz/corpus/<target>/.

Each seed is a meaningful input in the target's own format (see the comment
at the top of fuzz/<target>.cpp): real frames as the access point sends them,
WEP bodies made with the lab's keys, information frames as the firmware
raises them, OID requests of each shape, registry settings that work.
Run it again after changing a format; the seeds are committed.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
STATION = bytes.fromhex("024d521a2b3c")
SECOND = bytes.fromhex("024d521a2b3d")
AP = bytes.fromhex("02005e100001")
PEER = bytes.fromhex("02005e2000aa")
KEY40 = bytes.fromhex("0a1b2c3d4e")
KEY104 = bytes.fromhex("00112233445566778899aabbcc")


def w16(v):
    return struct.pack("<H", v & 0xFFFF)


def w32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    i = j = 0
    out = bytearray()
    for b in data:
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) & 0xFF])
    return bytes(out)


def llc_ip(payload_len, fill=0x41):
    ip = bytearray(20 + payload_len)
    ip[0] = 0x45
    ip[2:4] = struct.pack(">H", len(ip))
    ip[8] = 64
    ip[9] = 17
    ip[12:16] = bytes([192, 168, 77, 1])
    ip[16:20] = bytes([192, 168, 77, 2])
    ip[20:] = bytes([fill]) * payload_len
    return bytes.fromhex("aaaa03000000") + b"\x08\x00" + bytes(ip)


def header(fc, a1, a2, a3, seq=0, frag=0):
    return w16(fc) + w16(0) + a1 + a2 + a3 + w16((seq << 4) | frag)


def data_from_ap(body, seq=1, frag=0, more=False, protected=False, to=STATION):
    fc = 0x0208 | (0x0400 if more else 0) | (0x4000 if protected else 0)
    return header(fc, to, AP, PEER, seq, frag) + body


def wep(body, key, iv=b"\x12\x34\x56", key_id=0):
    icv = w32(zlib.crc32(body))
    return iv + bytes([key_id << 6]) + rc4(iv + key, body + icv)


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def air_rx():
    def firmware(frame, status=0, station=0):
        return bytes([1 | (0x80 if station else 0)]) + w16(status) + w16(len(frame)) + frame

    def radio(frame, station=0):
        return bytes([2 | (0x80 if station else 0)]) + w16(len(frame)) + frame

    def wait(units):
        return bytes([3, units])

    plain = data_from_ap(llc_ip(64))
    write("air_rx", "plain-data", b"\x00" + firmware(plain) + radio(plain) + wait(5))
    write("air_rx", "plain-large", b"\x00" + firmware(data_from_ap(llc_ip(1472))))
    write("air_rx", "polled-data", b"\x10" + firmware(plain) + wait(20))
    body = llc_ip(100)
    write("air_rx", "wep40", b"\x02" + firmware(data_from_ap(wep(body, KEY40), protected=True)))
    write("air_rx", "wep104", b"\x06" + firmware(data_from_ap(wep(body, KEY104), protected=True)))
    # Host reassembly: each fragment encrypted on its own, in order, then
    # the same fragments out of order and one repeated.
    big = llc_ip(600)
    parts = [big[:300], big[300:600], big[600:]]
    frags = [data_from_ap(wep(p, KEY40, iv=bytes([0x20, 0, i])), seq=7, frag=i, more=i < 2, protected=True)
             for i, p in enumerate(parts)]
    write("air_rx", "wep40-fragments", b"\x02" + b"".join(firmware(f) for f in frags))
    write("air_rx", "wep40-fragments-disordered", b"\x02" + firmware(frags[0]) + firmware(frags[2]) +
          firmware(frags[1]) + firmware(frags[1]) + firmware(frags[2]))
    frags104 = [data_from_ap(wep(p, KEY104, iv=bytes([0x30, 0, i])), seq=9, frag=i, more=i < 2, protected=True)
                for i, p in enumerate(parts)]
    write("air_rx", "wep104-fragments", b"\x06" + b"".join(firmware(f) for f in frags104))
    write("air_rx", "card-decrypts", b"\x22" + firmware(data_from_ap(body)))
    beacon = header(0x0080, b"\xff" * 6, AP, AP) + bytes(12) + b"\x00\x09mirel-lab" + b"\x01\x04\x82\x84\x8b\x96"
    write("air_rx", "monitor", b"\x01" + firmware(beacon) + firmware(plain) + radio(beacon))
    write("air_rx", "two-stations", b"\x0a" + firmware(frags[0]) + firmware(data_from_ap(wep(body, KEY40), protected=True,
          to=SECOND), station=1) + firmware(frags[1]) + firmware(frags[2]))
    descriptor = bytearray(60)
    descriptor[44:46] = w16(3000)
    write("air_rx", "raw-long-length", b"\x00" + bytes([0]) + w16(60 + 100) + bytes(descriptor) + bytes(100))
    write("air_rx", "older-firmware", b"\x40" + firmware(plain))


def info_frames():
    def frame(words):
        return w16(words[0]) + w16(words[1]) + bytes([len(words) - 2]) + b"".join(w16(x) for x in words[2:])

    tallies = [43, 0xF100] + list(range(1, 43))
    link = [2, 0xF200, 1]
    entry = bytearray(62)
    entry[0:2] = w16(6)
    entry[2:4] = w16(0x12)
    entry[4] = 0xD3
    entry[6:12] = AP
    entry[12:14] = w16(100)
    entry[14:16] = w16(0x0001)
    entry[16:18] = w16(9)
    entry[18:27] = b"mirel-lab"
    entry[50:54] = bytes([0x82, 0x84, 0x8B, 0x96])
    scan_bytes = bytes(4) + bytes(entry) * 2
    scan = [1 + len(scan_bytes) // 2, 0xF101] + [struct.unpack_from("<H", scan_bytes, i)[0] for i in range(0, len(scan_bytes), 2)]
    host_entry = bytes(entry) + bytes(2)
    hscan_bytes = bytes(4) + host_entry
    hscan = [1 + len(hscan_bytes) // 2, 0xF103] + [struct.unpack_from("<H", hscan_bytes, i)[0] for i in range(0, len(hscan_bytes), 2)]
    write("info_frames", "tallies", b"\x00" + frame(tallies))
    write("info_frames", "link-connected", b"\x00" + frame(link) + frame([2, 0xF200, 2]))
    write("info_frames", "scan", b"\x04" + frame(scan))
    write("info_frames", "host-scan", b"\x04" + frame(hscan))
    write("info_frames", "scan-older", b"\x05" + frame(scan))
    write("info_frames", "length-word-lies", b"\x00" + frame([0xFFFF, 0xF101] + scan[2:12]) + frame([0, 0xF100]))
    write("info_frames", "polled", b"\x02" + frame(tallies) + frame(link))


PRIVATE = [0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFC]


def oids():
    def query(oid, length):
        return bytes([127 << 1]) + w32(oid) + w16(length)

    def set_(oid, data):
        return bytes([(127 << 1) | 1]) + w32(oid) + w16(len(data)) + data

    common = (query(0x00010101, 256) + query(0x00010114, 4) + query(0x0D010102, 36) + query(0x0D010217, 4096) +
              query(0xFFFFFF59, 256) + query(0x00020101, 3) + query(0x00010202, 0) + query(0x12345678, 8))
    sets = (set_(0x0D010102, w32(9) + b"mirel-lab" + bytes(23)) + set_(0x0001010E, w32(0x0B)) +
            set_(0x01010103, bytes(12)) + set_(0xFFFFFF7E, KEY40) + set_(0xFFFFFF7A, w32(3)) +
            set_(0x0D010113, w32(0) + w32(5) + KEY40 + bytes(3)) + set_(0xFFFFFF3F, bytes(13)) +
            set_(0xFFFFFF50, b"user data") + set_(0xFFFFFFFD, b"other\x00") + set_(0xFFFFFF9F, b""))
    for state in range(6):
        write("oids", "state%d-queries" % state, bytes([state]) + common)
        write("oids", "state%d-sets" % state, bytes([state]) + sets)
    write("oids", "polled-queries", bytes([0x80]) + common)
    download = (set_(0xFFFFFF5B, b"") + set_(0xFFFFFF67, w32(0x3C0000) + w16(8)) + set_(0xFFFFFF66, bytes(range(16))) +
                query(0xFFFFFF65, 4) + set_(0xFFFFFF5A, b""))
    write("oids", "download", bytes([0]) + download)


def registry():
    def number(index, value):
        return bytes([index, 0]) + w32(value)

    def text(index, value):
        return bytes([index, 1, len(value)]) + value

    write("registry", "defaults", b"\x00")
    write("registry", "essid-and-wep", text(3, b"mirel-lab") + number(11, 3) + number(12, 0) +
          text(13, b"0A1B2C3D4E1111111111222222222233333333333") + b"\x00")
    write("registry", "wep104", number(11, 7) + text(13, b"00112233445566778899aabbcc") + b"\x00")
    write("registry", "network-address", text(25, b"02AABBCCDDEE") + b"\x00")
    write("registry", "adhoc-polled", number(2, 0) + number(6, 3) + number(20, 1) + text(4, b"station") + b"\x00")
    write("registry", "ansi-strings", bytes([3, 2, 5]) + b"abc\x00d" + bytes([22, 2, 3]) + b"xy\x00" + b"\x00")
    write("registry", "missing-io-base", bytes([0, 3]) + b"\x00")


def controller():
    def lie(skip, reg, op, value, count):
        return w16(skip) + bytes([reg, op]) + w16(value) + bytes([count])

    write("controller", "honest", b"\x00")
    write("controller", "honest-joined", b"\x04")
    write("controller", "busy-stuck", b"\x00" + lie(20, 0x00, 2, 0x8000, 255))
    write("controller", "result-code", b"\x00" + lie(5, 0x08, 0, 0x7F00, 3))
    write("controller", "events-from-nowhere", b"\x00" + lie(200, 0x30, 0, 0xFFFF, 7))
    write("controller", "signature-lost", b"\x00" + lie(100, 0x28, 0, 0x0000, 255))
    write("controller", "frame-ids", b"\x04" + lie(400, 0x20, 1, 0x0101, 15) + lie(50, 0x22, 0, 0x1234, 9))
    write("controller", "removed", b"\x00" + lie(300, 0xFF, 0, 0xFFFF, 255) + lie(0, 0xFF, 0, 0xFFFF, 255))
    write("controller", "polled-lies", b"\x01" + lie(500, 0x30, 2, 0x0001, 5))


if __name__ == "__main__":
    air_rx()
    info_frames()
    oids()
    registry()
    controller()
