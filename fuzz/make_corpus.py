#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/ and
their dictionary, fuzz/protocol.dict.

Each seed is a small, well-formed input that reaches one path of its target:
one message of each kind, a command of each kind with the acknowledgement
bytes its reply asks for, connectivity files with each feature of the format,
state files, and event and reply streams as a simulator sends them. Run it
again after changing it; it replaces the seeds it writes and leaves other
files (for instance inputs a campaign found and someone kept) alone.

The dictionary holds the words a mutation should be able to drop in whole:
the message types and payload lengths as they stand in a header
(big-endian), whole command headers, the variable names and their
locations, the addresses, groups and packet types of the node image, and
the tokens of the connectivity and state files and of the debug modes.
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# Message types and their payload bytes.
DEBUG, RADIO_SENT, UART_SENT, ADC_READY, INIT, INTERRUPT_EV, LED = 1, 2, 4, 8, 16, 32, 64
TURN_ON, TURN_OFF, RADIO_SEND, UART_SEND = 4096, 4097, 4098, 4099
SET_LINK, SET_ADC, INTERRUPT, SET_RATE, SET_DBG = 4100, 4101, 4102, 4103, 4104
RESOLVE, RESOLVE_REPLY, REQUEST, REQUEST_REPLY = 4105, 4106, 4107, 4108
COUNT, COUNT_REPLY, EVENT_MASK, BEGIN_BATCH, END_BATCH = 4109, 4110, 4111, 4112, 4113

BCAST = 0xFFFF
UART_ADDR = 126
GROUP = 125
AM_QUORLMSG, AM_QUORLCMDMSG, AM_MULTIHOPMSG = 17, 18, 250
QUORL_SETRATE, QUORL_SLEEP, QUORL_WAKEUP, QUORL_FOCUS, QUORL_UNFOCUS = 2, 3, 4, 5, 6
ACK = b"\x00"
TICKS_PER_SECOND = 4000000

# The variables a front end can resolve, in the order of the simulator's
# table: a variable's location is (its index + 1) << 20, plus mote x size.
VARIABLES = (
    "QuorlM$sleeping", "QuorlM$focused", "QuorlM$rebroadcast_adc_packet", "QuorlM$gMsgBuffer",
    "QuorlM$gSensorData", "QuorlM$gfSendBusy", "QuorlM$timer_rate", "QuorlM$timer_ticks",
    "TimerM$mState", "TimerM$setIntervalFlag", "TimerM$mScale", "TimerM$mInterval",
    "TimerM$queue_head", "TimerM$queue_tail", "TimerM$queue_size", "TimerM$queue",
    "TimerM$interval_outstanding", "TimerM$mTimerList", "HPLClock$set_flag", "HPLClock$mscale",
    "HPLClock$nextScale", "HPLClock$minterval", "LedsM$ledsOn", "PhotoTempM$hardwareStatus",
    "PhotoTempM$photoSensor", "PhotoTempM$tempSensor", "PhotoTempM$waitingForSample", "ADCM$ReqPort",
    "ADCM$ReqVector", "ADCM$ContReqMask", "RandomLFSR$shiftReg", "RandomLFSR$initSeed",
    "RandomLFSR$mask", "AMPromiscuous$state", "AMPromiscuous$buffer", "AMPromiscuous$lastCount",
    "AMPromiscuous$counter", "AMPromiscuous$promiscuous_mode", "AMPromiscuous$crc_check",
    "KoruHighSpeedRadioM$state", "KoruHighSpeedRadioM$send_state", "KoruHighSpeedRadioM$tx_count",
    "KoruHighSpeedRadioM$calc_crc", "KoruHighSpeedRadioM$ack_count", "KoruHighSpeedRadioM$rec_count",
    "KoruHighSpeedRadioM$buffer", "KoruHighSpeedRadioM$rec_ptr", "KoruHighSpeedRadioM$send_ptr",
    "KoruHighSpeedRadioM$rx_count", "KoruHighSpeedRadioM$msg_length", "KoruHighSpeedRadioM$buf_head",
    "KoruHighSpeedRadioM$buf_end", "KoruHighSpeedRadioM$encoded_buffer",
    "KoruHighSpeedRadioM$enc_count", "SecDedEncoding$data1", "SecDedEncoding$data2",
    "SecDedEncoding$data3", "SecDedEncoding$state", "channelMonEvents", "ChannelMonC$CM_search",
    "ChannelMonC$CM_state", "ChannelMonC$CM_lastBit", "ChannelMonC$CM_startSymBits",
    "ChannelMonC$CM_waiting", "radioTimingEvents", "SpiByteFifoC$nextByte", "SpiByteFifoC$state",
    "SpiByteFifoC$spdr", "SpiByteFifoC$radioState", "BcastM$BcastSeqno", "BcastM$FwdBuffer",
    "BcastM$iFwdBufHead", "BcastM$iFwdBufTail", "QueuedSendM$msgqueue", "QueuedSendM$enqueue_next",
    "QueuedSendM$dequeue_next", "QueuedSendM$retransmit", "QueuedSendM$fQueueIdle",
    "MultiHopEngineM$FwdBuffers", "MultiHopEngineM$FwdBufList", "MultiHopEngineM$iFwdBufHead",
    "MultiHopEngineM$iFwdBufTail", "MultiHopLEPSM$routeMsg", "MultiHopLEPSM$gfSendRouteBusy",
    "MultiHopLEPSM$BaseStation", "MultiHopLEPSM$NeighborTbl", "MultiHopLEPSM$gpCurrentParent",
    "MultiHopLEPSM$gbCurrentHopCount", "MultiHopLEPSM$gCurrentSeqNo", "MultiHopLEPSM$gwEstTicks",
    "MultiHopLEPSM$gUpdateInterval",
)

