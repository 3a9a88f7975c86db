#!/usr/bin/env python3
"""Hostile-client soak of the simulator's two front-end ports.

Starts varnel on two free ports of 127.0.0.1 and, for --seconds, keeps four
event clients and four command clients busy on them, most of them
misbehaving on purpose, while it checks once a second that the simulator
copes:

  * simulated time keeps advancing (from every reply and event seen);
  * every well-formed command is acknowledged, and answered when it is a
    query, within --ack-deadline;
  * the simulator's open descriptors (/proc/PID/fd) and resident memory
    (VmRSS) stay flat, and the process stays alive.

Event clients (at most four connect at a time; they take turns):
  steady   decodes every event, checks the start-up event, that event times
           never go back and keep coming, and that interrupt markers sent by
           the steady command client come back; reconnects every 6-12 s
  slow     acknowledges each event only after a short sleep, for 2-4 s,
           then leaves for 0.5-2 s (every event waits for every client, so
           the whole simulation slows down while it is connected)
  closer   leaves in the middle: before the start-up event, half way
           through a message, with an event unacknowledged, by a reset, or
           after shutting down its sending side
  odd      acknowledges with random byte values, with two bytes at a time,
           reads one byte per call, or connects and leaves in quick turns
  fifth    every few seconds, with the four above all connected, a fifth
           connection that must be closed at once without a byte

Command clients:
  steady   well-formed commands in random order (mote count, set rate,
           set debug modes to 0, mote off and on, link loss, ADC value,
           variable resolve and read, interrupt marker, event mask, batches)
           and checks each acknowledgement and reply
  closer   truncated headers, payloads cut short, oversized lengths cut
           short, queries left unanswered, a begun batch dropped by closing
           (and that the next connection is served normally), resets
  odd      unknown types, commands for motes out of range (which must be
           acknowledged and never answered), oversized and short payloads,
           duplicate batch begins and ends without begin
  noise    random bytes, random headers, random bytes after a command
  fifth    as on the event port, while the four above hold their slots

With --stall-clients three more clients that a server without time limits
cannot survive: an event client that never acknowledges its start-up event,
a command client that sends a command one byte per --trickle-interval, and
one that never acknowledges a reply. The server is expected to close each of
them within --stall-limit seconds; the deadlines of the other checks are
widened by that much. In its other turns the event client falls silent after
its start-up event for a few seconds and then leaves: event acknowledgements
have no time limit (they pace the simulation), so the simulation waits for it
meanwhile and must go on afterwards.

On failure: one line on standard error and exit status 1. On success a short
summary and exit status 0. The simulator is always ended, also on Ctrl-C.

Relative paths (--binary, --topology) are taken from the repository root.
"""

import argparse
import collections
import contextlib
import ctypes
import os
import random
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]

# --- protocol ------------------------------------------------------------

HEADER = struct.Struct(">HHqH")  # type, mote, time, payload length
HEADER_LEN = HEADER.size
TICKS_PER_SECOND = 4_000_000
NO_MOTE = 65535
MAX_CLIENTS = 4

AM_DEBUGMSGEVENT = 1
AM_RADIOMSGSENTEVENT = 2
AM_UARTMSGSENTEVENT = 4
AM_ADCDATAREADYEVENT = 8
AM_VARNELINITEVENT = 16
AM_INTERRUPTEVENT = 32
AM_LEDEVENT = 64
# With the run-info (128, right after the start-up event) and end-of-run
# (256, mote 65535) events.
EVENT_SIZES = {1: 512, 2: 44, 4: 44, 8: 4, 16: 9, 32: 4, 64: 1, 128: 2048, 256: 4}

AM_TURNONMOTECOMMAND = 4096
AM_TURNOFFMOTECOMMAND = 4097
AM_RADIOMSGSENDCOMMAND = 4098
AM_UARTMSGSENDCOMMAND = 4099
AM_SETLINKPROBCOMMAND = 4100
AM_SETADCPORTVALUECOMMAND = 4101
AM_INTERRUPTCOMMAND = 4102
AM_SETRATECOMMAND = 4103
AM_SETDBGCOMMAND = 4104
AM_VARIABLERESOLVECOMMAND = 4105
AM_VARIABLERESOLVERESPONSE = 4106
AM_VARIABLEREQUESTCOMMAND = 4107
AM_VARIABLEREQUESTRESPONSE = 4108
AM_MOTECOUNTCOMMAND = 4109
AM_MOTECOUNTRESPONSE = 4110
AM_SETEVENTMASKCOMMAND = 4111
AM_BEGINBATCHCOMMAND = 4112
AM_ENDBATCHCOMMAND = 4113
COMMAND_TYPES = range(4096, 4114)
REPLY_SIZES = {4106: 8, 4108: 260, 4110: 128}
UNRESOLVED = 0xFFFFFFFF

# Types the simulator has no command for: it queues and acknowledges them
# like mote commands and drops them when they run.
UNKNOWN_TYPES = (0, 3, 5, 17, 100, 1000, 4095, 4114, 4200, 30000, 65535,
                 1, 2, 4, 8, 16, 32, 64, 4106, 4108, 4110)

# Rates the steady command client sets; both are far beyond what 100 motes
# can reach, so the run stays unpaced. The start-up event reports one of
# them (UINT32_MAX is how -l=inf reads back).
RATES = (4294967295, 4000000000)
# Name of a real per-mote variable, and one that does not exist.
VARIABLE = "QuorlM$timer_rate"
NO_VARIABLE = "QuorlM$no_such_variable"

# How far an event or reply may lie behind the latest time seen. A queued
# command is stamped with the simulation time the command thread read when
# its header arrived; the main loop may have gone on meanwhile, and running
# the command sets the clock back to the command's time.
SETBACK_SLACK = 2 * TICKS_PER_SECOND


def frame(mtype, mote, payload=b"", t=0, length=None):
    return HEADER.pack(mtype, mote, t, len(payload) if length is None else length) + payload


def name_payload(name, size=256):
    raw = name.encode() + b"\0"
    return raw + b"\0" * (size - len(raw))


def fmt_ticks(t):
    s = t / TICKS_PER_SECOND
    return f"{int(s // 3600)}:{int(s // 60 % 60):02d}:{s % 60:06.3f}"


# --- errors ----------------------------------------------------------------

class Stopped(Exception):
    """The soak is ending; clients unwind quietly."""


class Closed(Exception):
    """The peer closed or reset the connection."""


class Refused(Closed):
    """Closed before anything was served: the server's slots were all taken."""


class Late(Exception):
    """No answer before the deadline."""


class Fault(Exception):
    """The simulator did something it must not; the message says what."""


# --- shared state --------------------------------------------------------

class Soak:
    def __init__(self, args):
        self.args = args
        self.stop = threading.Event()
        self._lock = threading.Lock()
        self.failure = None
        self.counts = collections.Counter()
        self.latency = collections.defaultdict(float)  # client -> longest ack wait
        self.sim_time = -1
        self.advanced_at = time.monotonic()
        self.setback_max = 0
        self.interrupts = []  # (id, monotonic time of its acknowledgement)
        self.stall_notes = collections.defaultdict(list)  # stall client -> seconds until cut off, or None
        self.motes = args.motes
        self.radio_model = 1 if args.topology else 0
        self.command_port = 0
        self.event_port = 0
        stall = args.stall_clients
        extra = args.stall_limit if stall else 0
        self.ack_deadline = args.ack_deadline if args.ack_deadline else 5.0 + extra
        self.time_window = args.time_window if args.time_window else 5.0 + extra
        self.init_deadline = 5.0 + extra
        self.event_gap = self.time_window
        self.connect_deadline = 10.0 + extra
        self.refuse_limit = 10.0 + 2 * extra
        self.hold_deadline = 10.0 + extra
        self.fifth_deadline = 3.0
        # An interrupt marker is published as soon as the main thread gets to
        # it; only a silent event client holds the main thread up meanwhile.
        self.silent_pause = min(3.0, args.stall_limit / 2) if stall else 0.0
        self.interrupt_grace = 2.0 + self.silent_pause
        # The steady clients and the fifth-client probes never run while a
        # stalling client is connected on the same port.
        self.event_exclusive = threading.Lock()
        self.command_exclusive = threading.Lock()

    def fail(self, reason):
        with self._lock:
            if self.failure is None:
                self.failure = reason
        self.stop.set()

    def count(self, key, n=1):
        with self._lock:
            self.counts[key] += n

    def saw_time(self, t):
        with self._lock:
            if t > self.sim_time:
                self.sim_time = t
                self.advanced_at = time.monotonic()

    def set_back(self, ticks):
        """An event earlier than one before it on the same connection."""
        with self._lock:
            self.counts["event time set-backs"] += 1
            self.setback_max = max(self.setback_max, ticks)

    def latest_time(self):
        with self._lock:
            return self.sim_time

    def acked(self, who, waited):
        with self._lock:
            self.counts["acks " + who] += 1
            if waited > self.latency[who]:
                self.latency[who] = waited

    def sleep(self, seconds):
        if self.stop.wait(seconds):
            raise Stopped

    @contextlib.contextmanager
    def exclusive(self, lock):
        while not lock.acquire(timeout=0.2):
            if self.stop.is_set():
                raise Stopped
        try:
            yield
        finally:
            lock.release()


