"""The client's codec against the byte images the simulator's own codec is
tested with (tests/unit/frontend/gui_msg_test.cpp, and the packet records of
tests/unit/lumetra/lumetra_test.cpp and lumetra_network_test.cpp)."""
import socket
import struct
import unittest

from varnel import client, events, protocol
from varnel.errors import ProtocolError


def h(text):
    return bytes.fromhex(text)


# KES_Msg sample_packet() of gui_msg_test.cpp: every field set, data[i] = -i - 1.
SAMPLE_PACKET = (h("dcfe 12 7d 07") + bytes((-i - 1) & 0xFF for i in range(29))
                 + h("0100 4433 01 99 0180 03 04"))


class HeaderTest(unittest.TestCase):
    def test_header_is_big_endian_and_round_trips(self):
        cases = [
            (protocol.TURN_ON, 5, 0, 0, "1000 0005 0000000000000000 0000"),
            (protocol.END_BATCH, 65535, -1, 65535, "1011 ffff ffffffffffffffff ffff"),
            (1, 0, -2**63, 14, "0001 0000 8000000000000000 000e"),
            (0xABCD, 0x1234, 0x0102030405060708, 0x0A0B, "abcd 1234 0102030405060708 0a0b"),
        ]
        for msg_type, mote, time, length, image in cases:
            header = protocol.Header(msg_type, mote, time, length)
            self.assertEqual(protocol.encode_header(header), h(image))
            self.assertEqual(protocol.decode_header(h(image)), header)

    def test_command_images(self):
        self.assertEqual(protocol.encode_message(protocol.TURN_ON, 5), h("1000 0005 0000000000000000 0000"))
        adc = protocol.encode_message(protocol.SET_ADC, 3, 0, protocol.set_adc_payload(1, 512))
        self.assertEqual(adc[:4], h("1005 0003"))
        self.assertEqual(adc[12:14], h("0004"))
        self.assertEqual((adc[14], adc[16:18]), (1, h("0002")))
        self.assertEqual(protocol.set_adc_payload(1, None)[2:], h("ffff"))
        self.assertEqual(protocol.set_link_payload(0x1234, 1.0), h("3412 0000 10270000"))
        self.assertEqual(protocol.request_payload(0x08049F00, 256), h("009f0408 00 000000"))
        self.assertEqual(protocol.resolve_payload("TimerM$mState"), b"TimerM$mState".ljust(256, b"\0"))
        with self.assertRaises(ProtocolError):
            protocol.encode_message(protocol.SET_RATE, 0, 0, b"\0")

    def test_header_length_that_disagrees_with_the_type_is_refused(self):
        for msg_type, length, ok in [(protocol.SET_ADC, 4, True), (protocol.SET_ADC, 3, False),
                                     (protocol.SET_ADC, 5, False), (protocol.TURN_ON, 1, False),
                                     (protocol.RADIO_SEND, 10, False), (protocol.RESOLVE, 65535, False),
                                     (4114, 0, False)]:
            header = protocol.Header(msg_type, 0, 0, length)
            message = protocol.encode_header(header) + bytes(length)
            if ok:
                protocol.check_length(header)
                self.assertEqual(protocol.decode_message(message)[0], header)
            else:
                self.assertRaises(ProtocolError, protocol.check_length, header)
                self.assertRaises(ProtocolError, protocol.decode_message, message)