DEBUG_MODES = ("all", "boot", "clock", "task", "sched", "sensor", "led", "crypto", "route", "am", "crc",
               "packet", "encode", "radio", "logger", "adc", "i2c", "uart", "prog", "sounder", "time",
               "power", "sim", "queue", "simradio", "hardware", "simmem", "usr1", "usr2", "usr3", "temp",
               "error", "none")


def header(msg_type, mote, time, length):
    """The 14-byte header, big-endian."""
    return struct.pack(">HHqH", msg_type, mote, time, length)


def message(msg_type, mote, payload, time=0):
    return header(msg_type, mote, time, len(payload)) + payload


def packet(addr, am_type, data, group=GROUP, crc=0):
    """A 44-byte packet record: addr, type, group, length, 29 data bytes, crc,
    strength, ack, padding, time, the two security modes (little-endian)."""
    data = bytes(data)
    return (struct.pack("<HBBB", addr, am_type, group, len(data)) + data.ljust(29, b"\x00") +
            struct.pack("<HHBBHBB", crc, 0, 0, 0, 0, 0, 0))


def flood(seqno, command, argument):
    """A flooded application command: the flood header, the command, its argument."""
    return packet(BCAST, AM_QUORLCMDMSG, struct.pack("<hBI", seqno, command, argument))


def reading(origin, value, parent, seqno=1, source=None):
    """A reading as it leaves node 0 on its serial port: the multi-hop header
    (source, origin, seqno, hop count), then type 0, reading, parent, origin."""
    source = origin if source is None else source
    data = struct.pack("<HHhB", source, origin, seqno, 0) + struct.pack("<BHHH", 0, value, parent, origin)
    return packet(UART_ADDR, AM_QUORLMSG, data, crc=1)


def route_update(source, parent, hop, estimates=((0, 200), (3, 120))):
    """A route update as a neighbour sends it: the multi-hop header (its hop
    count in it), then its parent, the number of link estimates and the
    estimates (node, receive estimate)."""
    data = struct.pack("<HHhB", source, source, 1, hop) + struct.pack("<HB", parent, len(estimates))
    for node, est in estimates:
        data += struct.pack("<HB", node, est)
    return packet(BCAST, AM_MULTIHOPMSG, data)


def text(s, size):
    return s.encode().ljust(size, b"\x00")


def location(index, mote=0, byte=0, size=4):
    """The location a variable-resolve reply gives for variable `index` of the
    simulator's table (QuorlM$timer_rate is 6, of 4 bytes;
    MultiHopLEPSM$NeighborTbl is 85, of 256)."""
    return ((index + 1) << 20) | (mote * size + byte)