class Hold:
    """Asks a group of clients to stay connected until released, so that all
    four slots of a port are known to be taken by live clients."""

    def __init__(self, names):
        self.names = set(names)
        self.requested = threading.Event()
        self._ready = set()
        self._lock = threading.Lock()

    def mark(self, name):
        with self._lock:
            if self.requested.is_set():
                self._ready.add(name)

    def missing(self):
        with self._lock:
            return sorted(self.names - self._ready)

    def request(self):
        with self._lock:
            self._ready.clear()
        self.requested.set()

    def release(self):
        self.requested.clear()
        with self._lock:
            self._ready.clear()


# --- socket helpers --------------------------------------------------------

def connect(soak, port):
    deadline = time.monotonic() + soak.connect_deadline
    while True:
        if soak.stop.is_set():
            raise Stopped
        left = deadline - time.monotonic()
        if left <= 0:
            raise Late(f"connecting to port {port}")
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=min(left, 1.0))
        except socket.timeout:
            continue
        except ConnectionRefusedError:
            raise Fault(f"port {port} refuses connections: the simulator no longer listens")
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock


def recv_exact(soak, sock, n, deadline, what):
    buf = bytearray()
    while len(buf) < n:
        if soak.stop.is_set():
            raise Stopped
        left = deadline - time.monotonic()
        if left <= 0:
            raise Late(what)
        sock.settimeout(min(left, 0.25))
        try:
            chunk = sock.recv(n - len(buf))
        except socket.timeout:
            continue
        except OSError as e:
            raise Closed(f"{what}: {e.strerror or e}")
        if not chunk:
            raise Closed(what)
        buf += chunk
    return bytes(buf)


def send_all(soak, sock, data, deadline, what):
    left = deadline - time.monotonic()
    if left <= 0:
        raise Late(what)
    sock.settimeout(left)
    try:
        sock.sendall(data)
    except socket.timeout:
        raise Late(what)
    except OSError as e:
        raise Closed(f"{what}: {e.strerror or e}")


def readable(sock, wait):
    r, _, _ = select.select([sock], [], [], wait)
    return bool(r)


def drain(sock, seconds):
    """Reads and discards what arrives for a while; stops at end of stream."""
    end = time.monotonic() + seconds
    try:
        while True:
            left = end - time.monotonic()
            if left <= 0 or not readable(sock, left):
                return
            if not sock.recv(65536):
                return
    except OSError:
        return


def close_reset(sock):
    """Closes with a reset instead of an orderly end."""
    with contextlib.suppress(OSError):
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def wait_closed_by_peer(soak, sock, limit):
    """Reads (never writes) until the peer closes; seconds taken, or None."""
    start = time.monotonic()
    while time.monotonic() - start < limit:
        if soak.stop.is_set():
            raise Stopped
        try:
            if readable(sock, 0.2) and not sock.recv(65536):
                return time.monotonic() - start
        except OSError:
            return time.monotonic() - start
    return None


# --- event clients --------------------------------------------------------

class EventClient:
    def __init__(self, soak, name, hold):
        self.soak = soak
        self.name = name
        self.hold = hold
        self.rng = random.Random(f"{soak.args.seed}/event/{name}")
        self.sock = None
        self.doing = "starting"
        self.events_here = 0
        self.newest = -1

    # Connection --------------------------------------------------------

    def open(self, ack_init=True):
        """Connects and reads the start-up event, retrying while the server
        turns the connection away (its four slots can still be held by
        connections that closed but whose close it has not noticed yet)."""
        soak = self.soak
        turned_away_since = None
        while True:
            self.doing = "connecting to the event port"
            sock = connect(soak, soak.event_port)
            self.doing = "waiting for the start-up event"
            deadline = time.monotonic() + soak.init_deadline
            try:
                head = recv_exact(soak, sock, HEADER_LEN, deadline, "start-up event")
            except Closed:
                sock.close()
                soak.count("event connections turned away")
                now = time.monotonic()
                turned_away_since = turned_away_since or now
                if now - turned_away_since > soak.refuse_limit:
                    raise Fault(f"{self.name} event client: every connection closed without a start-up event "
                                f"for {soak.refuse_limit:.0f} s")
                soak.sleep(self.rng.uniform(0.05, 0.3))
                continue
            mtype, mote, t, length = HEADER.unpack(head)
            if (mtype, mote, length) != (AM_VARNELINITEVENT, 0, 9):
                raise Fault(f"{self.name} event client: first message is type {mtype} mote {mote} length {length}, "
                            f"not the start-up event (16, 0, 9)")
            payload = recv_exact(soak, sock, 9, deadline, "start-up event payload")
            num, model, rate = struct.unpack("<iBI", payload)
            if num != soak.motes or model != soak.radio_model or rate not in RATES:
                raise Fault(f"{self.name} event client: start-up event says {num} motes, radio model {model}, "
                            f"rate {rate}; expected {soak.motes}, {soak.radio_model}, one of {RATES}")
            latest = soak.latest_time()
            if t < latest - SETBACK_SLACK:
                raise Fault(f"{self.name} event client: start-up event at {fmt_ticks(t)}, "
                            f"behind {fmt_ticks(latest)} already seen")
            soak.saw_time(t)
            soak.count("start-up events")
            self.sock = sock
            self.events_here = 0
            self.newest = t
            if ack_init:
                self.send_ack()
            return

    def close(self, reset=False):
        if self.sock is not None:
            if reset:
                close_reset(self.sock)
            else:
                self.sock.close()
            self.sock = None

    def send_ack(self, data=b"\x06"):
        self.doing = "acknowledging an event"
        send_all(self.soak, self.sock, data, time.monotonic() + self.soak.event_gap, "acknowledgement")

    # Events ------------------------------------------------------------

    def next_event(self, bytewise=False):
        """Reads and checks one event; returns (type, mote, time, payload)."""
        soak = self.soak
        self.doing = "waiting for an event"
        deadline = time.monotonic() + soak.event_gap
        if bytewise:
            head = b"".join(recv_exact(soak, self.sock, 1, deadline, "an event") for _ in range(HEADER_LEN))
        else:
            head = recv_exact(soak, self.sock, HEADER_LEN, deadline, "an event")
        mtype, mote, t, length = HEADER.unpack(head)
        size = EVENT_SIZES.get(mtype)
        if size is None or mtype == AM_VARNELINITEVENT:
            raise Fault(f"{self.name} event client: event of type {mtype} (mote {mote}, length {length})")
        if length != size:
            raise Fault(f"{self.name} event client: event type {mtype} with payload length {length}, not {size}")
        if mtype in (AM_INTERRUPTEVENT, 256):
            if mote != NO_MOTE:
                raise Fault(f"{self.name} event client: event type {mtype} for mote {mote}, not 65535")
        elif mote >= soak.motes:
            raise Fault(f"{self.name} event client: event type {mtype} for mote {mote} of {soak.motes}")
        if bytewise:
            payload = b"".join(recv_exact(soak, self.sock, 1, deadline, "an event payload") for _ in range(length))
        else:
            payload = recv_exact(soak, self.sock, length, deadline, "an event payload")
        if mtype == AM_LEDEVENT and payload[0] & 0xF8:
            raise Fault(f"{self.name} event client: LED event with unused bits set ({payload[0]:#04x})")
        if t < self.newest - SETBACK_SLACK:
            raise Fault(f"{self.name} event client: event time went back from {fmt_ticks(self.newest)} "
                        f"to {fmt_ticks(t)} (type {mtype}, mote {mote})")
        if t < self.newest:
            soak.set_back(self.newest - t)
        self.newest = max(self.newest, t)
        soak.saw_time(t)
        soak.count("events seen")
        self.events_here += 1
        return mtype, mote, t, payload

    def step(self, ack=b"\x06", delay=0.0, bytewise=False):
        ev = self.next_event(bytewise)
        if delay:
            self.soak.sleep(delay)
        self.send_ack(ack)
        return ev

    def holding(self):
        """True while a fifth-client probe wants this client to stay; marks it
        ready once an event has shown that the server has it in its table."""
        if not self.hold.requested.is_set():
            return False
        if self.sock is not None and self.events_here > 0:
            self.hold.mark(self.name)
        return True

    def hold_cycle(self):
        """Connected and well-behaved for as long as a probe asks."""
        if self.sock is None:
            self.open()
        while True:
            self.step()
            if not self.holding():
                break
        self.close()

    def polite_for(self, seconds, **step):
        """Steps for `seconds`, and on for as long as a probe asks."""
        since = time.monotonic()
        while True:
            ev = self.step(**step)
            self.on_event(ev)
            if not self.holding() and time.monotonic() - since >= seconds:
                return

    def on_event(self, ev):
        pass


