#!/usr/bin/env python3
"""Checks `mirelsim console --json` as a script driving it would read it.

usage: check_console_json.py MIRELSIM SCRIPT WORKDIR

Runs SCRIPT (a scenario with two stations) with --json, a capture and a
timeline, and reads every line of its output with Python's own json module:
each line must be one JSON object; the first describes the lab, then there is
one object for each command of the script, in order, with its line, station,
time and answer, then the verdict at the end. The timeline must be Trace
Event JSON showing both stations' drivers (the second station is added by the
script), and the capture a pcap of 802.11 frames.

Then a session on standard input (a pipe) with a failing expectation: the
output stops at the failing command, whose object says ok false and names
its line in "error", and the exit status is 1.
"""
import json
import os
import struct
import subprocess
import sys

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def objects(text, label):
    out = []
    for number, line in enumerate(text.splitlines(), 1):
        try:
            value = json.loads(line)
        except ValueError as e:
            failures.append("%s: output line %d is not JSON (%s): %r" % (label, number, e, line))
            continue
        if check(isinstance(value, dict), "%s: output line %d is not an object" % (label, number)):
            out.append(value)
    return out


def command_lines(script):
    lines = []
    with open(script) as f:
        for number, line in enumerate(f, 1):
            text = line.split("#", 1)[0].strip()
            if text:
                lines.append(number)
    return lines


def main(mirelsim, script, work):
    os.makedirs(work, exist_ok=True)
    pcap = os.path.join(work, "air.pcap")
    trace = os.path.join(work, "timeline.json")
    result = subprocess.run([mirelsim, "console", script, "--json", "--seed", "1", "--pcap", pcap, "--trace", trace],
                            capture_output=True, text=True)
    check(result.returncode == 0, "the scenario failed (%d): %s" % (result.returncode, result.stderr))
    values = objects(result.stdout, "scenario")
    check(values and values[0].get("kind") == "lab", "the first object describes the lab")
    answers = [v for v in values if "line" in v and v["line"] > 0]
    check([a["line"] for a in answers] == command_lines(script),
          "one object for each command, in order: %s" % [a.get("line") for a in answers])
    for a in answers:
        check(a.get("ok") is True, "line %s held" % a.get("line"))
        check(isinstance(a.get("time_us"), int) and isinstance(a.get("station"), int) and isinstance(a.get("command"), str),
              "line %s has its time, station and command" % a.get("line"))
    pings = [a for a in answers if a.get("kind") == "ping"]
    check(len(pings) == 6 and all(p["result"]["received"] == 3 for p in pings), "six pings of three answered")
    check({p["station"] for p in pings} == {0, 1}, "pings from both stations")
    end = values[-1] if values else {}
    check(end.get("kind") == "end" and end.get("ok") is True and end.get("violations") == 0, "a clean end: %s" % end)

    with open(trace) as f:
        timeline = json.load(f)
    names = {e["args"]["name"] for e in timeline["traceEvents"] if e.get("name") == "process_name"}
    check({"station 0 (mirelnd)", "station 1 (mirelnd)", "air"} <= names, "the timeline shows both drivers: %s" % names)
    calls = {e["pid"] for e in timeline["traceEvents"] if e.get("name") == "MiniportHandleInterrupt"}
    check(calls == {1, 2}, "each station's driver took its interrupts: %s" % calls)
    with open(pcap, "rb") as f:
        header = f.read(24)
    check(len(header) == 24 and struct.unpack("<I", header[20:24])[0] == 105, "the capture is 802.11 (link type 105)")

    failing = ("wait connected 5s\n"
               "query OID_GEN_LINK_SPEED\n"
               "expect value == 110000\n"
               "expect value == 1\n"
               "echo never\n")
    result = subprocess.run([mirelsim, "console", "--json", "--seed", "1"], input=failing, capture_output=True, text=True)
    check(result.returncode == 1, "a failed expectation ends the session with status 1, not %d" % result.returncode)
    values = objects(result.stdout, "failing session")
    answers = [v for v in values if "line" in v and v["line"] > 0]
    check([a["line"] for a in answers] == [1, 2, 3, 4], "the session stops at the failure: %s" % [a["line"] for a in answers])
    if answers:
        last = answers[-1]
        check(last.get("ok") is False and last.get("error") == "line 4: expect value == 1: got 110000",
              "the failure is named: %s" % last)
        check(last.get("result", {}).get("got") == "110000", "what was found: %s" % last)
    check("line 4: expect value == 1: got 110000" in result.stderr, "and told on stderr: %r" % result.stderr)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
    if failures:
        print("\n".join("FAILED: " + f for f in failures))
        sys.exit(1)
    print("console JSON: every line an object, one for each command; the failure named")
