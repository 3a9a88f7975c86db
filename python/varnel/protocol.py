"""The bytes of the simulator's control protocol, without any socket.

Every message is a 14-byte header (type u16, mote u16, time i64, payload
length u16, all big-endian) and a payload whose records are little-endian.
Events flow from the simulator to a front end; commands the other way; the
three queries are answered with a reply. This module encodes commands,
decodes events and replies (checking every length before reading a field),
and reads what the application's packets carry: readings, route updates and
flooded commands.
"""
import json
import struct
from dataclasses import dataclass, field

from .errors import ProtocolError

# Events: single bits, so that an event mask can select them.
DEBUG_EVENT = 1
RADIO_EVENT = 2
SERIAL_EVENT = 4
ADC_EVENT = 8
START_EVENT = 16
INTERRUPT_EVENT = 32
LED_EVENT = 64
# Beyond the base protocol: how the run was made (once per event connection,
# after the start-up event) and the end of a run that reached its end.
RUN_INFO_EVENT = 128
END_EVENT = 256
# Reasons of an end event.
END_TIME_LIMIT = 0
END_INTERRUPTED = 1
# Commands, and the replies of the three queries.
TURN_ON = 4096
TURN_OFF = 4097
RADIO_SEND = 4098
SERIAL_SEND = 4099
SET_LINK = 4100
SET_ADC = 4101
INTERRUPT = 4102
SET_RATE = 4103
SET_DEBUG = 4104
RESOLVE = 4105
RESOLVE_REPLY = 4106
REQUEST = 4107
REQUEST_REPLY = 4108
MOTE_COUNT = 4109
MOTE_COUNT_REPLY = 4110
SET_EVENT_MASK = 4111
BEGIN_BATCH = 4112
END_BATCH = 4113

PAYLOAD_SIZES = {
    DEBUG_EVENT: 512, RADIO_EVENT: 44, SERIAL_EVENT: 44, ADC_EVENT: 4, START_EVENT: 9,
    INTERRUPT_EVENT: 4, LED_EVENT: 1, RUN_INFO_EVENT: 2048, END_EVENT: 4,
    TURN_ON: 0, TURN_OFF: 0, RADIO_SEND: 44, SERIAL_SEND: 44, SET_LINK: 8, SET_ADC: 4,
    INTERRUPT: 4, SET_RATE: 4, SET_DEBUG: 8, RESOLVE: 256, RESOLVE_REPLY: 8, REQUEST: 8,
    REQUEST_REPLY: 260, MOTE_COUNT: 1, MOTE_COUNT_REPLY: 128, SET_EVENT_MASK: 2,
    BEGIN_BATCH: 0, END_BATCH: 0,
}
EVENT_TYPES = (DEBUG_EVENT, RADIO_EVENT, SERIAL_EVENT, ADC_EVENT, START_EVENT, INTERRUPT_EVENT, LED_EVENT,
               RUN_INFO_EVENT, END_EVENT)

HEADER_LENGTH = 14
TICKS_PER_SECOND = 4_000_000
# The mote number of replies and of interrupt events.
NO_MOTE = 65535
UNRESOLVED_LENGTH = 0xFFFFFFFF
RADIO_MODELS = {0: "simple", 1: "lossy", 2: "packet"}

_HEADER = struct.Struct(">HHqH")


@dataclass(frozen=True)
class Header:
    type: int
    mote: int
    time: int  # ticks, 4,000,000 per second
    length: int  # payload bytes that follow


def encode_header(header):
    return _HEADER.pack(header.type, header.mote, header.time, header.length)


def decode_header(data):
    """The header at the start of `data` (at least 14 bytes)."""
    if len(data) < HEADER_LENGTH:
        raise ProtocolError(f"a message header is 14 bytes, got {len(data)}")
    return Header(*_HEADER.unpack_from(data))


def check_length(header):
    """ProtocolError unless `header` has a protocol type with its payload size."""
    size = PAYLOAD_SIZES.get(header.type)
    if size is None:
        raise ProtocolError(f"message type {header.type} is not in the protocol")
    if header.length != size:
        raise ProtocolError(f"message type {header.type} carries {size} payload bytes, "
                            f"the header says {header.length}")