class SteadyEventClient(EventClient):
    def __init__(self, soak, hold):
        super().__init__(soak, "steady", hold)
        self.seen_interrupts = set()

    def run(self):
        while True:
            self.open()
            since = time.monotonic()
            self.polite_for(self.rng.uniform(6, 12) + self.soak.interrupt_grace)
            self.close()
            self.check_interrupts(since, time.monotonic())
            self.soak.sleep(self.rng.uniform(0.05, 0.3))

    def on_event(self, ev):
        mtype, _, _, payload = ev
        if mtype == AM_INTERRUPTEVENT:
            self.seen_interrupts.add(struct.unpack("<I", payload)[0])
            self.soak.count("interrupts echoed")

    def check_interrupts(self, since, until):
        """Every interrupt marker acknowledged well inside a connection must
        have come back on it."""
        soak = self.soak
        with soak._lock:
            due = [(i, t) for i, t in soak.interrupts if since + 0.5 <= t <= until - soak.interrupt_grace]
        for ident, _ in due:
            if ident not in self.seen_interrupts:
                raise Fault(f"interrupt command {ident} was acknowledged but its event never reached the steady "
                            f"event client, connected from before the command to {soak.interrupt_grace:.0f} s after")
        soak.count("interrupts checked", len(due))
        self.seen_interrupts.clear()


class SlowEventClient(EventClient):
    def __init__(self, soak, hold):
        super().__init__(soak, "slow", hold)

    def run(self):
        slow = self.soak.args.slow_ack
        while True:
            self.open()
            self.polite_for(self.rng.uniform(2, 4), delay=self.rng.uniform(0.5, 1.0) * slow)
            self.close()
            self.soak.count("slow client turns")
            self.soak.sleep(self.rng.uniform(0.5, 2.0))


class CloserEventClient(EventClient):
    def __init__(self, soak, hold):
        super().__init__(soak, "closer", hold)

    def run(self):
        variants = [self.at_once, self.half_start_up, self.start_up_unacknowledged, self.mid_message,
                    self.event_unacknowledged, self.reset, self.half_close]
        while True:
            if self.hold.requested.is_set():
                self.hold_cycle()
                continue
            variant = self.rng.choice(variants)
            self.doing = variant.__name__.replace("_", " ")
            variant()
            self.close()
            self.soak.count("event closers")
            self.soak.sleep(self.rng.uniform(0.05, 0.5))

    def some_events(self):
        for _ in range(self.rng.randint(0, 120)):
            self.step()

    def at_once(self):
        sock = connect(self.soak, self.soak.event_port)
        if self.rng.random() < 0.5:
            time.sleep(self.rng.uniform(0, 0.05))
        sock.close()

    def half_start_up(self):
        sock = connect(self.soak, self.soak.event_port)
        with contextlib.suppress(Closed, Late):
            recv_exact(self.soak, sock, self.rng.randint(1, 22), time.monotonic() + self.soak.init_deadline, "")
        sock.close()

    def start_up_unacknowledged(self):
        self.open(ack_init=False)

    def mid_message(self):
        self.open()
        self.some_events()
        deadline = time.monotonic() + self.soak.event_gap
        recv_exact(self.soak, self.sock, self.rng.randint(1, HEADER_LEN + 3), deadline, "part of an event")

    def event_unacknowledged(self):
        self.open()
        self.some_events()
        self.next_event()

    def reset(self):
        self.open()
        self.some_events()
        self.next_event()
        self.close(reset=True)

    def half_close(self):
        # Without a sending side the client can no longer acknowledge; the
        # server sees the end of stream where the acknowledgement should be.
        self.open()
        self.some_events()
        self.sock.shutdown(socket.SHUT_WR)
        drain(self.sock, self.rng.uniform(0.05, 0.3))


class OddEventClient(EventClient):
    def __init__(self, soak, hold):
        super().__init__(soak, "odd", hold)

    def run(self):
        variants = [self.random_acks, self.double_acks, self.bytewise, self.churn]
        while True:
            if self.hold.requested.is_set():
                self.hold_cycle()
                continue
            variant = self.rng.choice(variants)
            self.doing = variant.__name__.replace("_", " ")
            variant()
            if self.sock is not None and self.hold.requested.is_set():
                self.hold_cycle()
            self.close()
            self.soak.count("odd event turns")
            self.soak.sleep(self.rng.uniform(0.05, 0.5))

    def random_acks(self):
        self.open()
        since, length = time.monotonic(), self.rng.uniform(1, 3)
        while time.monotonic() - since < length:
            self.step(ack=bytes([self.rng.randrange(256)]))

    def double_acks(self):
        # Acknowledgements ahead of their events: the server takes the
        # spare bytes as the acknowledgements of the next events.
        self.open()
        for _ in range(self.rng.randint(1, 100)):
            self.step(ack=bytes([self.rng.randrange(256), self.rng.randrange(256)]))
        since, length = time.monotonic(), self.rng.uniform(0.2, 1.0)
        while time.monotonic() - since < length:
            self.step()

    def bytewise(self):
        self.open()
        since, length = time.monotonic(), self.rng.uniform(0.5, 2)
        while time.monotonic() - since < length:
            self.step(bytewise=True)

    def churn(self):
        for _ in range(self.rng.randint(2, 6)):
            self.open()
            for _ in range(self.rng.randint(1, 3)):
                self.step()
            if self.hold.requested.is_set():
                return
            self.close()


def event_fifth_probe(soak, hold):
    with soak.exclusive(soak.event_exclusive):
        hold.request()
        try:
            deadline = time.monotonic() + soak.hold_deadline
            while hold.missing():
                if time.monotonic() > deadline:
                    raise Fault(f"event clients {', '.join(hold.missing())} could not connect within "
                                f"{soak.hold_deadline:.0f} s while only four clients were trying")
                soak.sleep(0.05)
            fifth = connect(soak, soak.event_port)
            try:
                data = fifth_answer(soak, fifth)
            finally:
                fifth.close()
            if data is None:
                raise Fault(f"a fifth event client was still open after {soak.fifth_deadline:.0f} s")
            if data:
                raise Fault(f"a fifth event client received {len(data)} bytes instead of being closed")
            soak.count("fifth event clients closed")
        finally:
            hold.release()


def fifth_answer(soak, sock):
    """What a connection that should be closed at once receives: b"" when it
    was closed, the bytes when it was served, None when neither happened."""
    deadline = time.monotonic() + soak.fifth_deadline
    while time.monotonic() < deadline:
        if soak.stop.is_set():
            raise Stopped
        try:
            if readable(sock, 0.1):
                return sock.recv(64)
        except OSError:
            return b""
    return None