def gui_msg_seeds():
    return {
        "turn_on_mote5": header(TURN_ON, 5, 0, 0),
        "set_adc_mote3_port1": message(SET_ADC, 3, struct.pack("<BBH", 1, 0, 512)),
        "init_10_lossy": message(INIT, 0, struct.pack("<iBI", 10, 1, 1000), time=12345),
        "led_green": message(LED, 2, b"\x02"),
        "mote_count_reply": message(COUNT_REPLY, 0xFFFF, struct.pack("<H", 10) + b"\xff" * 125 + b"\x00"),
        "debug_text": message(DEBUG, 1, text("0: BOOT: Mote booting at time 0:0:2.12345675.\n", 512)),
        "unresolved_reply": message(RESOLVE_REPLY, 0xFFFF, struct.pack("<II", 0, 0xFFFFFFFF)),
        "request_reply": message(REQUEST_REPLY, 0xFFFF, struct.pack("<I", 4) + b"\x00\x08\x00\x00".ljust(256, b"\x00")),
        "radio_sent": message(RADIO_SENT, 4, route_update(4, 2, 2), time=TICKS_PER_SECOND),
        "uart_sent_reading": message(UART_SENT, 0, reading(3, 700, 2)),
        "adc_ready": message(ADC_READY, 1, struct.pack("<BBH", 1, 0, 433)),
        "resolve_command": message(RESOLVE, 0, text("MultiHopLEPSM$NeighborTbl", 256)),
        "request_command": message(REQUEST, 0, struct.pack("<IB3x", location(6), 4)),
        "link_prob": message(SET_LINK, 1, struct.pack("<HHI", 2, 0, 2500)),
        "interrupt": message(INTERRUPT, 0, struct.pack("<I", 7)),
        "event_mask": message(EVENT_MASK, 0, struct.pack("<H", 4)),
        "set_dbg": message(SET_DBG, 0, struct.pack("<Q", 1 << 20)),
        "set_rate": message(SET_RATE, 0, struct.pack("<I", 2500)),
    }