def encode_message(msg_type, mote, time=0, payload=b""):
    """Header and payload of one message; the payload must have the type's size."""
    size = PAYLOAD_SIZES.get(msg_type)
    if size is None:
        raise ProtocolError(f"message type {msg_type} is not in the protocol")
    if len(payload) != size:
        raise ProtocolError(f"message type {msg_type} carries {size} payload bytes, not {len(payload)}")
    return encode_header(Header(msg_type, mote, time, size)) + bytes(payload)


def decode_message(data):
    """Splits one whole message into its checked header and its payload."""
    header = decode_header(data)
    check_length(header)
    if len(data) != HEADER_LENGTH + header.length:
        raise ProtocolError(f"message type {header.type} is {HEADER_LENGTH + header.length} bytes, "
                            f"got {len(data)}")
    return header, bytes(data[HEADER_LENGTH:])


def _need(payload, size, what):
    if len(payload) != size:
        raise ProtocolError(f"{what} is {size} bytes, got {len(payload)}")


# ---------------------------------------------------------------------------
# The packet record, carried by radio and serial events and by injections.

_PACKET = struct.Struct("<HBBB29sHHBBHBB")
DATA_LENGTH = 29
BROADCAST = 65535
SERIAL_PORT = 126
AM_GROUP = 125
AM_READING = 17
AM_FLOOD = 18
AM_ROUTE = 250


@dataclass(frozen=True)
class Packet:
    """A packet record (44 bytes): what a mote sent, or what to inject."""
    addr: int
    type: int
    group: int
    length: int
    data: bytes  # 29 bytes
    crc: int = 0
    strength: int = 0
    ack: int = 0
    padding: int = 0
    time: int = 0
    send_security_mode: int = 0
    receive_security_mode: int = 0

    @classmethod
    def decode(cls, payload):
        _need(payload, _PACKET.size, "a packet record")
        return cls(*_PACKET.unpack(payload))

    def encode(self):
        if len(self.data) > DATA_LENGTH:
            raise ProtocolError(f"a packet carries at most {DATA_LENGTH} data bytes, not {len(self.data)}")
        return _PACKET.pack(self.addr, self.type, self.group, self.length, bytes(self.data), self.crc,
                            self.strength, self.ack, self.padding, self.time, self.send_security_mode,
                            self.receive_security_mode)

    def contents(self):
        """What the packet carries for the application: Reading, RouteUpdate, Flood or None."""
        return decode_contents(self)


@dataclass(frozen=True)
class Reading:
    """A sensor reading on its way to node 0 (a multi-hop data packet)."""
    origin: int  # the mote that took it
    value: int
    parent: int  # the origin's parent when it sent; 65535: none
    source: int  # the mote that sent this hop
    seqno: int  # the sender's sequence number
    hops: int  # the sender's hop count; 255: no parent


@dataclass(frozen=True)
class RouteUpdate:
    source: int
    parent: int
    hops: int
    seqno: int
    estimates: tuple = field(default=())  # (neighbour, receive estimate) pairs


@dataclass(frozen=True)
class Flood:
    """A command flooded through the network."""
    seqno: int
    command: str  # a name of FLOOD_COMMANDS, or "command N"
    argument: int  # the rate of a setrate, the mote of a focus, else 0


FLOOD_COMMANDS = {"rootbeacon": 1, "setrate": 2, "sleep": 3, "wakeup": 4, "focus": 5, "unfocus": 6}
_FLOOD_NAMES = {v: k for k, v in FLOOD_COMMANDS.items()}
_MULTIHOP_HEADER = 7


def _le16(b, i):
    return b[i] | (b[i + 1] << 8)


