#!/usr/bin/env python3
"""Reads the default run's air capture with tshark, a decoder the lab had no
hand in, and checks what the driver put on the air.

usage: check_capture.py MIRELSIM WORKDIR

Two runs of mirelsim, each with --sent (the Ethernet frames the protocol
handed to the driver):

1. The default run as it is. tshark must count the frames by type as the run
   makes them (two joins, two pings of four, the vendor exchange after each
   join, beacons of all three networks, nothing else); find the station's and
   the access points' addresses where each frame type puts them; decrypt
   every protected data frame with the WEP network's key, its ICV correct;
   and show, in the frames the station sent, exactly the frames the protocol
   sent, in order (the driver's own vendor frames aside). The station's IVs
   follow the host WEP engine with IVCount 1000 (all 00 00 00, key index 0).
   Without the key tshark must decrypt nothing: the check can fail.
2. IVCount = 2 in the registry and a WEP network whose transmit key is key 2:
   the first two frames carry IV 0, every later IV serves three frames, and
   the key index is 2.
"""
import os
import struct
import subprocess
import sys

STATION = "02:4d:52:1a:2b:3c"
OPEN_BSSID = "02:00:5e:10:00:01"
WEP_BSSID = "02:00:5e:10:00:02"
ADHOC_BSSID = "02:00:5e:30:00:03"
VENDOR_TYPE = 0x81AE

FIELDS = ["frame.number", "wlan.fc.type_subtype", "wlan.fc.ds", "wlan.ra", "wlan.ta", "wlan.sa", "wlan.da",
          "wlan.bssid", "wlan.fc.protected", "wlan.wep.iv", "wlan.wep.key"]

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def run_mirelsim(mirelsim, out, *extra):
    os.makedirs(out, exist_ok=True)
    sent = os.path.join(out, "sent.pcap")
    command = [mirelsim, "--seed", "7", "--out", out, "--sent", sent, *extra]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("mirelsim failed (%d):\n%s\n%s" % (result.returncode, result.stdout, result.stderr))
    return os.path.join(out, "air.pcap"), sent


def read_ethernet_pcap(path):
    data = open(path, "rb").read()
    magic, _, _, _, _, _, link = struct.unpack("<IHHiIII", data[:24])
    if magic != 0xA1B2C3D4 or link != 1:
        sys.exit("%s: not a microsecond pcap of Ethernet frames" % path)
    frames, at = [], 24
    while at < len(data):
        _, _, captured, _ = struct.unpack("<IIII", data[at:at + 16])
        frames.append(data[at + 16:at + 16 + captured])
        at += 16 + captured
    return frames