def command_seeds():
    s = TICKS_PER_SECOND
    return {
        "off_then_on": header(TURN_OFF, 1, 0, 0) + header(TURN_ON, 1, s // 100, 0),
        "flood_setrate": message(RADIO_SEND, 0, flood(1, QUORL_SETRATE, 1024)),
        "flood_sleep_wakeup": message(RADIO_SEND, 0, flood(1, QUORL_SLEEP, 0)) +
                              message(RADIO_SEND, 0, flood(2, QUORL_WAKEUP, 0)),
        "flood_focus": message(RADIO_SEND, 2, flood(1, QUORL_FOCUS, 3)) +
                       message(RADIO_SEND, 2, flood(2, QUORL_UNFOCUS, 0)),
        "uart_flood": message(UART_SEND, 0, flood(1, QUORL_SETRATE, 4096)),
        "route_update": message(RADIO_SEND, 1, route_update(2, 0, 1)),
        "reading_to_forward": message(RADIO_SEND, 2, packet(2, AM_QUORLMSG, reading(3, 512, 2)[5:5 + 14])),
        "short_injection": message(RADIO_SEND, 3, flood(1, QUORL_SETRATE, 2048)[:10]),
        "link_and_adc": message(SET_LINK, 0, struct.pack("<HHI", 1, 0, 10000)) +
                        message(SET_ADC, 1, struct.pack("<BBH", 1, 0, 900)) +
                        message(SET_ADC, 1, struct.pack("<BBH", 1, 0, 65535)),
        "rate_dbg_mask": message(SET_RATE, 0, struct.pack("<I", 1000)) +
                         message(SET_DBG, 0, struct.pack("<Q", 0xFFFFFFFFFFFFFFFF)) +
                         message(EVENT_MASK, 0, struct.pack("<H", 0xFFFF)),
        "resolve_and_read": message(RESOLVE, 1, text("QuorlM$timer_rate", 256)) + ACK +
                            message(REQUEST, 1, struct.pack("<IB3x", location(6, mote=1), 4)) + ACK,
        "resolve_reference": message(RESOLVE, 0, text("MultiHopLEPSM$gpCurrentParent", 256)) + ACK +
                             message(RESOLVE, 0, text("TimerM$mState", 256)) + ACK,
        "read_256": message(REQUEST, 0, struct.pack("<IB3x", location(85, size=256), 0)) + ACK,
        "mote_count": message(COUNT, 0, b"\x00") + ACK,
        "batch": header(BEGIN_BATCH, 0, 0, 0) + message(SET_ADC, 2, struct.pack("<BBH", 1, 0, 5)) +
                 message(COUNT, 0, b"\x00") + header(END_BATCH, 0, 0, 0),
        "interrupt_later": message(INTERRUPT, 0, struct.pack("<I", 7), time=s // 200),
        "invalid_mote": header(TURN_ON, 9, 0, 0) + message(COUNT, 0, b"\x00") + ACK,
        "long_payload": header(RADIO_SEND, 0, 0, 300) + flood(1, QUORL_SETRATE, 1024).ljust(300, b"\xee"),
        "reply_type_as_command": message(RESOLVE_REPLY, 0, struct.pack("<II", 0, 0)),
    }


def lossy_seeds():
    return {
        "chain": b"0:1:0.0\n1:0:0.0\n1:2:0.01\n2:1:0.01\n",
        "space_separator": b"12:7 0.25\n7:12 0.25\n",
        "exponents": b"3:4:1e-3\n4:3:2.5E-2\n5:6:1e+3\n",
        "self_and_far": b"3:3:0.1\n999:0:0.5\n1000:1:0.1\n0:1000:0.2\n",
        "no_final_line_feed": b"0:1:0.5\n1:0:0.5",
        "carriage_returns": b"0:1:0.5\r\n1:0:0.5\r\n",
        "tabs_and_blanks": b" \t0:1:1\n\n\t1:0:-0.5\t2:3:.5 ",
        "empty_numbers": b"::0.5\n:1:1\n",
        "long_token": b"0:1:0." + b"1" * 140 + b"\n1:0:0.5\n",
        "space_before_colon": b"3 :4:0.1\n",
    }


def state_seeds():
    return {
        "empty": b"",
        "record": b"7 4000000 10584\n",
        "largest": b"32767 9223372036854775807 65535\n",
        "no_line_feed": b"1 0 10584",
        "hexadecimal": b"0x10 0x3d0900 0x2958\n",
        "too_large": b"32768 0 10584\n",
        "two_blanks": b"1  2 3\n",
        "rate_text": b"2.5",
        "dbg_modes": b"all,-radio,boot",
        "one_digit": b"1",
    }


def events_seeds():
    s = TICKS_PER_SECOND
    start = message(INIT, 0, struct.pack("<iBI", 5, 1, 100000))
    readings = (message(UART_SENT, 0, reading(2, 711, 0), time=120 * s) +
                message(UART_SENT, 0, reading(4, 640, 2, seqno=7, source=2), time=121 * s))
    others = (message(DEBUG, 3, text("\n3: AM: sending\r\tdone\x7f\n", 512), time=s) +
              message(RADIO_SENT, 1, route_update(1, 0, 1), time=2 * s) +
              message(ADC_READY, 1, struct.pack("<BBH", 1, 0, 433), time=2 * s) +
              message(LED, 2, b"\x07", time=3 * s) +
              message(INTERRUPT_EV, 0xFFFF, struct.pack("<I", 7), time=3 * s) +
              message(UART_SENT, 1, reading(1, 5, 0), time=4 * s))
    replies = (ACK + message(COUNT_REPLY, 0xFFFF, struct.pack("<H", 5) + b"\xff" * 125 + b"\x00") +
               ACK + message(RESOLVE_REPLY, 0xFFFF, struct.pack("<II", location(6), 4)) +
               ACK + message(REQUEST_REPLY, 0xFFFF, struct.pack("<I", 4) + struct.pack("<I", 2048).ljust(256, b"\x00")))
    return {
        "watch": start + readings,
        "other_events": start + others,
        "negative_time": start + message(UART_SENT, 0, reading(2, 1, 0), time=-5),
        "cut_message": start + header(DEBUG, 0, 0, 512) + b"abc",
        "query_replies": replies,
        "no_motes": ACK + message(COUNT_REPLY, 0xFFFF, b"\x00" * 128),
        # Two deliveries 53 ticks apart some 68,000 simulated years into a run.
        "large_close_times": message(INIT, 0, struct.pack("<iBI", 5, 1, 1000), time=8646911284564197376) +
                             message(UART_SENT, 0, reading(1, 5, 0), time=8646911284564197429),
    }

PAYLOAD_BYTES = {
    DEBUG: 512, RADIO_SENT: 44, UART_SENT: 44, ADC_READY: 4, INIT: 9, INTERRUPT_EV: 4, LED: 1,
    TURN_ON: 0, TURN_OFF: 0, RADIO_SEND: 44, UART_SEND: 44, SET_LINK: 8, SET_ADC: 4, INTERRUPT: 4,
    SET_RATE: 4, SET_DBG: 8, RESOLVE: 256, RESOLVE_REPLY: 8, REQUEST: 8, REQUEST_REPLY: 260,
    COUNT: 1, COUNT_REPLY: 128, EVENT_MASK: 2, BEGIN_BATCH: 0, END_BATCH: 0,
}


def dict_value(data):
    """`data` as a libFuzzer dictionary string: text as it is (line feeds
    escaped), binary words byte by byte in hexadecimal."""
    text_like = all(0x20 <= b < 0x7F or b == 0x0A for b in data)
    out = ""
    for b in data:
        c = chr(b)
        out += c if text_like and b != 0x0A and c not in '"\\' else "\\x%02x" % b
    return '"' + out + '"'


def dictionary():
    entries = []
    for t, n in sorted(PAYLOAD_BYTES.items()):
        entries.append(("type_%d" % t, struct.pack(">H", t)))
    for n in sorted(set(PAYLOAD_BYTES.values())):
        entries.append(("length_%d" % n, struct.pack(">H", n)))
    for t, n in sorted(PAYLOAD_BYTES.items()):
        if t >= TURN_ON:
            entries.append(("header_%d" % t, header(t, 0, 0, n)))
    for i, name in enumerate(VARIABLES):
        entries.append(("var_%d" % i, name.encode()))
        entries.append(("location_%d" % i, struct.pack("<I", location(i, size=0))))
    entries += [
        ("ack", ACK), ("mote_65535", b"\xff\xff"), ("uart_addr", struct.pack("<H", UART_ADDR)),
        ("group", bytes([GROUP])), ("am_quorl", bytes([AM_QUORLMSG])), ("am_command", bytes([AM_QUORLCMDMSG])),
        ("am_route", bytes([AM_MULTIHOPMSG])), ("unresolved", b"\xff\xff\xff\xff"),
        ("second", struct.pack(">q", TICKS_PER_SECOND)), ("far_future", struct.pack(">q", 2 ** 62)),
        ("lossy_entry", b"0:1:0.5\n"), ("lossy_exponent", b"1e-3"), ("lossy_far_node", b"1000:"),
        ("lossy_last_node", b"999:"), ("state_record", b"1 0 10584\n"), ("state_port", b" 10584\n"),
        ("state_max_seqno", b"32767"), ("hex_prefix", b"0x"),
    ]
    for mode in DEBUG_MODES:
        entries.append(("dbg_" + mode, mode.encode()))
        entries.append(("dbg_not_" + mode, b",-" + mode.encode()))
    lines = ["# libFuzzer dictionary of the control protocol and the files the fuzz",
             "# targets read; written by fuzz/make_corpus.py.", ""]
    lines += ["%s=%s" % (name, dict_value(value)) for name, value in entries]
    with open(os.path.join(HERE, "protocol.dict"), "w") as f:
        f.write("\n".join(lines) + "\n")


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    write("gui_msg_fuzz", gui_msg_seeds())
    write("command_fuzz", command_seeds())
    write("lossy_file_fuzz", lossy_seeds())
    write("lumetra_state_fuzz", state_seeds())
    write("lumetra_events_fuzz", events_seeds())
    dictionary()


if __name__ == "__main__":
    main()