class EventTest(unittest.TestCase):
    def test_start_event_image(self):
        image = h("0010 0000 00000001deadbeef 0009 0a000000 01 e8030000")
        event = events.decode(image)
        self.assertEqual((event.kind, event.mote, event.time), ("start", 0, 0x1DEADBEEF))
        self.assertEqual(event.record, protocol.Start(10, "lossy", 1000))
        self.assertEqual(protocol.decode_event(protocol.START_EVENT, h("feffffff 02 d0c0b0a0")),
                         protocol.Start(-2, "packet", 0xA0B0C0D0))

    def test_led_and_adc_payloads(self):
        for byte, leds in [(0x02, (False, True, False)), (0x07, (True, True, True)), (0xF9, (True, False, False))]:
            self.assertEqual(protocol.decode_event(protocol.LED_EVENT, bytes([byte])), protocol.Leds(*leds))
        # Any filler value is accepted.
        self.assertEqual(protocol.decode_event(protocol.ADC_EVENT, h("01ee0002")), protocol.Adc(1, 512))
        self.assertEqual(protocol.decode_event(protocol.ADC_EVENT, h("0700ff03")), protocol.Adc(7, 0x03FF))
        self.assertEqual(protocol.decode_event(protocol.INTERRUPT_EVENT, h("0df0feca")), protocol.Interrupt(0xCAFEF00D))

    def test_debug_event_is_526_bytes_and_its_text_at_most_511_characters(self):
        for text in ["", "x\n", "b" * 511, "c" * 600]:
            payload = text.encode()[:511].ljust(512, b"\0")
            message = protocol.encode_header(protocol.Header(protocol.DEBUG_EVENT, 4, 0, 512)) + payload
            self.assertEqual(len(message), 526)
            self.assertEqual(message[12:14], h("0200"))
            self.assertEqual(events.decode(message).text, text[:511])
        # A record without any NUL still gives 511 characters.
        self.assertEqual(protocol.decode_event(protocol.DEBUG_EVENT, b"z" * 512).text, "z" * 511)

    def test_packet_record_round_trips(self):
        packet = protocol.Packet.decode(SAMPLE_PACKET)
        self.assertEqual((packet.addr, packet.type, packet.group, packet.length), (0xFEDC, 18, 125, 7))
        self.assertEqual((packet.crc, packet.strength, packet.ack, packet.padding, packet.time,
                          packet.send_security_mode, packet.receive_security_mode), (1, 0x3344, 1, 0x99, 0x8001, 3, 4))
        self.assertEqual(packet.data[0], 0xFF)
        self.assertEqual(packet.encode(), SAMPLE_PACKET)
        for msg_type, kind in [(protocol.RADIO_EVENT, "radio"), (protocol.SERIAL_EVENT, "serial")]:
            message = protocol.encode_message(msg_type, 2, 9, SAMPLE_PACKET)
            self.assertEqual(events.decode(message).kind, kind)

    def test_every_wrong_payload_length_is_refused(self):
        for msg_type in protocol.EVENT_TYPES:
            size = protocol.PAYLOAD_SIZES[msg_type]
            for n in range(size + 2):
                if n != size:
                    with self.assertRaises(ProtocolError, msg=f"type {msg_type}, {n} bytes"):
                        protocol.decode_event(msg_type, bytes(n))
        self.assertRaises(ProtocolError, protocol.decode_event, protocol.TURN_ON, b"")
        reply = protocol.encode_message(protocol.RESOLVE_REPLY, 65535, 0, h("01000000 02000000"))
        for n in range(len(reply)):
            self.assertRaises(ProtocolError, protocol.decode_message, reply[:n])


class ReplyTest(unittest.TestCase):
    def test_resolve_failure_reply_image(self):
        header, payload = protocol.decode_message(h("100a ffff 000000000000002a 0008 00000000 ffffffff"))
        self.assertEqual(header, protocol.Header(protocol.RESOLVE_REPLY, 65535, 42, 8))
        self.assertEqual(protocol.decode_resolve_reply(payload), (0, protocol.UNRESOLVED_LENGTH))

    def test_mote_count_reply_marks_motes_most_significant_bit_first(self):
        header, payload = protocol.decode_message(h("100e ffff 0000000000000000 0080 0a00") + b"\xff" * 125 + b"\0")
        total, marked = protocol.decode_mote_count_reply(payload)
        self.assertEqual((header.type, total, len(marked)), (protocol.MOTE_COUNT_REPLY, 10, 1000))
        sparse = h("0000 8001") + bytes(124)
        self.assertEqual(protocol.decode_mote_count_reply(sparse)[1], {0, 15})

    def test_request_reply_length_beyond_its_value_is_refused(self):
        value = bytes(255 - i for i in range(256))
        self.assertEqual(protocol.decode_request_reply(struct.pack("<I", 256) + value), value)
        self.assertEqual(protocol.decode_request_reply(struct.pack("<I", 3) + value), value[:3])
        for n in (257, 0xFFFFFFFF):
            self.assertRaises(ProtocolError, protocol.decode_request_reply, struct.pack("<I", n) + value)