def decode_contents(packet):
    """Reads only the `length` bytes of data the packet announces (at most 29)."""
    d = packet.data[:min(packet.length, DATA_LENGTH)]
    if packet.type in (AM_READING, AM_ROUTE) and len(d) >= _MULTIHOP_HEADER:
        source, origin, seqno, hops = _le16(d, 0), _le16(d, 2), struct.unpack_from("<h", d, 4)[0], d[6]
        q = d[_MULTIHOP_HEADER:]
        if packet.type == AM_READING and len(q) >= 7 and q[0] == 0:
            return Reading(origin, _le16(q, 1), _le16(q, 3), source, seqno, hops)
        if packet.type == AM_ROUTE and len(q) >= 3:
            count = min(q[2], (len(q) - 3) // 3)
            estimates = tuple((_le16(q, 3 + 3 * i), q[5 + 3 * i]) for i in range(count))
            return RouteUpdate(source, _le16(q, 0), hops, seqno, estimates)
    elif packet.type == AM_FLOOD and len(d) >= 3:
        command = d[2]
        argument = int.from_bytes(d[3:7], "little")
        if command == FLOOD_COMMANDS["focus"]:
            argument &= 0xFFFF
        return Flood(struct.unpack_from("<h", d, 0)[0], _FLOOD_NAMES.get(command, f"command {command}"), argument)
    return None


def flood_packet(seqno, command, argument=0):
    """The broadcast record that floods `command` ("sleep", "setrate", ...) when injected."""
    code = FLOOD_COMMANDS.get(command)
    if code is None:
        raise ValueError(f"unknown flooded command {command!r} (known: {', '.join(FLOOD_COMMANDS)})")
    if not 1 <= seqno <= 32767:
        raise ValueError(f"flood sequence number {seqno} is outside 1 to 32767")
    if not 0 <= argument <= 0xFFFFFFFF:
        raise ValueError(f"flood argument {argument} does not fit 32 bits")
    data = struct.pack("<hBI", seqno, code, argument)
    return Packet(BROADCAST, AM_FLOOD, AM_GROUP, len(data), data.ljust(DATA_LENGTH, b"\0"))


# ---------------------------------------------------------------------------
# Event payloads.

@dataclass(frozen=True)
class Start:
    motes: int
    radio: str  # "simple", "lossy", "packet" or "model N"
    rate: int  # thousandths of real time


@dataclass(frozen=True)
class Debug:
    text: str


@dataclass(frozen=True)
class Adc:
    port: int
    value: int


@dataclass(frozen=True)
class Interrupt:
    id: int


@dataclass(frozen=True)
class RunInfo:
    """How the run was made, as the simulator tells it (a dict from its JSON)."""
    info: dict


@dataclass(frozen=True)
class End:
    """The run reached its end: END_TIME_LIMIT or END_INTERRUPTED."""
    reason: int


@dataclass(frozen=True)
class Leds:
    red: bool
    green: bool
    yellow: bool


def decode_event(msg_type, payload):
    """The record of an event payload; ProtocolError for anything else."""
    size = PAYLOAD_SIZES.get(msg_type)
    if msg_type not in EVENT_TYPES:
        raise ProtocolError(f"message type {msg_type} is not an event")
    _need(payload, size, f"the payload of event type {msg_type}")
    if msg_type == DEBUG_EVENT:
        return Debug(payload.split(b"\0", 1)[0][:511].decode("utf-8", "replace"))
    if msg_type in (RADIO_EVENT, SERIAL_EVENT):
        return Packet.decode(payload)
    if msg_type == ADC_EVENT:
        return Adc(payload[0], _le16(payload, 2))
    if msg_type == START_EVENT:
        motes, model, rate = struct.unpack("<iBI", payload)
        return Start(motes, RADIO_MODELS.get(model, f"model {model}"), rate)
    if msg_type == INTERRUPT_EVENT:
        return Interrupt(struct.unpack("<I", payload)[0])
    if msg_type == RUN_INFO_EVENT:
        text = payload.split(b"\0", 1)[0].decode("utf-8", "replace")
        try:
            info = json.loads(text)
        except ValueError:
            raise ProtocolError("the run-info event does not hold a JSON object") from None
        if not isinstance(info, dict):
            raise ProtocolError("the run-info event does not hold a JSON object")
        return RunInfo(info)
    if msg_type == END_EVENT:
        return End(struct.unpack("<I", payload)[0])
    bits = payload[0]
    return Leds(bool(bits & 1), bool(bits & 2), bool(bits & 4))


# ---------------------------------------------------------------------------
# Command payloads and replies.

def _pack(layout, what, *values):
    """The record of `values`; ValueError naming `what` when one does not fit its field."""
    try:
        return struct.pack(layout, *values)
    except struct.error:
        raise ValueError(f"{what} {', '.join(map(str, values))} does not fit the command's fields") from None


def set_link_payload(receiver, loss):
    """`loss`: probability 0 to 1, sent in steps of 0.0001."""
    if not 0.0 <= loss <= 1.0:
        raise ValueError(f"a loss probability is between 0 and 1, not {loss}")
    return _pack("<HxxI", "receiving mote and scaled loss", receiver, round(loss * 10000))


def set_adc_payload(port, value):
    """`value` None: random values again."""
    return _pack("<BxH", "ADC port and value", port, 65535 if value is None else value)


def set_rate_payload(thousandths):
    return _pack("<I", "rate in thousandths", thousandths)


def set_debug_payload(mask):
    return _pack("<Q", "debug mask", mask)


def interrupt_payload(marker):
    return _pack("<I", "interrupt marker", marker)


def set_event_mask_payload(mask):
    return _pack("<H", "event mask", mask)


def resolve_payload(name):
    raw = name.encode("utf-8")
    if not 1 <= len(raw) <= 255 or b"\0" in raw:
        raise ValueError(f"a variable name is 1 to 255 bytes without NUL, not {name!r}")
    return raw.ljust(256, b"\0")


def request_payload(addr, length):
    """`length` 1 to 256 bytes (256 travels as 0)."""
    if not 1 <= length <= 256:
        raise ValueError(f"a variable request reads 1 to 256 bytes, not {length}")
    return _pack("<IB3x", "location and length", addr, length % 256)


MOTE_COUNT_PAYLOAD = b"\0"


def decode_resolve_reply(payload):
    """(location, size); size is UNRESOLVED_LENGTH for a name the simulator does not know."""
    _need(payload, 8, "a variable-resolve reply")
    return struct.unpack("<II", payload)


def decode_request_reply(payload):
    """The bytes read."""
    _need(payload, 260, "a variable-request reply")
    n = struct.unpack_from("<I", payload)[0]
    if n > 256:
        raise ProtocolError(f"a variable-request reply says {n} bytes, more than its 256")
    return payload[4:4 + n]


def decode_mote_count_reply(payload):
    """(mote count, the set of mote numbers its bit mask marks)."""
    _need(payload, 128, "a mote-count reply")
    total = _le16(payload, 0)
    marked = {i for i in range(1000) if payload[2 + i // 8] & (0x80 >> (i % 8))}
    return total, marked


DEBUG_MODES = {
    "all": (1 << 64) - 1, "boot": 1 << 0, "clock": 1 << 1, "task": 1 << 2, "sched": 1 << 3,
    "sensor": 1 << 4, "led": 1 << 5, "crypto": 1 << 6, "route": 1 << 7, "am": 1 << 8, "crc": 1 << 9,
    "packet": 1 << 10, "encode": 1 << 11, "radio": 1 << 12, "logger": 1 << 13, "adc": 1 << 14,
    "i2c": 1 << 15, "uart": 1 << 16, "prog": 1 << 17, "sounder": 1 << 18, "time": 1 << 19,
    "power": 1 << 20, "sim": 1 << 21, "queue": 1 << 22, "simradio": 1 << 23, "hardware": 1 << 24,
    "simmem": 1 << 25, "usr1": 1 << 27, "usr2": 1 << 28, "usr3": 1 << 29, "temp": 1 << 30,
    "error": 1 << 31, "none": 0,
}
_ERROR_MODE = 1 << 31


def debug_mask(modes):
    """The mask of a DBG-style list ("radio,route", "all,-queue"); naming a mode adds errors."""
    mask = 0
    named = False
    for piece in modes.split(","):
        if not piece:
            continue
        remove = piece.startswith("-")
        name = piece[1:] if remove else piece
        if name not in DEBUG_MODES:
            raise ValueError(f"unknown debug mode {name!r} (known: {', '.join(DEBUG_MODES)})")
        bits = DEBUG_MODES[name]
        if name not in ("all", "error", "none"):
            bits |= _ERROR_MODE
        mask = mask & ~bits if remove else mask | bits
        named = True
    if not named:
        raise ValueError(f"no debug mode in {modes!r}")
    return mask
