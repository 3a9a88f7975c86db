"""The two connections of a front end: commands (acknowledged, queries
answered with a reply) and events (each answered with one byte).

Nothing the simulator sends is trusted: a header is checked before its
payload is read, and a payload is read only up to the length the header's
type allows. Waits for acknowledgements and replies are bounded.
"""
import socket

from . import protocol
from .errors import ProtocolError

# How long a command waits for its acknowledgement or reply.
REPLY_TIMEOUT_S = 10.0
_ACK = b"\0"
# Why a connection ends before the simulator has answered anything: all four
# slots of that port are taken.
COMMAND_SLOTS_TAKEN = "the simulator serves 4 command connections already"
EVENT_SLOTS_TAKEN = "the simulator serves 4 event connections already"


def connect(port, timeout=REPLY_TIMEOUT_S):
    """A TCP connection to the simulator's `port` on 127.0.0.1."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def _read_exact(sock, n, what, eof_ok=False):
    """`n` bytes; None when `eof_ok` and the peer closed before the first."""
    chunks = []
    got = 0
    while got < n:
        try:
            chunk = sock.recv(n - got)
        except socket.timeout:
            raise ProtocolError(f"the simulator sent no {what} within {sock.gettimeout():g} s") from None
        except OSError as e:
            raise ProtocolError(f"the connection failed while reading {what}: {e.strerror or e}") from None
        if not chunk:
            if eof_ok and got == 0:
                return None
            raise ProtocolError(f"the simulator closed the connection in the middle of {what}")
        chunks.append(chunk)
        got += len(chunk)
    return b"".join(chunks)


class CommandChannel:
    """The command connection. Not thread-safe."""

    def __init__(self, sock, timeout=REPLY_TIMEOUT_S):
        self._sock = sock
        self._sock.settimeout(timeout)
        self._in_batch = False
        self._answered = False

    def close(self):
        self._sock.close()

    def command(self, msg_type, mote, payload=b"", time=0):
        """Sends one command to take effect at `time` (ticks; 0: now), then waits for its
        acknowledgement (none inside a batch)."""
        self._send(protocol.encode_message(msg_type, mote, time, payload))
        if self._in_batch:
            return
        if self._answered:
            _read_exact(self._sock, 1, f"acknowledgement of command type {msg_type}")
            return
        # The first acknowledgement: a connection closed (or reset) before it
        # was refused for want of a slot.
        try:
            ack = _read_exact(self._sock, 1, f"acknowledgement of command type {msg_type}", eof_ok=True)
        except ProtocolError as e:
            if not isinstance(e.__context__, ConnectionResetError):
                raise
            ack = None
        if ack is None:
            raise ProtocolError(f"the simulator closed the command connection at once: {COMMAND_SLOTS_TAKEN}")
        self._answered = True

    def query(self, msg_type, mote, payload, reply_type):
        """Sends a query and returns (reply header, reply payload), acknowledging the reply."""
        if self._in_batch:
            raise ProtocolError("queries get no reply inside a batch")
        self.command(msg_type, mote, payload)
        header = protocol.decode_header(_read_exact(self._sock, protocol.HEADER_LENGTH, "reply header"))
        if header.type != reply_type:
            raise ProtocolError(f"the simulator answered command type {msg_type} with message type "
                                f"{header.type}, not {reply_type}")
        protocol.check_length(header)
        body = _read_exact(self._sock, header.length, f"reply of type {reply_type}")
        self._send(_ACK)
        return header, body

    def begin_batch(self):
        """From now on until end_batch() the simulator acknowledges nothing."""
        self._send(protocol.encode_message(protocol.BEGIN_BATCH, 0))
        self._in_batch = True

    def end_batch(self):
        self._in_batch = False
        self.command(protocol.END_BATCH, 0)

    def _send(self, data):
        try:
            self._sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            if not self._answered:
                raise ProtocolError(f"the simulator closed the command connection at once: {COMMAND_SLOTS_TAKEN}") from None
            raise ProtocolError("cannot send to the simulator's command port: the connection is closed") from None
        except OSError as e:
            raise ProtocolError(f"cannot send to the simulator's command port: {e.strerror or e}") from None


class EventChannel:
    """The event connection: whole messages, each to be acknowledged."""

    def __init__(self, sock):
        self._sock = sock
        self._sock.settimeout(None)
        self._greeted = False

    def close(self):
        self._sock.close()

    def next(self):
        """The next message's bytes, or None when the simulator has closed the connection."""
        try:
            head = _read_exact(self._sock, protocol.HEADER_LENGTH, "an event header", eof_ok=True)
        except ProtocolError as e:
            if self._greeted or not isinstance(e.__context__, ConnectionResetError):
                raise
            head = None
        if head is None:
            if not self._greeted:
                raise ProtocolError(f"the simulator closed the event connection before its start-up event: "
                                    f"{EVENT_SLOTS_TAKEN}")
            return None
        self._greeted = True
        header = protocol.decode_header(head)
        if header.type not in protocol.EVENT_TYPES:
            raise ProtocolError(f"the event connection carried message type {header.type}, not an event")
        protocol.check_length(header)
        return head + _read_exact(self._sock, header.length, f"the payload of event type {header.type}")

    def ack(self):
        """False when the simulator has gone (the next read then sees the end)."""
        try:
            self._sock.sendall(_ACK)
            return True
        except OSError:
            return False