def tshark(pcap, keys, *args):
    command = ["tshark", "-r", pcap, "-o", "wlan.enable_decryption:TRUE"]
    for key in keys:
        command += ["-o", 'uat:80211_keys:"wep","%s"' % key]
    result = subprocess.run(command + list(args), capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("tshark failed: %s" % result.stderr)
    return result.stdout


def frames_by_fields(pcap, keys):
    out = []
    for line in tshark(pcap, keys, "-T", "fields", "-E", "separator=\t", "-E", "occurrence=f",
                       *sum((["-e", f] for f in FIELDS), [])).splitlines():
        values = line.split("\t")
        out.append(dict(zip(FIELDS, values + [""] * (len(FIELDS) - len(values)))))
    return out


def hex_block(lines, start):
    """The bytes of a tshark -x hex dump starting at lines[start]."""
    data = bytearray()
    for line in lines[start:]:
        if not line.strip() or not line[:4].strip().isalnum() or len(line) < 6 or line[4:6] != "  ":
            break
        for word in line[6:6 + 48].split():
            data.append(int(word, 16))
    return bytes(data)


def packet_details(pcap, keys):
    """Per frame number: (ICV verdict line or None, the decrypted bytes or None, the frame's bytes)."""
    text = tshark(pcap, keys, "-V", "-x")
    details, number, lines = {}, None, text.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("Frame ") and ": " in line and line.split()[1].rstrip(":").isdigit():
            number = int(line.split()[1].rstrip(":"))
            details[number] = {"icv": None, "decrypted": None, "frame": None}
        elif number is not None and "WEP ICV:" in line:
            details[number]["icv"] = line.strip()
        elif number is not None and line.startswith("Frame (") and line.endswith("bytes):"):
            details[number]["frame"] = hex_block(lines, i + 1)
        elif number is not None and line.startswith("Decrypted WEP data ("):
            details[number]["decrypted"] = hex_block(lines, i + 1)
        elif number is not None and line.startswith("0000  ") and details[number]["frame"] is None:
            details[number]["frame"] = hex_block(lines, i)  # the only data source: no title
    return details


def ethernet_from_80211(fields, body):
    """(destination, source, type, payload, OUI) from an 802.11 data frame's LLC/SNAP body."""
    if len(body) < 8 or body[:3] != b"\xaa\xaa\x03":
        return None
    ether_type = struct.unpack(">H", body[6:8])[0]
    return (fields["wlan.da"], fields["wlan.sa"], ether_type, body[8:], body[3:6])


def mac_text(raw):
    return ":".join("%02x" % b for b in raw)


def tshark_iv(counter):
    """The IV as tshark shows it: the three IV bytes in frame order, the
    counter's least significant byte first."""
    return "0x%02x%02x%02x" % (counter & 0xFF, (counter >> 8) & 0xFF, (counter >> 16) & 0xFF)


def station_data(frames, details):
    """The station's data frames in order, as Ethernet frames, with their IV and key index."""
    out = []
    for f in frames:
        if f["wlan.fc.type_subtype"] not in ("0x0020", "32") or f["wlan.ta"] != STATION:
            continue
        d = details[int(f["frame.number"])]
        if f["wlan.fc.protected"] in ("1", "True"):
            body = d["decrypted"]
        else:
            body = d["frame"][24:] if d["frame"] else None
        out.append((f, ethernet_from_80211(f, body) if body else None))
    return out


def check_payloads(station_frames, sent, label):
    sent_left = list(sent)
    for f, ether in station_frames:
        number = f["frame.number"]
        if not check(ether is not None, "%s: frame %s from the station does not decrypt or is not SNAP" % (label, number)):
            continue
        destination, source, ether_type, payload, oui = ether
        if ether_type == VENDOR_TYPE:
            continue  # the driver's own management frame, not the protocol's
        # RFC 1042, except the two types that travel in the bridge tunnel.
        expected_oui = b"\x00\x00\xf8" if ether_type in (0x8137, 0x80F3) else b"\x00\x00\x00"
        check(oui == expected_oui, "%s: frame %s of type 0x%04x has the SNAP OUI %s" % (label, number, ether_type, oui.hex()))
        if not check(sent_left, "%s: frame %s from the station matches nothing the protocol sent" % (label, number)):
            continue
        expected = sent_left.pop(0)
        check(destination == mac_text(expected[0:6]) and source == mac_text(expected[6:12]),
              "%s: frame %s carries %s -> %s, the protocol sent %s -> %s" % (
                  label, number, source, destination, mac_text(expected[6:12]), mac_text(expected[0:6])))
        check(ether_type == struct.unpack(">H", expected[12:14])[0],
              "%s: frame %s has type 0x%04x, the protocol sent 0x%04x" % (
                  label, number, ether_type, struct.unpack(">H", expected[12:14])[0]))
        check(payload == expected[14:], "%s: frame %s's payload differs from what the protocol sent" % (label, number))
    check(not sent_left, "%s: %d frames the protocol sent never reached the air" % (label, len(sent_left)))


def check_schedule(station_frames, iv_count, key_index, label):
    protected = [f for f, _ in station_frames if f["wlan.fc.protected"] in ("1", "True")]
    check(len(protected) >= 6, "%s: only %d protected frames from the station" % (label, len(protected)))
    for k, f in enumerate(protected):
        counter = 0 if k < iv_count else 1 + (k - iv_count) // (iv_count + 1)
        check(f["wlan.wep.iv"] == tshark_iv(counter),
              "%s: protected frame %d (frame %s) has IV %s, the host WEP engine gives %s" % (
                  label, k, f["frame.number"], f["wlan.wep.iv"], tshark_iv(counter)))
        check(f["wlan.wep.key"] == str(key_index),
              "%s: frame %s has key index %s, DefaultKeyId is %d" % (label, f["frame.number"], f["wlan.wep.key"], key_index))


def default_run(mirelsim, work):
    air, sent_path = run_mirelsim(mirelsim, os.path.join(work, "default"))
    key = "0102030405"
    frames = frames_by_fields(air, [key])
    details = packet_details(air, [key])
    sent = read_ethernet_pcap(sent_path)

    counts = {}
    for f in frames:
        counts[f["wlan.fc.type_subtype"]] = counts.get(f["wlan.fc.type_subtype"], 0) + 1
    names = {"0x0000": "association request", "0x0001": "association response", "0x000b": "authentication",
             "0x0008": "beacon", "0x0020": "data"}
    expected = {"0x0000": 2, "0x0001": 2, "0x000b": 4, "0x0020": 24}
    for t, n in expected.items():
        check(counts.get(t, 0) == n, "default run: %d %s frames, the run makes %d" % (counts.get(t, 0), names[t], n))
    check(counts.get("0x0008", 0) > 0, "default run: no beacon in the capture")
    check(set(counts) <= set(names), "default run: unexpected frame types %s" % sorted(set(counts) - set(names)))

    beacons = {f["wlan.bssid"] for f in frames if f["wlan.fc.type_subtype"] == "0x0008"}
    check(beacons == {OPEN_BSSID, WEP_BSSID, ADHOC_BSSID}, "default run: beacons from %s" % sorted(beacons))
    check_beacons(air)
    malformed = tshark(air, [], "-Y", "_ws.malformed || _ws.expert.severity >= error", "-T", "fields", "-e", "frame.number")
    check(not malformed.split(), "default run: tshark finds frames malformed: %s" % malformed.split()[:10])
    for f in frames:
        if f["wlan.fc.type_subtype"] != "0x0020":
            continue
        number, bssid = f["frame.number"], f["wlan.bssid"]
        protected = f["wlan.fc.protected"] in ("1", "True")
        check(bssid in (OPEN_BSSID, WEP_BSSID), "default run: data frame %s in BSS %s" % (number, bssid))
        check(protected == (bssid == WEP_BSSID),
              "default run: data frame %s in %s is %sprotected" % (number, bssid, "" if protected else "not "))
        if f["wlan.ta"] == STATION:
            check(int(f["wlan.fc.ds"], 16) == 1 and f["wlan.ra"] == bssid and f["wlan.sa"] == STATION,
                  "default run: station frame %s: ds %s, ra %s, sa %s" % (number, f["wlan.fc.ds"], f["wlan.ra"], f["wlan.sa"]))
        else:
            check(int(f["wlan.fc.ds"], 16) == 2 and f["wlan.ta"] == bssid and f["wlan.da"] in (STATION, "ff:ff:ff:ff:ff:ff"),
                  "default run: access point frame %s: ds %s, ta %s, da %s" % (number, f["wlan.fc.ds"], f["wlan.ta"], f["wlan.da"]))
        if protected:
            d = details[int(number)]
            check(d["icv"] is not None and "(correct)" in d["icv"] and d["decrypted"],
                  "default run: frame %s does not decrypt: %s" % (number, d["icv"]))

    station_frames = station_data(frames, details)
    check_payloads(station_frames, sent, "default run")
    check_schedule(station_frames, 1000, 0, "default run")

    # Without the key nothing decrypts: the checks above can tell.
    blind = packet_details(air, [])
    check(not any(d["decrypted"] for d in blind.values()), "default run: tshark decrypted frames without a key")


# What each network's beacons say, as tshark reads them: (SSID, channel,
# privacy, ESS, IBSS); every one offers 1, 2, 5.5 and 11 Mbit/s as basic
# rates, every 100 time units.
BEACONS = {OPEN_BSSID: ("mirel-open", "1", "0", "1", "0"),
           WEP_BSSID: ("mirel-wep", "6", "1", "1", "0"),
           ADHOC_BSSID: ("mirel-adhoc", "11", "0", "0", "1")}


def check_beacons(air):
    fields = ["wlan.bssid", "wlan.ssid", "wlan.ds.current_channel", "wlan.fixed.capabilities.privacy",
              "wlan.fixed.capabilities.ess", "wlan.fixed.capabilities.ibss", "wlan.supported_rates",
              "wlan.fixed.beacon"]
    seen = set()
    for line in tshark(air, [], "-Y", "wlan.fc.type_subtype == 0x0008", "-T", "fields", "-E", "separator=\t",
                       *sum((["-e", f] for f in fields), [])).splitlines():
        v = dict(zip(fields, line.split("\t")))
        if v["wlan.bssid"] in seen or v["wlan.bssid"] not in BEACONS:
            continue
        seen.add(v["wlan.bssid"])
        try:
            ssid = bytes.fromhex(v["wlan.ssid"]).decode()
        except ValueError:
            ssid = v["wlan.ssid"]
        said = (ssid, v["wlan.ds.current_channel"], v["wlan.fixed.capabilities.privacy"],
                v["wlan.fixed.capabilities.ess"], v["wlan.fixed.capabilities.ibss"])
        check(said == BEACONS[v["wlan.bssid"]], "default run: a beacon of %s says %s, not %s" %
              (v["wlan.bssid"], said, BEACONS[v["wlan.bssid"]]))
        check(v["wlan.supported_rates"] == "0x82,0x84,0x8b,0x96" and v["wlan.fixed.beacon"] == "100",
              "default run: a beacon of %s offers rates %s every %s time units" %
              (v["wlan.bssid"], v["wlan.supported_rates"], v["wlan.fixed.beacon"]))
    check(seen == set(BEACONS), "default run: no beacon read from %s" % sorted(set(BEACONS) - seen))


def second_key_run(mirelsim, work):
    out = os.path.join(work, "keyindex")
    os.makedirs(out, exist_ok=True)
    registry = os.path.join(out, "registry.txt")
    with open(registry, "w") as r:
        r.write("IoBaseAddress = 300\nInterruptNumber = 10\nIVCount = 2\n")
    air_file = os.path.join(out, "air.txt")
    with open(air_file, "w") as a:
        a.write("[network open-lab]\nssid = mirel-open\nbssid = 02:00:5E:10:00:01\nchannel = 1\nip = 192.168.77.1\n"
                "[network wep-lab]\nssid = mirel-wep\nbssid = 02:00:5E:10:00:02\nchannel = 6\nsignal = -60\n"
                "privacy = wep40\nkey0 = 0102030405\nkey2 = 0A0B0C0D0E\ntx_key = 2\nip = 192.168.78.1\n")
    air, sent_path = run_mirelsim(mirelsim, out, "--registry", registry, "--air", air_file)
    keys = ["0102030405", "0a0b0c0d0e"]
    frames = frames_by_fields(air, keys)
    station_frames = station_data(frames, packet_details(air, keys))
    check_payloads(station_frames, read_ethernet_pcap(sent_path), "IVCount 2, key 2")
    check_schedule(station_frames, 2, 2, "IVCount 2, key 2")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    mirelsim, work = sys.argv[1], sys.argv[2]
    default_run(mirelsim, work)
    second_key_run(mirelsim, work)
    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print("check_capture: the capture reads, addresses, decrypts and follows the IV schedule in tshark")


if __name__ == "__main__":
    main()