# --- command clients ------------------------------------------------------

class CommandClient:
    def __init__(self, soak, name, hold):
        self.soak = soak
        self.name = name
        self.hold = hold
        self.rng = random.Random(f"{soak.args.seed}/command/{name}")
        self.sock = None
        self.doing = "starting"
        self.acked_here = 0

    def open(self):
        self.doing = "connecting to the command port"
        self.sock = connect(self.soak, self.soak.command_port)
        self.acked_here = 0

    def close(self, reset=False):
        if self.sock is not None:
            if reset:
                close_reset(self.sock)
            else:
                self.sock.close()
            self.sock = None

    def send(self, data, what):
        self.doing = f"sending {what}"
        try:
            send_all(self.soak, self.sock, data, time.monotonic() + self.soak.ack_deadline, what)
        except Closed as e:
            if self.acked_here == 0:
                raise Refused(str(e))
            raise

    def exchange(self, mtype, mote, payload=b"", *, t=0, length=None, reply=None, what=None):
        """Sends one command and waits for its acknowledgement and, for a
        query, its reply, which it acknowledges. Returns (time, payload) of
        the reply, or None."""
        soak = self.soak
        what = what or f"command type {mtype} for mote {mote}"
        start = time.monotonic()
        deadline = start + soak.ack_deadline
        self.send(frame(mtype, mote, payload, t, length), what)
        self.doing = f"waiting for the acknowledgement of {what}"
        try:
            recv_exact(soak, self.sock, 1, deadline, self.doing)
        except Closed as e:
            if self.acked_here == 0:
                raise Refused(str(e))
            raise
        soak.acked(self.name, time.monotonic() - start)
        self.acked_here += 1
        if reply is None:
            return None
        self.doing = f"waiting for the reply to {what}"
        head = recv_exact(soak, self.sock, HEADER_LEN, deadline, self.doing)
        rtype, rmote, rtime, rlen = HEADER.unpack(head)
        if (rtype, rmote, rlen) != (reply, NO_MOTE, REPLY_SIZES[reply]):
            raise Fault(f"{self.name} command client: reply to {what} is type {rtype} mote {rmote} length {rlen}, "
                        f"expected {reply} 65535 {REPLY_SIZES[reply]}")
        body = recv_exact(soak, self.sock, rlen, deadline, self.doing)
        soak.saw_time(rtime)
        self.doing = f"acknowledging the reply to {what}"
        send_all(soak, self.sock, b"\x06", deadline, self.doing)
        soak.count("replies")
        return rtime, body

    def expect_quiet(self, what, wait=0.05):
        """Nothing may arrive now (no acknowledgement in a batch, no reply
        for a discarded command)."""
        if readable(self.sock, wait):
            data = self.sock.recv(64)
            if data:
                raise Fault(f"{self.name} command client: {len(data)} unexpected bytes after {what}")

    def connect_served(self):
        """Opens a connection and proves it has a slot with one command,
        retrying while the server turns it away."""
        turned_away_since = None
        while True:
            self.open()
            try:
                self.exchange(AM_SETDBGCOMMAND, 0, struct.pack("<Q", 0), what="set debug modes 0")
                return
            except Refused:
                self.close()
                self.soak.count("command connections turned away")
                now = time.monotonic()
                turned_away_since = turned_away_since or now
                if now - turned_away_since > self.soak.refuse_limit:
                    raise Fault(f"{self.name} command client: every connection closed unserved "
                                f"for {self.soak.refuse_limit:.0f} s")
                self.soak.sleep(self.rng.uniform(0.05, 0.3))

    def holding(self):
        if not self.hold.requested.is_set():
            return False
        if self.sock is not None and self.acked_here > 0:
            self.hold.mark(self.name)
        return True

    def hold_cycle(self):
        if self.sock is None:
            self.connect_served()
        while self.holding():
            self.soak.sleep(0.05)
        self.close()

    def mote(self):
        return self.rng.randrange(self.soak.motes)

    def other_mote(self):
        return self.rng.randrange(1, self.soak.motes) if self.soak.motes > 1 else 0


class SteadyCommandClient(CommandClient):
    def __init__(self, soak, hold):
        super().__init__(soak, "steady", hold)
        self.next_interrupt = self.rng.randrange(1 << 20) << 12

    def run(self):
        ops = [self.mote_count, self.rate, self.dbg, self.mask, self.off_on, self.link, self.adc,
               self.variable, self.unknown_variable, self.interrupt, self.batch]
        while True:
            self.connect_served()
            self.mote_count()
            for _ in range(self.rng.randint(200, 600)):
                self.rng.choice(ops)()
                self.holding()
                self.soak.sleep(self.rng.uniform(0, 0.01))
            while self.holding():
                self.mote_count()
                self.soak.sleep(0.02)
            self.close()

    def mote_count(self):
        _, body = self.exchange(AM_MOTECOUNTCOMMAND, self.mote(), b"\0", reply=AM_MOTECOUNTRESPONSE,
                                what="mote count query")
        total = struct.unpack_from("<H", body)[0]
        if total != self.soak.motes or body[2:127] != b"\xff" * 125:
            raise Fault(f"mote count reply says {total} motes (expected {self.soak.motes}) "
                        f"or has a bitmask that is not all ones")

    def rate(self):
        rate = self.rng.choice(RATES)
        self.exchange(AM_SETRATECOMMAND, self.mote(), struct.pack("<I", rate), what=f"set rate {rate}")

    def dbg(self):
        self.exchange(AM_SETDBGCOMMAND, self.mote(), struct.pack("<Q", 0), what="set debug modes 0")

    def mask(self):
        self.exchange(AM_SETEVENTMASKCOMMAND, self.mote(), struct.pack("<H", 65535), what="event mask 65535")

    def off_on(self):
        m = self.other_mote()
        self.exchange(AM_TURNOFFMOTECOMMAND, m, what=f"turn off mote {m}")
        # Back on half a simulated second later: a command stamped in the future.
        t = max(self.soak.latest_time(), 0) + TICKS_PER_SECOND // 2
        self.exchange(AM_TURNONMOTECOMMAND, m, t=t, what=f"turn on mote {m} at {fmt_ticks(t)}")

    def link(self):
        a, b = self.mote(), self.mote()
        p = self.rng.randrange(0, 3000)
        self.exchange(AM_SETLINKPROBCOMMAND, a, struct.pack("<HHI", b, 0, p),
                      what=f"link loss {p / 10000} from {a} to {b}")

    def adc(self):
        m = self.mote()
        value = self.rng.choice((self.rng.randrange(1024), 65535))
        self.exchange(AM_SETADCPORTVALUECOMMAND, m, struct.pack("<BBH", 1, 0, value),
                      what=f"ADC port 1 of mote {m} to {value}")

    def variable(self):
        m = self.mote()
        _, body = self.exchange(AM_VARIABLERESOLVECOMMAND, m, name_payload(VARIABLE),
                                reply=AM_VARIABLERESOLVERESPONSE, what=f"resolve {VARIABLE} for mote {m}")
        addr, size = struct.unpack("<II", body)
        if size == UNRESOLVED or not 1 <= size <= 256:
            raise Fault(f"{VARIABLE} of mote {m} resolved to address {addr:#x}, size {size}")
        _, body = self.exchange(AM_VARIABLEREQUESTCOMMAND, m, struct.pack("<IB3x", addr, size & 0xFF),
                                reply=AM_VARIABLEREQUESTRESPONSE, what=f"read {size} bytes at {addr:#x}")
        got = struct.unpack_from("<I", body)[0]
        if got != size:
            raise Fault(f"read of {VARIABLE} of mote {m} ({size} bytes at {addr:#x}) returned {got} bytes")

    def unknown_variable(self):
        m = self.mote()
        _, body = self.exchange(AM_VARIABLERESOLVECOMMAND, m, name_payload(NO_VARIABLE),
                                reply=AM_VARIABLERESOLVERESPONSE, what=f"resolve {NO_VARIABLE}")
        if struct.unpack("<II", body) != (0, UNRESOLVED):
            raise Fault(f"{NO_VARIABLE} resolved to {struct.unpack('<II', body)}, not (0, {UNRESOLVED})")

    def interrupt(self):
        ident = self.next_interrupt
        self.next_interrupt += 1
        self.exchange(AM_INTERRUPTCOMMAND, 0, struct.pack("<I", ident), what=f"interrupt {ident}")
        with self.soak._lock:
            self.soak.interrupts.append((ident, time.monotonic()))

    def batch(self):
        """Commands between begin and end batch get no acknowledgement and
        no reply; the end gets exactly one acknowledgement."""
        soak = self.soak
        parts = [frame(AM_BEGINBATCHCOMMAND, self.mote())]
        for _ in range(self.rng.randint(1, 5)):
            kind = self.rng.randrange(3)
            if kind == 0:
                parts.append(frame(AM_SETADCPORTVALUECOMMAND, self.mote(),
                                   struct.pack("<BBH", 1, 0, self.rng.randrange(1024))))
            elif kind == 1:
                parts.append(frame(AM_SETDBGCOMMAND, self.mote(), struct.pack("<Q", 0)))
            else:
                parts.append(frame(AM_MOTECOUNTCOMMAND, self.mote(), b"\0"))
        start = time.monotonic()
        if self.rng.random() < 0.5:
            self.send(b"".join(parts), "a batch")
        else:
            for p in parts:
                self.send(p, "a batch")
        self.expect_quiet("commands inside a batch", 0.02)
        self.send(frame(AM_ENDBATCHCOMMAND, self.mote()), "end batch")
        self.doing = "waiting for the acknowledgement of end batch"
        recv_exact(soak, self.sock, 1, start + soak.ack_deadline, self.doing)
        soak.acked(self.name, time.monotonic() - start)
        self.acked_here += 1
        soak.count("batches")
        self.expect_quiet("the end-batch acknowledgement")