def record(msg_type, data, length, addr=0xFFFF):
    return protocol.Packet(addr, msg_type, 125, length, data.ljust(29, b"\0"))


# reading(3, 3, 2, 7, 2, 512, 2), route_update(3, 2, 2, 1, {{1,10},{2,20},{4,40}}) and
# flood(setrate, 4, 0x01020304) of tests/unit/lumetra/lumetra_events.h.
READING = h("0300 0300 0700 02") + h("00 0002 0200 0300")
ROUTE = h("0300 0300 0100 02") + h("0200 03") + h("01000a 020014 040028")
FLOOD = h("0400 02 04030201")


class PacketContentsTest(unittest.TestCase):
    def test_records_are_read_only_as_far_as_their_length_announces(self):
        cases = [
            ("whole reading", record(17, READING, 14, 2), protocol.Reading(3, 512, 2, 3, 7, 2)),
            ("reading one byte short", record(17, READING, 13, 2), None),
            ("reading without its header", record(17, READING, 6, 2), None),
            ("reading longer than a record", record(17, READING, 255, 2), protocol.Reading(3, 512, 2, 3, 7, 2)),
            ("route with 3 estimates", record(250, ROUTE, 19),
             protocol.RouteUpdate(3, 2, 2, 1, ((1, 10), (2, 20), (4, 40)))),
            ("route cut inside its third estimate", record(250, ROUTE, 18),
             protocol.RouteUpdate(3, 2, 2, 1, ((1, 10), (2, 20)))),
            ("route without its parent", record(250, ROUTE, 9), None),
            ("flood with its argument", record(18, FLOOD, 7), protocol.Flood(4, "setrate", 0x01020304)),
            ("flood cut inside its argument", record(18, FLOOD, 5), protocol.Flood(4, "setrate", 0x0304)),
            ("flood without its command", record(18, FLOOD, 2), None),
        ]
        for what, packet, contents in cases:
            self.assertEqual(packet.contents(), contents, what)
        lying = record(250, ROUTE[:9] + b"\xff" + ROUTE[10:], 255)
        self.assertEqual(len(lying.contents().estimates), 6)

    def test_flood_packet_is_the_record_lumetra_floods(self):
        image = protocol.flood_packet(0x0102, "setrate", 4096).encode()
        self.assertEqual(image[:12], h("ffff 12 7d 07 0201 02 00100000"))
        image = protocol.flood_packet(3, "focus", 5).encode()
        self.assertEqual(image[5:12], h("0300 05 05000000"))
        self.assertEqual(image[12:], bytes(32))
        self.assertRaises(ValueError, protocol.flood_packet, 32768, "sleep")
        self.assertRaises(ValueError, protocol.flood_packet, 1, "nap")

    def test_serial_reading_at_node_0_is_a_reading_event(self):
        packet = record(17, READING, 14, 126).encode()
        self.assertEqual(events.decode(protocol.encode_message(protocol.SERIAL_EVENT, 0, 0, packet)).kind, "reading")
        self.assertEqual(events.decode(protocol.encode_message(protocol.SERIAL_EVENT, 1, 0, packet)).kind, "serial")
        self.assertEqual(events.decode(protocol.encode_message(protocol.RADIO_EVENT, 0, 0, packet)).reading.origin, 3)


