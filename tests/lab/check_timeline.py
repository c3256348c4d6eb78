#!/usr/bin/env python3
"""Checks the default run's timeline as a trace viewer would read it.

usage: check_timeline.py MIRELSIM WORKDIR

Runs mirelsim interrupt-driven and polled, and reads each timeline with
Python's own json module: it must be one JSON object whose traceEvents are
events of the Trace Event Format; every kind the timeline promises must be
there (the handler calls by name, the ISR and the DPC, the timers by name, the
Lock spans, status and receive indications, send completions, the frames on
the air, and in polled operation the idle-poll counter); every B must have its
E on the same thread, properly nested, no more than a few deep; complete events must have a duration;
timestamps must not go back on any thread.
"""
import json
import os
import subprocess
import sys

failures = []
MAX_DEPTH = 4


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def run(mirelsim, out, *extra):
    os.makedirs(out, exist_ok=True)
    result = subprocess.run([mirelsim, "--seed", "3", "--out", out, *extra], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("mirelsim failed (%d):\n%s\n%s" % (result.returncode, result.stdout, result.stderr))
    return os.path.join(out, "timeline.json")


def check_timeline(path, label, polled):
    with open(path) as f:
        trace = json.load(f)  # raises on anything that is not JSON
    events = trace.get("traceEvents")
    if not check(isinstance(events, list) and events, "%s: no traceEvents list" % label):
        return
    processes, threads = {}, {}
    stacks, last_ts = {}, {}
    names = {}
    for e in events:
        ph = e.get("ph")
        check(ph in ("M", "B", "E", "X", "i", "C"), "%s: event of unknown phase %r" % (label, ph))
        key = (e.get("pid"), e.get("tid"))
        if ph == "M":
            if e["name"] == "process_name":
                processes[e["pid"]] = e["args"]["name"]
            elif e["name"] == "thread_name":
                threads[key] = e["args"]["name"]
            continue
        ts = e.get("ts")
        if not check(isinstance(ts, (int, float)) and ts >= 0, "%s: event without a time: %s" % (label, e)):
            continue
        check(ts >= last_ts.get(key, 0), "%s: time goes back on %s: %s after %s" % (label, key, ts, last_ts.get(key)))
        last_ts[key] = ts
        if ph == "B":
            stacks.setdefault(key, []).append(e)
            # Calls nest only as deep as a call made from inside another runs on
            # the same thread: a few levels. Deeper means slices that never end.
            check(len(stacks[key]) <= MAX_DEPTH, "%s: %d slices open at once on %s at %s: %s" % (
                label, len(stacks[key]), key, ts, [b["name"] for b in stacks[key][-3:]]))
        elif ph == "E":
            if check(stacks.get(key), "%s: an E without its B on %s at %s" % (label, key, ts)):
                stacks[key].pop()
        elif ph == "X":
            check(isinstance(e.get("dur"), (int, float)) and e["dur"] >= 0, "%s: X without a duration: %s" % (label, e))
        if ph in ("B", "X", "i", "C"):
            thread = threads.get(key, "counter" if ph == "C" else "?")
            names.setdefault((processes.get(e["pid"], "?"), thread), set()).add(e["name"])
    for key, stack in stacks.items():
        check(not stack, "%s: %d slices never end on %s: %s" % (label, len(stack), key, [b["name"] for b in stack]))

    def seen(process, thread, name):
        return any(name == n or n.startswith(name) for n in names.get((process, thread), ()))

    station = "station 0 (mirelnd)"
    expected = [
        (station, "passive", "DriverEntry"), (station, "passive", "MiniportInitialize"),
        (station, "passive", "MiniportHalt"), (station, "dispatch", "MiniportQueryInformation"),
        (station, "dispatch", "MiniportSetInformation"), (station, "dispatch", "MiniportSendPackets"),
        (station, "dispatch", "MiniportTransferData"), (station, "timers", "LinkMonitorTick"),
        (station, "Lock", "Lock"),
    ]
    if polled:
        expected += [(station, "timers", "PollTimerCallback #"), (station, "counter", "idle polls per 10 ms")]
    else:
        expected += [(station, "ISR", "MiniportISR"), (station, "DPC", "MiniportHandleInterrupt"),
                     (station, "DPC", "MiniportEnableInterrupt")]
    for process, thread, name in expected:
        check(seen(process, thread, name), "%s: no %s on %s's %s thread" % (label, name, process, thread))
    instants = {n for (p, t), ns in names.items() if p == station for n in ns}
    for name in ("NDIS_STATUS_MEDIA_CONNECT", "NDIS_STATUS_MEDIA_DISCONNECT", "NdisMEthIndicateReceive",
                 "NdisMSendComplete"):
        check(name in instants, "%s: no %s instant" % (label, name))
    air = {n for (p, t), ns in names.items() if p == "air" for n in ns}
    for name in ("Beacon", "Authentication", "Association Request", "Data", "Data (WEP)"):
        check(name in air, "%s: no %s frame on the air" % (label, name))
    check(any(t.startswith("station 0") for (p, tid), t in threads.items() if p == 1000),
          "%s: the station has no thread on the air" % label)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    mirelsim, work = sys.argv[1], sys.argv[2]
    check_timeline(run(mirelsim, os.path.join(work, "interrupts")), "interrupt-driven", False)
    check_timeline(run(mirelsim, os.path.join(work, "polled"), "--polled"), "polled", True)
    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print("check_timeline: both timelines are valid Trace Event JSON with every kind of event")


if __name__ == "__main__":
    main()