class OddCommandClient(CommandClient):
    """Well-formed frames the server must still acknowledge: unknown types,
    motes out of range, payloads longer or shorter than their records,
    batches begun twice or ended without a begin."""

    def __init__(self, soak, hold):
        super().__init__(soak, "odd", hold)

    def run(self):
        ops = [self.unknown_type, self.out_of_range, self.oversized, self.short, self.odd_batch]
        while True:
            self.connect_served()
            for _ in range(self.rng.randint(100, 300)):
                if self.holding():
                    self.hold_cycle()
                    break
                op = self.rng.choice(ops)
                op()
                self.soak.count("odd commands")
                self.soak.sleep(self.rng.uniform(0, 0.01))
            self.close()

    def unknown_type(self):
        mtype = self.rng.choice(UNKNOWN_TYPES)
        payload = self.rng.randbytes(self.rng.choice((0, 1, 4, 44, 100, 256, 300, 600)))
        t = self.rng.choice((0, 1, -1, -(1 << 63)))
        self.exchange(mtype, self.mote(), payload, t=t, what=f"unknown type {mtype}")
        self.expect_quiet(f"unknown type {mtype}")

    def out_of_range(self):
        # Each would be felt if applied: rate 1 nearly stops the simulation,
        # mask 0 silences every event, a begun batch silences this client.
        m = self.rng.choice((self.soak.motes, self.soak.motes + 1, 999, 1000, 4096, 65534, 65535))
        mtype, payload = self.rng.choice((
            (AM_MOTECOUNTCOMMAND, b"\0"),
            (AM_VARIABLERESOLVECOMMAND, name_payload(VARIABLE)),
            (AM_VARIABLEREQUESTCOMMAND, struct.pack("<IB3x", 0, 4)),
            (AM_SETRATECOMMAND, struct.pack("<I", 1)),
            (AM_SETEVENTMASKCOMMAND, struct.pack("<H", 0)),
            (AM_BEGINBATCHCOMMAND, b""),
            (AM_TURNOFFMOTECOMMAND, b""),
            (AM_INTERRUPTCOMMAND, struct.pack("<I", 7)),
            (AM_SETLINKPROBCOMMAND, struct.pack("<HHI", 0, 0, 10000)),
        ))
        self.exchange(mtype, m, payload, what=f"command type {mtype} for mote {m} (out of range)")
        self.expect_quiet(f"a command for mote {m} out of range")

    def oversized(self):
        kind = self.rng.randrange(5)
        m = self.mote()
        if kind == 0:
            n = self.rng.randrange(9, 65536)
            self.exchange(AM_SETDBGCOMMAND, m, bytes(n), what=f"set debug modes with {n} payload bytes")
        elif kind == 1:
            n = self.rng.choice((2, 129, 1000, 65535))
            _, body = self.exchange(AM_MOTECOUNTCOMMAND, m, bytes(n), reply=AM_MOTECOUNTRESPONSE,
                                    what=f"mote count with {n} payload bytes")
            if struct.unpack_from("<H", body)[0] != self.soak.motes:
                raise Fault("mote count reply to an oversized query has the wrong count")
        elif kind == 2:
            n = self.rng.randrange(257, 8000)
            _, body = self.exchange(AM_VARIABLERESOLVECOMMAND, m, name_payload(VARIABLE, n),
                                    reply=AM_VARIABLERESOLVERESPONSE, what=f"resolve with {n} payload bytes")
            if struct.unpack("<II", body)[1] == UNRESOLVED:
                raise Fault(f"{VARIABLE} did not resolve when sent with {n} payload bytes")
        elif kind == 3:
            n = self.rng.randrange(256, 1000)
            _, body = self.exchange(AM_VARIABLERESOLVECOMMAND, m, b"A" * n, reply=AM_VARIABLERESOLVERESPONSE,
                                    what=f"resolve of a name without end ({n} bytes)")
            if struct.unpack("<II", body) != (0, UNRESOLVED):
                raise Fault(f"a variable name without a terminating NUL resolved to {struct.unpack('<II', body)}")
        else:
            n = self.rng.randrange(3, 5000)
            self.exchange(AM_SETEVENTMASKCOMMAND, m, b"\xff" * n, what=f"event mask with {n} payload bytes")
        self.expect_quiet("an oversized command")

    def short(self):
        # Payloads cut short; whether they are ignored or zero-filled, none
        # of these can harm the run.
        m = self.mote()
        kind = self.rng.randrange(6)
        if kind == 0:
            self.exchange(AM_SETDBGCOMMAND, m, bytes(self.rng.randrange(8)), what="short set debug modes")
        elif kind == 1:
            self.exchange(AM_SETADCPORTVALUECOMMAND, m, b"\x01"[: self.rng.randrange(2)], what="short ADC value")
        elif kind == 2:
            self.exchange(AM_SETRATECOMMAND, m, b"\xff\xff\xff", what="short set rate")
        elif kind == 3:
            self.exchange(AM_INTERRUPTCOMMAND, m, bytes(self.rng.randrange(4)), what="short interrupt")
        elif kind == 4:
            self.exchange(AM_VARIABLEREQUESTCOMMAND, m, bytes(self.rng.randrange(8)),
                          reply=AM_VARIABLEREQUESTRESPONSE, what="short variable request")
        else:
            self.exchange(AM_MOTECOUNTCOMMAND, m, b"", reply=AM_MOTECOUNTRESPONSE, what="mote count without payload")
        self.expect_quiet("a short command")

    def odd_batch(self):
        soak = self.soak
        start = time.monotonic()
        kind = self.rng.randrange(3)
        if kind == 0:
            self.exchange(AM_ENDBATCHCOMMAND, self.mote(), what="end batch without begin")
        else:
            parts = [frame(AM_BEGINBATCHCOMMAND, self.mote())]
            if kind == 1:
                parts.append(frame(AM_BEGINBATCHCOMMAND, self.mote()))
            parts.append(frame(AM_VARIABLERESOLVECOMMAND, self.mote(), name_payload(VARIABLE)))
            parts.append(frame(AM_SETDBGCOMMAND, self.mote(), struct.pack("<Q", 0)))
            self.send(b"".join(parts), "a batch")
            self.expect_quiet("commands inside a batch", 0.02)
            self.send(frame(AM_ENDBATCHCOMMAND, self.mote()), "end batch")
            self.doing = "waiting for the acknowledgement of end batch"
            recv_exact(soak, self.sock, 1, start + soak.ack_deadline, self.doing)
            soak.acked(self.name, time.monotonic() - start)
        self.expect_quiet("the end-batch acknowledgement")


