"""Decoded events of a run, as the Simulation's iterator yields them."""
from dataclasses import dataclass

from . import protocol

# Kinds by message type; a serial packet of node 0 that holds a reading is a
# "reading" (the base station handing it to its serial port).
_KINDS = {
    protocol.START_EVENT: "start", protocol.DEBUG_EVENT: "debug", protocol.RADIO_EVENT: "radio",
    protocol.SERIAL_EVENT: "serial", protocol.ADC_EVENT: "adc", protocol.LED_EVENT: "leds",
    protocol.INTERRUPT_EVENT: "interrupt", protocol.RUN_INFO_EVENT: "run_info", protocol.END_EVENT: "end",
}
KINDS = ("start", "reading", "debug", "radio", "serial", "adc", "leds", "interrupt", "run_info", "end")


@dataclass(frozen=True)
class Event:
    """One event: its kind, the mote it happened at, its time and its record.

    `record` is a protocol.Start, Debug, Packet (radio, serial, reading), Adc,
    Leds, Interrupt, RunInfo (run_info) or End (end); `raw` is the message as it came over the connection.
    """
    kind: str
    mote: int
    time: int  # ticks, 4,000,000 per second
    record: object
    raw: bytes

    @property
    def seconds(self):
        return self.time / protocol.TICKS_PER_SECOND

    @property
    def reading(self):
        """The Reading of a "reading" event (also of radio packets that carry one), else None."""
        if isinstance(self.record, protocol.Packet):
            contents = self.record.contents()
            if isinstance(contents, protocol.Reading):
                return contents
        return None

    @property
    def text(self):
        """The message of a debug event, else None."""
        return self.record.text if isinstance(self.record, protocol.Debug) else None


def decode(raw):
    """The Event of one whole message; ProtocolError when it is not an event."""
    header, payload = protocol.decode_message(raw)
    record = protocol.decode_event(header.type, payload)
    kind = _KINDS[header.type]
    if kind == "serial" and header.mote == 0 and isinstance(record.contents(), protocol.Reading):
        kind = "reading"
    return Event(kind, header.mote, header.time, record, bytes(raw))


def kind_set(kinds):
    """The set of kinds a filter names (one name or several); ValueError for an unknown one."""
    if kinds is None:
        return None
    names = {kinds} if isinstance(kinds, str) else set(kinds)
    unknown = names - set(KINDS)
    if unknown:
        raise ValueError(f"unknown event kind {sorted(unknown)[0]!r} (kinds: {', '.join(KINDS)})")
    return names
