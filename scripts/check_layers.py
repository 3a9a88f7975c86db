#!/usr/bin/env python3
"""No file of a lower layer includes a header of a higher one.

The simulator is built in layers, bottom first (CONTRIBUTING.md draws them).
LAYERS below is the one place that says which paths make up which layer;
a path is a folder (ending in "/") or a file stem (its .h and .cpp), and the
longest path that matches a file places it. Every "#include "..."" of a
file under one of these paths is read, and one that names a header of a
higher layer is reported, with both files, unless WIRING lists the pair.

The node images (the shipped one in apps/, the examples in
examples/images/) are the top: nothing below includes an image's header,
and an image reaches the node OS only through system/NodeImage.h.

WIRING: the node OS is wired as a whole. A hardware or radio component
signals its one user in the node OS by a direct call; these includes are
those calls, and each one is listed. None names an image. A new one must be
added here on purpose, with its reason in the commit.

Usage: scripts/check_layers.py [ROOT]   (exit status 1 when an include
breaks the order, with one line per include).
"""
import os
import re
import sys

LAYERS = [
    ("base", ["types/", "interfaces/", "system/kes", "system/AM", "system/sched"]),
    ("kernel", ["platform/pc/kernel/"]),
    ("frontend", ["platform/pc/frontend/"]),
    ("hardware", ["platform/pc/hardware/"]),
    ("radio", ["platform/pc/radio/"]),
    ("packet radio", ["platform/pc/radio/packet/"]),
    ("node OS", ["system/", "lib/", "sensorboards/"]),
    ("control", ["platform/pc/control/"]),
    ("start-up", ["platform/pc/"]),
    ("node image", ["apps/", "examples/images/"]),
]

WIRING = {
    # The clock's interrupt, the ADC's completion and the serial port's
    # completion reach the component above them.
    ("platform/pc/hardware/HPLClock.cpp", "system/TimerM.h"),
    ("platform/pc/hardware/HPLADCC.cpp", "system/ADCM.h"),
    ("platform/pc/hardware/uart_model.cpp", "system/UARTNoCRCPacketM.h"),
    # The radio packet layer codes its bytes with SecDedEncoding and draws
    # its backoff from the mote's own RandomLFSR, as do the channel monitor
    # and the packet model (its sendDone and receive reach active messages
    # through hooks the node OS sets, system/NodeImage.cpp).
    ("platform/pc/radio/KoruHighSpeedRadioM.cpp", "system/RandomLFSR.h"),
    ("platform/pc/radio/KoruHighSpeedRadioM.cpp", "system/SecDedEncoding.h"),
    ("platform/pc/radio/ChannelMonC.h", "system/RandomLFSR.h"),
    ("platform/pc/radio/ChannelMonC.cpp", "system/RandomLFSR.h"),
    ("platform/pc/radio/packet/lazy_channel_monitor.h", "system/RandomLFSR.h"),
    ("platform/pc/radio/packet/packet_radio.cpp", "system/RandomLFSR.h"),
    ("platform/pc/radio/packet/packet_radio.cpp", "system/SecDedEncoding.h"),
    ("platform/pc/radio/packet/packet_radio_internal.h", "system/RandomLFSR.h"),
    ("platform/pc/radio/packet/packet_radio_internal.h", "system/SecDedEncoding.h"),
    ("platform/pc/radio/packet/packet_survival.h", "system/SecDedEncoding.h"),
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    stem = os.path.splitext(path)[0]
    best = None
    for index, (_, prefixes) in enumerate(LAYERS):
        for p in prefixes:
            hit = path.startswith(p) if p.endswith("/") else stem == p
            if hit and (best is None or len(p) > best[0]):
                best = (len(p), index)
    return None if best is None else best[1]


def check(root):
    broken = []
    for top in ("types", "interfaces", "system", "lib", "sensorboards", "platform", "apps", "examples/images", "."):
        base = os.path.join(root, top)
        if not os.path.isdir(base):
            continue
        walk = os.walk(base) if top != "." else [(root, [], os.listdir(root))]
        for folder, _, files in walk:
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                mine = layer_of(path)
                if mine is None:
                    continue
                with open(os.path.join(root, path), encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        theirs = layer_of(m.group(1))
                        if theirs is not None and theirs > mine and (path, m.group(1)) not in WIRING:
                            broken.append(f"{path}:{number}: the {LAYERS[mine][0]} layer includes "
                                          f"{m.group(1)} of the higher {LAYERS[theirs][0]} layer")
    return broken


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    broken = check(root)
    for line in broken:
        print(line)
    if broken:
        print(f"{len(broken)} include(s) against the layer order (scripts/check_layers.py)")
        return 1
    print("layer order kept")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