class CloserCommandClient(CommandClient):
    """Leaves in the middle of things, each time on a new connection."""

    def __init__(self, soak, hold):
        super().__init__(soak, "closer", hold)

    def run(self):
        variants = [self.truncated_header, self.header_only, self.partial_payload, self.oversized_cut,
                    self.query_unread, self.reply_unacknowledged, self.dropped_batch, self.reset_mid_message]
        while True:
            if self.hold.requested.is_set():
                self.hold_cycle()
                continue
            variant = self.rng.choice(variants)
            self.open()
            try:
                variant()
            except Refused:
                self.soak.count("command connections turned away")
            except Closed:
                pass  # a closer may find its connection already gone
            self.close()
            self.soak.count("command closers")
            self.soak.sleep(self.rng.uniform(0.01, 0.2))

    def raw(self, data):
        try:
            self.sock.settimeout(self.soak.ack_deadline)
            self.sock.sendall(data)
        except socket.timeout:
            raise Late("the command port stopped reading")
        except OSError:
            raise Closed("")

    def pause(self):
        if self.rng.random() < 0.3:
            self.soak.sleep(self.rng.uniform(0, 0.1))

    def truncated_header(self):
        self.raw(frame(AM_SETDBGCOMMAND, self.mote(), struct.pack("<Q", 0))[: self.rng.randint(1, HEADER_LEN - 1)])
        self.pause()

    def header_only(self):
        self.raw(frame(AM_VARIABLERESOLVECOMMAND, self.mote(), name_payload(VARIABLE))[:HEADER_LEN])
        self.pause()

    def partial_payload(self):
        data = frame(AM_VARIABLERESOLVECOMMAND, self.mote(), name_payload(VARIABLE))
        self.raw(data[: HEADER_LEN + self.rng.randint(1, 255)])
        self.pause()

    def oversized_cut(self):
        mtype = self.rng.choice((AM_SETDBGCOMMAND, AM_MOTECOUNTCOMMAND, 30000))
        self.raw(frame(mtype, self.mote(), bytes(self.rng.randint(1, 30000)), length=65535))
        self.pause()

    def query_unread(self):
        self.raw(frame(AM_MOTECOUNTCOMMAND, self.mote(), b"\0"))

    def reply_unacknowledged(self):
        self.raw(frame(AM_MOTECOUNTCOMMAND, self.mote(), b"\0"))
        deadline = time.monotonic() + self.soak.ack_deadline
        recv_exact(self.soak, self.sock, self.rng.randint(1, 1 + HEADER_LEN + 128), deadline, "a reply")

    def dropped_batch(self):
        parts = [frame(AM_BEGINBATCHCOMMAND, self.mote())]
        for _ in range(self.rng.randint(0, 3)):
            parts.append(frame(self.rng.choice((AM_SETDBGCOMMAND, AM_SETADCPORTVALUECOMMAND)), self.mote(),
                               struct.pack("<Q", 0) if self.rng.random() < 0.5 else struct.pack("<BBH", 1, 0, 65535)))
        if self.rng.random() < 0.5:
            parts.append(frame(AM_MOTECOUNTCOMMAND, self.mote(), b"\0"))
        self.raw(b"".join(parts))
        self.pause()
        self.close()
        # The next connection (likely in the same slot) starts outside any batch.
        self.soak.count("batches dropped")
        self.connect_served()

    def reset_mid_message(self):
        data = frame(AM_SETLINKPROBCOMMAND, self.mote(), struct.pack("<HHI", self.mote(), 0, 0))
        self.raw(data[: self.rng.randint(1, len(data) - 1)])
        self.close(reset=True)


class NoiseCommandClient(CommandClient):
    """Random bytes, random headers; never a command type the simulator acts
    on, so that chance cannot slow the run down or silence it."""

    def __init__(self, soak, hold):
        super().__init__(soak, "noise", hold)

    def run(self):
        variants = [self.noise, self.noisy_headers, self.noise_after_command]
        while True:
            if self.hold.requested.is_set():
                self.hold_cycle()
                continue
            variant = self.rng.choice(variants)
            self.open()
            try:
                variant()
            except Refused:
                self.soak.count("command connections turned away")
            except Closed:
                pass
            self.close()
            self.soak.count("noise connections")
            self.soak.sleep(self.rng.uniform(0.01, 0.2))

    def raw(self, data):
        try:
            self.sock.settimeout(self.soak.ack_deadline)
            self.sock.sendall(data)
        except socket.timeout:
            raise Late("the command port stopped reading")
        except OSError:
            raise Closed("")
        drain(self.sock, 0.02)

    def random_header(self):
        mtype = self.rng.randrange(65536)
        while mtype in COMMAND_TYPES:
            mtype = self.rng.randrange(65536)
        n = self.rng.randrange(65)
        return frame(mtype, self.rng.randrange(65536), self.rng.randbytes(n),
                     t=self.rng.choice((0, -self.rng.randrange(1, 1 << 63))))

    def noise(self):
        data = bytearray(self.rng.randbytes(self.rng.randint(1, 4096)))
        # The first header decides how much the server waits for; keep its
        # type out of the real commands as well.
        if len(data) >= 2 and struct.unpack_from(">H", data)[0] in COMMAND_TYPES:
            data[0] ^= 0x80
        self.raw(bytes(data))

    def noisy_headers(self):
        self.raw(b"".join(self.random_header() for _ in range(self.rng.randint(1, 20)))
                 + self.rng.randbytes(self.rng.randrange(20)))

    def noise_after_command(self):
        self.exchange(AM_SETDBGCOMMAND, self.mote(), struct.pack("<Q", 0), what="set debug modes 0")
        self.raw(self.rng.randbytes(self.rng.randint(1, 512)))


def command_fifth_probe(soak, hold):
    with soak.exclusive(soak.command_exclusive):
        hold.request()
        try:
            deadline = time.monotonic() + soak.hold_deadline
            while hold.missing():
                if time.monotonic() > deadline:
                    raise Fault(f"command clients {', '.join(hold.missing())} could not get a slot within "
                                f"{soak.hold_deadline:.0f} s while only four clients were trying")
                soak.sleep(0.05)
            fifth = connect(soak, soak.command_port)
            try:
                with contextlib.suppress(OSError):
                    fifth.sendall(frame(AM_SETDBGCOMMAND, 0, struct.pack("<Q", 0)))
                data = fifth_answer(soak, fifth)
            finally:
                fifth.close()
            if data is None:
                raise Fault(f"a fifth command client was still open after {soak.fifth_deadline:.0f} s")
            if data:
                raise Fault("a fifth command client was served (its command was acknowledged)")
            soak.count("fifth command clients closed")
        finally:
            hold.release()


# --- stalling clients (--stall-clients) -----------------------------------

def silent_event_client(soak):
    """Alternately never acknowledges its start-up event (the server is
    expected to drop it) and falls silent after it for a few seconds before
    leaving (the simulation waits for it meanwhile, and must go on after)."""
    rng = random.Random(f"{soak.args.seed}/stall/event")
    limit = 3 * soak.args.stall_limit
    pause = soak.silent_pause
    after_init = False

    def start_up(s):
        recv_exact(soak, s, HEADER_LEN + 9, time.monotonic() + soak.init_deadline, "start-up event")
        if after_init:
            send_all(soak, s, b"\x06", time.monotonic() + soak.init_deadline, "acknowledgement")
            recv_exact(soak, s, HEADER_LEN, time.monotonic() + soak.event_gap, "an event")

    while True:
        soak.sleep(rng.uniform(6, 12))
        with soak.exclusive(soak.event_exclusive):
            sock = stall_connect(soak, soak.event_port, start_up)
            if sock is None:
                continue
            try:
                if after_init:
                    soak.sleep(pause)
                    soak.count("silent event pauses")
                else:
                    soak.stall_notes["event client never acknowledging its start-up event"].append(
                        wait_closed_by_peer(soak, sock, limit))
            finally:
                sock.close()
        after_init = not after_init


