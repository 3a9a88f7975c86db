#!/usr/bin/env python3
"""A stand-in for the simulator that a Simulation can start (binary=), for
the ends of a run the real one cannot be made to show on demand.

It listens on VARNEL_COMMAND_PORT and VARNEL_EVENT_PORT, answers the mote
count query and acknowledges every other command, then sends the start-up
event, the run-info event, three ADC events and, after them, what the
argument -fake=HOW says:

    end      the end-of-run event (time limit), then it exits with status 0
    close    nothing more: it closes the event connection and exits with 0
    kill     it kills itself with SIGKILL
    crash    it prints "SIM: fault in the event loop" on stderr and exits with 3
    old      as close, and it sends no run-info event either (a simulator
             from before the run-info and end-of-run events)
"""
import json
import os
import signal
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from varnel import protocol  # noqa: E402

FINAL_TIME = 12 * protocol.TICKS_PER_SECOND


def _read(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def _commands(server, motes):
    sock, _ = server.accept()
    while True:
        head = _read(sock, protocol.HEADER_LENGTH)
        if head is None:
            return
        header = protocol.decode_header(head)
        _read(sock, header.length)
        sock.sendall(b"\0")
        if header.type == protocol.MOTE_COUNT:
            mask = bytearray(126)
            for i in range(motes):
                mask[i // 8] |= 0x80 >> (i % 8)
            sock.sendall(protocol.encode_message(protocol.MOTE_COUNT_REPLY, protocol.NO_MOTE, 0,
                                                 struct.pack("<H", motes) + bytes(mask)))
            _read(sock, 1)


def _send(sock, msg_type, mote, time, payload):
    sock.sendall(protocol.encode_message(msg_type, mote, time, payload))
    return _read(sock, 1) is not None


def main():
    how = next((a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("-fake=")), "end")
    motes = int(sys.argv[-1])
    listeners = []
    for variable in ("VARNEL_COMMAND_PORT", "VARNEL_EVENT_PORT"):
        server = socket.socket()
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", int(os.environ[variable])))
        server.listen()
        listeners.append(server)
    threading.Thread(target=_commands, args=(listeners[0], motes), daemon=True).start()
    events, _ = listeners[1].accept()
    _send(events, protocol.START_EVENT, protocol.NO_MOTE, 0, struct.pack("<iBI", motes, 0, 0xFFFFFFFF))
    if how != "old":
        info = {"schema": 1, "simulator": "varnel", "version": "0.22.0", "build": "0123456789abcdef",
                "seed": 1, "command_line": sys.argv, "motes": motes, "radio": "simple", "topology": None,
                "topology_sha256": None, "sample_interval": None, "boot_window_s": 10, "time_limit_s": 12}
        _send(events, protocol.RUN_INFO_EVENT, protocol.NO_MOTE, 0, json.dumps(info).encode().ljust(2048, b"\0"))
    for second in (2, 4, 6):
        _send(events, protocol.ADC_EVENT, 1, second * protocol.TICKS_PER_SECOND, struct.pack("<BBH", 1, 0, 512))
    if how == "end":
        _send(events, protocol.END_EVENT, protocol.NO_MOTE, FINAL_TIME, struct.pack("<I", protocol.END_TIME_LIMIT))
    elif how == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    elif how == "crash":
        print("SIM: fault in the event loop", file=sys.stderr, flush=True)
        events.close()
        sys.exit(3)
    events.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