class ChannelTest(unittest.TestCase):
    """The connections against a peer that sends what it likes."""

    def peer(self, sent):
        ours, theirs = socket.socketpair()
        self.addCleanup(ours.close)
        self.addCleanup(theirs.close)
        theirs.sendall(sent)
        return ours, theirs

    def test_hostile_replies_are_refused(self):
        count = protocol.encode_message(protocol.MOTE_COUNT_REPLY, 65535, 0, h("0300") + bytes(126))
        wrong_length = count[:12] + h("0081") + count[14:] + b"\0"
        # (what the peer sends before it stops writing, the error; None: a good reply)
        cases = [
            (b"\0" + count, None),
            (b"\0" + protocol.encode_message(protocol.RESOLVE_REPLY, 65535, 0, bytes(8)),
             "with message type 4106, not 4110"),
            (b"\0" + wrong_length, "carries 128 payload bytes, the header says 129"),
            (b"\0" + count[:40], "closed the connection in the middle of reply of type 4110"),
            # Closed before any acknowledgement: the simulator had no slot for the connection.
            (b"", "closed the command connection at once: the simulator serves 4 command connections already"),
        ]
        for sent, error in cases:
            ours, theirs = self.peer(sent)
            theirs.shutdown(socket.SHUT_WR)
            channel = client.CommandChannel(ours)
            if error is None:
                _, body = channel.query(protocol.MOTE_COUNT, 0, protocol.MOTE_COUNT_PAYLOAD, protocol.MOTE_COUNT_REPLY)
                self.assertEqual(protocol.decode_mote_count_reply(body)[0], 3)
                self.assertEqual(theirs.recv(100)[-1:], b"\0", "the reply is acknowledged")
            else:
                with self.assertRaises(ProtocolError) as caught:
                    channel.query(protocol.MOTE_COUNT, 0, protocol.MOTE_COUNT_PAYLOAD, protocol.MOTE_COUNT_REPLY)
                self.assertIn(error, str(caught.exception))
        # A simulator that never answers.
        ours, _ = self.peer(b"")
        with self.assertRaisesRegex(ProtocolError, "sent no acknowledgement of command type 4096 within 0.2 s"):
            client.CommandChannel(ours, timeout=0.2).command(protocol.TURN_ON, 1)

    def test_event_stream_takes_only_whole_events(self):
        adc = protocol.encode_message(protocol.ADC_EVENT, 1, 5, h("01000002"))
        ours, theirs = self.peer(adc + adc[:10])
        theirs.shutdown(socket.SHUT_WR)
        stream = client.EventChannel(ours)
        self.assertEqual(stream.next(), adc)
        self.assertRaisesRegex(ProtocolError, "in the middle of an event header", stream.next)
        ours, theirs = self.peer(protocol.encode_message(protocol.RESOLVE_REPLY, 65535, 0, bytes(8)))
        self.assertRaisesRegex(ProtocolError, "carried message type 4106, not an event", client.EventChannel(ours).next)
        ours, theirs = self.peer(adc)
        theirs.shutdown(socket.SHUT_WR)
        stream = client.EventChannel(ours)
        self.assertEqual(stream.next(), adc)
        self.assertIsNone(stream.next(), "the end between messages")
        # Closed before the first message: the simulator had no slot for the connection.
        ours, theirs = self.peer(b"")
        theirs.shutdown(socket.SHUT_WR)
        self.assertRaisesRegex(ProtocolError, "before its start-up event: the simulator serves 4 event connections "
                               "already", client.EventChannel(ours).next)


class DebugMaskTest(unittest.TestCase):
    def test_names_as_in_dbg(self):
        error = 1 << 31
        self.assertEqual(protocol.debug_mask("radio"), (1 << 12) | error)
        self.assertEqual(protocol.debug_mask("all,-queue"), ((1 << 64) - 1) & ~((1 << 22) | error))
        self.assertEqual(protocol.debug_mask("none"), 0)
        for bad in ("", ",", "radi0"):
            self.assertRaises(ValueError, protocol.debug_mask, bad)


if __name__ == "__main__":
    unittest.main()