def stalling_command_client(soak):
    """Alternately trickles a command one byte at a time and leaves a reply
    unacknowledged; the server is expected to close it."""
    rng = random.Random(f"{soak.args.seed}/stall/command")
    limit = 3 * soak.args.stall_limit
    trickle = True

    def served(s):
        deadline = time.monotonic() + soak.ack_deadline
        send_all(soak, s, frame(AM_SETDBGCOMMAND, 0, struct.pack("<Q", 0)), deadline, "set debug modes 0")
        recv_exact(soak, s, 1, deadline, "an acknowledgement")

    while True:
        soak.sleep(rng.uniform(6, 12))
        with soak.exclusive(soak.command_exclusive):
            sock = stall_connect(soak, soak.command_port, served)
            if sock is None:
                continue
            try:
                start = time.monotonic()
                took = None
                if trickle:
                    kind = "byte-trickling command client"
                    for b in frame(AM_SETDBGCOMMAND, 0, struct.pack("<Q", 0)):
                        try:
                            sock.sendall(bytes([b]))
                        except OSError:
                            took = time.monotonic() - start
                            break
                        if wait_closed_by_peer(soak, sock, soak.args.trickle_interval) is not None:
                            took = time.monotonic() - start
                            break
                    if took is None and wait_closed_by_peer(soak, sock, limit) is not None:
                        took = time.monotonic() - start
                else:
                    kind = "command client never acknowledging a reply"
                    sock.sendall(frame(AM_MOTECOUNTCOMMAND, 0, b"\0"))
                    recv_exact(soak, sock, 1 + HEADER_LEN + 128, start + soak.ack_deadline, "a reply")
                    took = wait_closed_by_peer(soak, sock, limit)
                soak.stall_notes[kind].append(took)
            finally:
                sock.close()
        trickle = not trickle


def stall_connect(soak, port, served):
    """A connection that the server has taken into a slot (`served` proves
    it), retried for a while when turned away; None if it never got one."""
    deadline = time.monotonic() + soak.refuse_limit
    while time.monotonic() < deadline:
        sock = connect(soak, port)
        try:
            served(sock)
            return sock
        except Closed:
            sock.close()
            soak.count("stalling connections turned away")
            soak.sleep(0.2)
        except BaseException:
            sock.close()
            raise
    return None


# --- the simulator ------------------------------------------------------

def free_ports(n):
    socks = []
    try:
        for _ in range(n):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def die_with_parent():
    # The simulator must not outlive this script, however it ends.
    with contextlib.suppress(Exception):
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Simulator:
    def __init__(self, args, workdir):
        self.args = args
        self.workdir = workdir
        self.log_path = workdir / "varnel.log"
        self.proc = None

    def command_line(self):
        cmd = [str(self.args.binary), "-l=inf", f"-seed={self.args.seed}"]
        if self.args.topology:
            cmd.append(f"-rf={self.args.topology}")
        cmd.append(str(self.args.motes))
        return cmd

    def start(self, soak):
        for _ in range(3):
            soak.command_port, soak.event_port = free_ports(2)
            env = dict(os.environ, VARNEL_COMMAND_PORT=str(soak.command_port),
                       VARNEL_EVENT_PORT=str(soak.event_port), DBG="", VARNEL_PROGRESS="0")
            env.pop("VARNEL_STATS", None)
            with open(self.log_path, "ab") as log:
                self.proc = subprocess.Popen(self.command_line(), cwd=self.workdir, env=env, stdin=subprocess.DEVNULL,
                                             stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                                             preexec_fn=die_with_parent)
            if self.wait_listening(soak):
                return
            self.kill()
        raise Fault("the simulator never listened on the ports it was given (three attempts)")

    def wait_listening(self, soak):
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise Fault(f"the simulator exited at start-up with status {self.proc.returncode}: {self.last_line()}")
            # The event port is bound after the command port: once it takes
            # connections, both are there.
            try:
                socket.create_connection(("127.0.0.1", soak.event_port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.1)
        return False  # most likely a port taken meanwhile: it retries the bind every 10 s

    def last_line(self):
        try:
            lines = self.log_path.read_text(errors="replace").strip().splitlines()
            return lines[-1] if lines else "(no output)"
        except OSError:
            return "(no output)"

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def interrupt(self, timeout):
        """Ends the run as Ctrl-C would; its exit status, or None."""
        self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.alive():
            self.proc.kill()
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.proc.wait(5)


# --- the run ---------------------------------------------------------------

def client_thread(soak, client):
    def body():
        try:
            client.run()
        except Stopped:
            pass
        except Fault as e:
            soak.fail(str(e))
        except Late:
            soak.fail(f"{client.name} {kind} client: no answer within {deadline_of(client):.0f} s while "
                      f"{client.doing}")
        except Closed:
            soak.fail(f"{client.name} {kind} client: the simulator closed the connection while {client.doing}")
        except Exception as e:  # a fault of the soak itself
            soak.fail(f"{client.name} {kind} client: {type(e).__name__}: {e}")
        finally:
            with contextlib.suppress(Exception):
                client.close()

    kind = "event" if isinstance(client, EventClient) else "command"
    return threading.Thread(target=body, name=f"{kind}-{client.name}", daemon=True)


def deadline_of(client):
    return client.soak.event_gap if isinstance(client, EventClient) else client.soak.ack_deadline


def plain_thread(soak, name, fn, *args):
    def body():
        try:
            fn(soak, *args)
        except Stopped:
            pass
        except Fault as e:
            soak.fail(str(e))
        except Late as e:
            soak.fail(f"{name}: no answer within the deadline: {e}")
        except Closed as e:
            soak.fail(f"{name}: the simulator closed the connection: {e}")
        except Exception as e:
            soak.fail(f"{name}: {type(e).__name__}: {e}")

    return threading.Thread(target=body, name=name, daemon=True)


def probe_loop(soak, event_hold, command_hold):
    soak.sleep(3)
    while True:
        event_fifth_probe(soak, event_hold)
        command_fifth_probe(soak, command_hold)
        soak.sleep(soak.args.probe_interval)


def first_contact(soak):
    """One mote count query: the simulator is up and simulates what it was told."""
    sock = connect(soak, soak.command_port)
    try:
        deadline = time.monotonic() + soak.ack_deadline
        send_all(soak, sock, frame(AM_MOTECOUNTCOMMAND, 0, b"\0"), deadline, "mote count")
        recv_exact(soak, sock, 1, deadline, "the acknowledgement of the first mote count query")
        head = recv_exact(soak, sock, HEADER_LEN, deadline, "the first mote count reply")
        body = recv_exact(soak, sock, HEADER.unpack(head)[3], deadline, "the first mote count reply")
        send_all(soak, sock, b"\x06", deadline, "acknowledgement")
        total = struct.unpack_from("<H", body)[0]
        if total != soak.motes:
            raise Fault(f"the simulator reports {total} motes, not {soak.motes}")
    finally:
        sock.close()


def series(values):
    if len(values) > 40:
        step = len(values) / 40
        values = [values[int(i * step)] for i in range(40)] + [values[-1]]
    return " ".join(str(v) for v in values)


def run(args, sim, soak):
    sim.start(soak)
    first_contact(soak)
    time.sleep(0.3)
    base_fds = sim.fds()
    base_rss = sim.rss_kb()

    event_hold = Hold(["steady", "slow", "closer", "odd"])
    command_hold = Hold(["steady", "closer", "odd", "noise"])
    clients = [SteadyEventClient(soak, event_hold), SlowEventClient(soak, event_hold),
               CloserEventClient(soak, event_hold), OddEventClient(soak, event_hold),
               SteadyCommandClient(soak, command_hold), CloserCommandClient(soak, command_hold),
               OddCommandClient(soak, command_hold), NoiseCommandClient(soak, command_hold)]
    threads = [client_thread(soak, c) for c in clients]
    threads.append(plain_thread(soak, "fifth-client probe", probe_loop, event_hold, command_hold))
    if args.stall_clients:
        threads.append(plain_thread(soak, "silent event client", silent_event_client))
        threads.append(plain_thread(soak, "stalling command client", stalling_command_client))
    start = time.monotonic()
    soak.advanced_at = start
    for t in threads:
        t.start()

    fd_limit = base_fds + 2 * (MAX_CLIENTS + 1)
    warmup = min(5.0, args.seconds / 4)
    rss_base = None
    fd_series, rss_series = [base_fds], [base_rss]
    tick = start
    while not soak.stop.is_set():
        tick += 1.0
        soak.stop.wait(max(0.0, tick - time.monotonic()))
        if soak.stop.is_set():
            break
        now = time.monotonic()
        if not sim.alive():
            raise Fault(f"the simulator exited with status {sim.proc.returncode}: {sim.last_line()}")
        fds, rss = sim.fds(), sim.rss_kb()
        fd_series.append(fds)
        rss_series.append(rss)
        if fds > fd_limit:
            raise Fault(f"the simulator holds {fds} descriptors, more than {fd_limit} ({base_fds} of its own and "
                        f"two per client slot); per second: {series(fd_series)}")
        if rss_base is None and now - start >= warmup:
            rss_base = rss
        margin = max(args.rss_margin_mb * 1024, rss_base // 2) if rss_base else 0
        if rss_base is not None and rss > rss_base + margin:
            raise Fault(f"the simulator's resident memory grew from {rss_base} kB to {rss} kB (allowed "
                        f"{rss_base + margin} kB); per second: {series(rss_series)}")
        with soak._lock:
            stuck = now - soak.advanced_at
            sim_time = soak.sim_time
        if stuck > soak.time_window:
            raise Fault(f"simulated time stuck at {fmt_ticks(max(sim_time, 0))} for {stuck:.0f} s")
        if now - start >= args.seconds:
            break
    if soak.failure:
        raise Fault(soak.failure)

    # Every client leaves; the simulator must give back every descriptor.
    elapsed = time.monotonic() - start
    soak.stop.set()
    for t in threads:
        t.join(5)
    deadline = time.monotonic() + 5 + (args.stall_limit if args.stall_clients else 0)
    while sim.alive() and sim.fds() > base_fds and time.monotonic() < deadline:
        time.sleep(0.1)
    if not sim.alive():
        raise Fault(f"the simulator exited with status {sim.proc.returncode}: {sim.last_line()}")
    end_fds, end_rss = sim.fds(), sim.rss_kb()
    if end_fds > base_fds:
        raise Fault(f"after every client left the simulator still holds {end_fds} descriptors, "
                    f"{base_fds} before the first one came; per second: {series(fd_series + [end_fds])}")
    status = sim.interrupt(10)
    if status is None:
        raise Fault("the simulator did not end within 10 s of SIGINT")
    if status != 0 or "Exiting on SIGINT" not in sim.log_path.read_text(errors="replace"):
        raise Fault(f"the simulator ended with status {status} on SIGINT: {sim.last_line()}")

    c = soak.counts
    lat = soak.latency
    hostile_acks = sum(v for k, v in c.items() if k.startswith("acks ") and k != "acks steady")
    print(f"hostile_clients: PASS, {elapsed:.0f} s with {args.motes} motes (seed {args.seed}"
          f"{', stalling clients' if args.stall_clients else ''})")
    print(f"  simulated time reached {fmt_ticks(soak.sim_time)}; events earlier than the one before: "
          f"{c['event time set-backs']} (by at most {soak.setback_max / TICKS_PER_SECOND * 1000:.1f} ms)")
    print(f"  commands acknowledged: {c['acks steady']} from the steady client (longest wait "
          f"{lat['steady'] * 1000:.0f} ms), {hostile_acks} from the others (longest "
          f"{max([v for k, v in lat.items() if k != 'steady'] or [0]) * 1000:.0f} ms); {c['replies']} replies, "
          f"{c['batches']} batches, {c['batches dropped']} dropped")
    print(f"  events seen: {c['events seen']} after {c['start-up events']} start-up events; "
          f"interrupts echoed {c['interrupts echoed']} ({c['interrupts checked']} checked)")
    print(f"  hostile turns: {c['event closers']} event closers, {c['odd event turns']} odd event turns, "
          f"{c['slow client turns']} slow turns, {c['command closers']} command closers, "
          f"{c['odd commands']} odd commands, {c['noise connections']} noise connections")
    print(f"  fifth clients closed at once: {c['fifth event clients closed']} event, "
          f"{c['fifth command clients closed']} command; turned away while slots were busy: "
          f"{c['event connections turned away']} event, {c['command connections turned away']} command")
    if args.stall_clients:
        print(f"  silent event client: {c['silent event pauses']} pauses of a few seconds after its start-up event")
    for kind, takes in sorted(soak.stall_notes.items()):
        cut = [t for t in takes if t is not None]
        text = f"closed by the simulator {len(cut)} of {len(takes)} times"
        if cut:
            text += f" after {min(cut):.1f}-{max(cut):.1f} s"
        print(f"  {kind}: {text}")
    print(f"  descriptors: {base_fds} at start, {end_fds} at end (most {max(fd_series)}); resident memory: "
          f"{base_rss} kB at start, {rss_base} kB after warm-up, {end_rss} kB at end (most {max(rss_series)} kB)")


def parse_args(argv):
    p = argparse.ArgumentParser(description="Soak the simulator's front-end ports with hostile clients.")
    p.add_argument("--seconds", type=float, default=30, help="length of the soak (default 30)")
    p.add_argument("--binary", default="build/test/varnel", help="simulator (default build/test/varnel)")
    p.add_argument("--motes", type=int, default=100, help="motes to simulate (default 100)")
    p.add_argument("--topology", default=None,
                   help="connectivity file (default examples/field100.nss up to 100 motes, "
                        "else the simple radio model; 'none' for the simple model)")
    p.add_argument("--seed", type=int, default=None, help="seed of the simulator and the clients")
    p.add_argument("--stall-clients", action="store_true",
                   help="add a silent event client, a byte-trickling command client and one that never "
                        "acknowledges a reply")
    p.add_argument("--stall-limit", type=float, default=10,
                   help="seconds within which the simulator should close a stalled client (default 10)")
    p.add_argument("--trickle-interval", type=float, default=1.0,
                   help="seconds between the bytes of the trickling client (default 1)")
    p.add_argument("--ack-deadline", type=float, default=None,
                   help="seconds for each acknowledgement and reply (default 5, plus --stall-limit "
                        "with --stall-clients)")
    p.add_argument("--time-window", type=float, default=None,
                   help="seconds simulated time may stand still (default as --ack-deadline)")
    p.add_argument("--slow-ack", type=float, default=0.03,
                   help="longest sleep of the slow event client before an acknowledgement (default 0.03)")
    p.add_argument("--probe-interval", type=float, default=6,
                   help="seconds between fifth-client probes (default 6)")
    p.add_argument("--rss-margin-mb", type=float, default=4,
                   help="growth of resident memory allowed after warm-up (default 4 MB or half, "
                        "whichever is more)")
    args = p.parse_args(argv)
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(3), "little")
    if args.motes < 1 or args.motes > 1000:
        p.error("--motes must be 1 to 1000")
    binary = Path(args.binary)
    args.binary = binary if binary.is_absolute() else REPO / binary
    if args.topology is None:
        args.topology = str(REPO / "examples/field100.nss") if args.motes <= 100 else ""
    elif args.topology == "none":
        args.topology = ""
    else:
        topo = Path(args.topology)
        args.topology = str(topo if topo.is_absolute() else REPO / topo)
    if not os.access(args.binary, os.X_OK):
        p.error(f"no simulator at {args.binary} (build it first)")
    return args


def on_sigterm(signum, frame):
    raise KeyboardInterrupt


def main(argv):
    args = parse_args(argv)
    soak = Soak(args)
    workdir = Path(tempfile.mkdtemp(prefix="varnel-soak-"))
    sim = Simulator(args, workdir)
    # Also when started with the interrupt signal ignored (as a background
    # job of a script): Ctrl-C and SIGTERM end the run and the simulator.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, on_sigterm)
    keep = False
    try:
        run(args, sim, soak)
        return 0
    except Fault as e:
        keep = True
        print(f"hostile_clients: FAIL: {e} (seed {args.seed}; simulator output in {sim.log_path})", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("hostile_clients: interrupted", file=sys.stderr)
        return 130
    finally:
        soak.stop.set()
        sim.kill()
        if not keep:
            with contextlib.suppress(OSError):
                sim.log_path.unlink()
                workdir.rmdir()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
