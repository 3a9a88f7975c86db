"""One simulator run driven from Python.

    with Simulation(5, topology="examples/even_chain.nss", seed=1, time=300) as sim:
        for event in sim.events("reading"):
            print(event.seconds, event.reading.origin, event.reading.value)
        print(sim.stats().table())

The simulator starts with -gui on two free ports of its own, so no mote
boots before the event connection opens: commands sent before the first
event (link losses, floods scheduled with `at=`) are in place from time 0.
The event connection opens with the first call that reads events. Each event
is acknowledged when the next one is asked for, so the simulation waits while
a script handles an event, and a command sent then takes effect at that
event's time. Every event read is also written to a recording in the run's
folder, from which stats() and energy() ask lumetra for the figures.

A run that reached its end (its time limit, or Ctrl-C) closes with the
end-of-run event; an event connection that closes without it means the
simulator died (killed, crashed), and the iteration raises SimulatorDied. A
simulator that sends no run-info event predates both events: for it the
exit status alone tells.
"""
import contextlib
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time as clock
import weakref

from . import binaries, client, events as ev, metrics, protocol
from .errors import MoteOutOfRange, NameNotResolved, ProtocolError, SimulatorDied, SimulatorExited, VarnelError

MAX_MOTES = 1000
# Ports are drawn below 32768, the start of the kernel's range for the local
# ports of outgoing connections: a port the kernel handed out could be given
# to another connection before the simulator binds it.
PORT_RANGE = (20000, 32000)
# The sensing interval at boot, in timer ticks (1024 a second): the motes' timers
# take none below 3 or above this, and stop sampling instead.
SAMPLE_INTERVAL_RANGE = (3, 2147483392)
_START_ATTEMPTS = 3
_EXIT_TIMEOUT_S = 10.0


def free_port(taken=()):
    """A port of 127.0.0.1 in PORT_RANGE that could be bound a moment ago."""
    for _ in range(1000):
        port = random.randrange(*PORT_RANGE)
        if port in taken:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise VarnelError(f"no free port between {PORT_RANGE[0]} and {PORT_RANGE[1]}")


def check_sample_interval(ticks):
    """ValueError unless `ticks` is None or a sensing interval the motes' timers take."""
    low, high = SAMPLE_INTERVAL_RANGE
    if ticks is None:
        return
    if isinstance(ticks, bool) or not isinstance(ticks, int) or not low <= ticks <= high:
        raise ValueError(f"the sample interval is whole timer ticks (1024 a second) from {low} to {high}, "
                         f"not {ticks!r}: 0, 1, 2 and above {high} would stop the sampling")


def _listening_ports(pid):
    """The TCP ports process `pid` listens on, from /proc; None where /proc cannot tell."""
    try:
        inodes = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            with contextlib.suppress(OSError):
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
        with open("/proc/net/tcp") as f:
            rows = [line.split() for line in f.readlines()[1:]]
    except OSError:
        return None
    return {int(r[1].rsplit(":", 1)[1], 16) for r in rows if len(r) > 9 and r[3] == "0A" and r[9] in inodes}


def _stop(process):
    """Ends `process`: Ctrl-C first, the kill signal if it does not go."""
    if process.poll() is not None:
        return
    with contextlib.suppress(ProcessLookupError):
        process.send_signal(signal.SIGINT)
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def _signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return str(number)


# Where the platform allows it, the simulator is started with a death signal,
# so that it ends with the Python process even when that one is killed.
_SETPRIV = shutil.which("setpriv") if sys.platform.startswith("linux") else None


class Simulation:
    """A simulator process, its two connections and the recording of its events.

    motes: 1 to 1000. topology: a connectivity file for the lossy radio (else the
    simple radio). seed: the simulator's -seed. time: simulated seconds (-t; None:
    no limit). rate: at most this many times real time (-l; None: unpaced).
    extra_args: more simulator options ("-b=0", "-a=random", ...). dbg: debug modes
    as in DBG ("route,usr1"; default none), which arrive as debug events. power:
    the power-state lines that energy() needs (-p and the power mode).
    sample_interval: the sensing application's interval at boot in timer ticks
    (1024 a second; 3 to 2147483392; None: the application's own). image: the
    node image to run, by name: the simulator varnel-NAME beside varnel (None or
    "quorl": the shipped sensing image, varnel itself). binary, lumetra: the
    binaries (see varnel.binaries); binary= names a simulator of any image. workdir: a folder to keep the
    run's files in (recording, standard output and error); by default a temporary
    one, removed at close().
    """

    def __init__(self, motes, topology=None, seed=None, time=None, rate=None, extra_args=(), *,
                 dbg=None, power=False, sample_interval=None, image=None, binary=None, lumetra=None,
                 workdir=None, start_timeout=10.0):
        if isinstance(motes, bool) or not isinstance(motes, int) or not 1 <= motes <= MAX_MOTES:
            raise ValueError(f"the mote count is a whole number from 1 to {MAX_MOTES}, not {motes!r}")
        if time is not None and (isinstance(time, bool) or not isinstance(time, int) or time < 0):
            raise ValueError(f"the simulated time is a whole number of seconds, 0 or more, not {time!r}")
        check_sample_interval(sample_interval)
        if topology is not None and not os.path.isfile(topology):
            raise FileNotFoundError(f"topology file {topology!r} does not exist")
        self.motes = motes
        self.time = time
        if image is not None and binary is not None:
            raise ValueError(f"give the node image by name (image={image!r}) or its simulator (binary={binary!r}), "
                             "not both")
        self._binary = binaries.find_image(image, binary)
        # The image the run is of: its name, or for a binary given the one its file name tells.
        self.image = binaries.image_of(self._binary) if binary is not None else binaries.image_name(image)
        self._lumetra = lumetra
        args = ["-gui", "-nodbgout", "-l=inf" if rate is None else f"-l={rate}"]
        if topology is not None:
            args.append(f"-rf={os.path.abspath(topology)}")
        if seed is not None:
            args.append(f"-seed={int(seed)}")
        if time is not None:
            args.append(f"-t={time}")
        if power:
            args.append("-p")
        if sample_interval is not None:
            args.append(f"-sample={sample_interval}")
        self._args = [*args, *map(str, extra_args), str(motes)]
        modes = [dbg] if dbg else []
        if power:
            modes.append("power")
        self._dbg = ",".join(modes)
        self._power = power
        self._own_workdir = workdir is None
        self.workdir = None if workdir is None else os.path.abspath(workdir)
        self.recording = None
        self._start_timeout = start_timeout
        self.process = None
        self.command_port = self.event_port = None
        self._commands = self._events = self._record = None
        self._pending_ack = False
        self._seqno = 0
        self.finished = False
        self.run_info = None  # the dict of the run-info event, once it came
        self.end_reason = None  # protocol.END_TIME_LIMIT or END_INTERRUPTED, once the end event came
        self.events_read = 0
        self._last_time = 0
        self._closed = False

    @property
    def command_line(self):
        """The simulator's command line, its binary first (the ports go in its environment)."""
        return [self._binary, *self._args]

    # -- life cycle ---------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        """Starts the simulator and connects the command port."""
        if self.workdir is None:
            self.workdir = tempfile.mkdtemp(prefix="varnel-sim-")
        os.makedirs(self.workdir, exist_ok=True)
        self.recording = os.path.join(self.workdir, "events.rec")
        for _ in range(_START_ATTEMPTS):
            if self._spawn():
                break
        else:
            raise VarnelError(f"the simulator did not open its ports within {self._start_timeout:g} s "
                              f"in {_START_ATTEMPTS} attempts")
        self._commands = client.CommandChannel(client.connect(self.command_port))
        count = self.mote_count()
        if count != self.motes:
            raise ProtocolError(f"the simulator on port {self.command_port} has {count} motes, not {self.motes}")

    def _spawn(self):
        """Runs the simulator on fresh ports; False when it did not listen on them in time
        (another process took one first)."""
        self.command_port = free_port()
        self.event_port = free_port({self.command_port})
        env = dict(os.environ, VARNEL_COMMAND_PORT=str(self.command_port),
                   VARNEL_EVENT_PORT=str(self.event_port), DBG=self._dbg)
        command = self.command_line
        if _SETPRIV:
            command = [_SETPRIV, "--pdeathsig", "KILL", *command]
        with open(self._path("varnel.out"), "wb") as out, open(self._path("varnel.err"), "wb") as err:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                            cwd=self.workdir, env=env)
        # Ends the simulator also when this object is dropped without close().
        weakref.finalize(self, _stop, self.process)
        wanted = {self.command_port, self.event_port}
        deadline = clock.monotonic() + self._start_timeout
        while clock.monotonic() < deadline:
            if self.process.poll() is not None:
                raise SimulatorExited(f"the simulator exited with status {self.process.returncode} at start: "
                                      f"{self._stderr_tail() or 'no message'}", self.process.returncode,
                                      self._stderr_tail())
            ports = _listening_ports(self.process.pid)
            if ports is None:
                with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", self.command_port), 1):
                    return True
            elif wanted <= ports:
                return True
            clock.sleep(0.01)
        _stop(self.process)
        return False

    def close(self):
        """Closes the connections, ends the simulator if it still runs, removes a temporary folder."""
        if self._closed:
            return
        self._closed = True
        try:
            for channel in (self._commands, self._events):
                if channel is not None:
                    channel.close()
            if self._record is not None:
                self._record.close()  # may fail (a full disk): the simulator still ends, the folder still goes
        finally:
            try:
                if self.process is not None:
                    _stop(self.process)
            finally:
                if self._own_workdir and self.workdir is not None:
                    shutil.rmtree(self.workdir, ignore_errors=True)

    def _path(self, name):
        return os.path.join(self.workdir, name)

    def _stderr_tail(self, limit=2000):
        try:
            with open(self._path("varnel.err"), "rb") as f:
                return f.read()[-limit:].decode("utf-8", "replace").strip()
        except OSError:
            return ""

    # -- events -------------------------------------------------------------

    def events(self, kinds=None, motes=None):
        """The run's events from here on, decoded, until the simulation ends.

        kinds: one kind or several of "start", "reading" (a reading handed to node 0's
        serial port), "debug", "radio", "serial", "adc", "leds", "interrupt", "run_info"
        (how the run was made, right after "start") and "end" (the last event of a run
        that reached its end); motes: mote numbers. Events left out by the filters are
        read, recorded and acknowledged all the same. SimulatorDied when the simulator
        goes before the end of its run.
        """
        wanted = ev.kind_set(kinds)
        at = None if motes is None else {motes} if isinstance(motes, int) else set(motes)
        while True:
            event = self._next_event()
            if event is None:
                return
            if (wanted is None or event.kind in wanted) and (at is None or event.mote in at):
                yield event

    def run(self, until=None):
        """Reads (and acknowledges) events until simulated second `until` or the end; the count read."""
        limit = None if until is None else round(until * protocol.TICKS_PER_SECOND)
        n = 0
        for event in self.events():
            n += 1
            if limit is not None and event.time >= limit:
                break
        return n

    def _next_event(self):
        if self.finished:
            return None
        if self._events is None:
            self._open_events()
        if self._pending_ack:
            self._pending_ack = False
            self._events.ack()
        raw = self._events.next()
        if raw is None:
            self._end()
            return None
        self._record.write(metrics.stored(raw))
        self.events_read += 1
        event = ev.decode(raw)
        self._last_time = event.time
        if event.kind == "run_info":
            self.run_info = event.record.info
        elif event.kind == "end":
            self.end_reason = event.record.reason
        if event.kind in ("start", "run_info"):
            # The simulator drops a client that leaves its start-up event unacknowledged
            # for a few seconds; the run-info event comes with it, before any mote boots.
            self._events.ack()
        else:
            self._pending_ack = True
        return event

    def _open_events(self):
        if self.process is None:
            raise VarnelError("the simulation is not started (use it in a with block or call start())")
        self._record = open(self.recording, "wb")
        self._record.write(metrics.RECORDING_HEADER)
        self._events = client.EventChannel(client.connect(self.event_port))

    def _end(self):
        """The simulator closed the event connection: it has ended, or must be ending."""
        self.finished = True
        self._record.flush()
        try:
            status = self.process.wait(_EXIT_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            raise ProtocolError("the simulator closed the event connection but goes on running") from None
        if self.run_info is not None and self.end_reason is None:
            how = f"killed by signal {_signal_name(-status)}" if status < 0 else f"exit status {status}"
            raise SimulatorDied(f"the simulator died before the end of its run ({how}, last event at "
                                f"{self._last_time / protocol.TICKS_PER_SECOND:g} s): "
                                f"{self._stderr_tail() or 'no message'}", status, self._stderr_tail())
        if status != 0:
            raise SimulatorExited(f"the simulator exited with status {status}: "
                                  f"{self._stderr_tail() or 'no message'}", status, self._stderr_tail())

    # -- results ------------------------------------------------------------

    def stats(self, since=None, until=None):
        """The Stats of the events read so far (all of them after run()); `since` and `until`
        (simulated seconds) count only the readings taken in [since, until)."""
        self._flush()
        return metrics.stats(self.recording, self._lumetra, since=since, until=until)

    def energy(self):
        """The energy figures of the events read so far, up to the time limit when the run
        has reached it (needs power=True; EnergyUnavailable without `lumetra energy`)."""
        if not self._power:
            raise VarnelError("energy needs the power-state lines: create the Simulation with power=True")
        self._flush()
        return metrics.energy(self.recording, self.time if self.finished else None, self._lumetra)

    def _flush(self):
        if self._record is None:
            raise VarnelError("no events were read yet: call run() or iterate over events() first")
        self._record.flush()

    # -- commands -------------------------------------------------------------

    def _check_mote(self, mote, what="mote"):
        if isinstance(mote, bool) or not isinstance(mote, int) or not 0 <= mote < self.motes:
            raise MoteOutOfRange(f"{what} {mote!r} is out of range: the simulation has {self.motes} "
                                 f"motes (0 to {self.motes - 1})")

    @staticmethod
    def _ticks(at):
        """The header time of a command: `at` simulated seconds, or now."""
        if at is None:
            return 0
        if at < 0:
            raise ValueError(f"a command time is 0 seconds or later, not {at}")
        return round(at * protocol.TICKS_PER_SECOND)

    def _channel(self):
        if self._commands is None:
            raise VarnelError("the simulation is not started (use it in a with block or call start())")
        if self.finished:
            raise VarnelError("the simulation has ended: it takes no more commands")
        return self._commands

    def _command(self, msg_type, mote, payload=b"", at=None):
        self._channel().command(msg_type, mote, payload, self._ticks(at))

    def turn_on(self, mote, at=None):
        """Turns `mote` on, now or at simulated second `at`."""
        self._check_mote(mote)
        self._command(protocol.TURN_ON, mote, at=at)

    def turn_off(self, mote, at=None):
        self._check_mote(mote)
        self._command(protocol.TURN_OFF, mote, at=at)

    def set_rate(self, scale):
        """Runs the simulation at most `scale` times real time (0: hold it)."""
        if scale < 0:
            raise ValueError(f"a simulation rate is 0 or more, not {scale}")
        self._command(protocol.SET_RATE, 0, protocol.set_rate_payload(round(scale * 1000)))

    def set_adc(self, mote, port, value):
        """Fixes what ADC `port` of `mote` reads (the light sensor is port 1); None: random again."""
        self._check_mote(mote)
        if not 0 <= port <= 255 or (value is not None and not 0 <= value < 65535):
            raise ValueError(f"ADC port 0 to 255 and value 0 to 65534, not port {port}, value {value}")
        self._command(protocol.SET_ADC, mote, protocol.set_adc_payload(port, value))

    def set_link(self, sender, receiver, loss):
        """The loss probability (0 to 1, in steps of 0.0001) of the link from `sender` to `receiver`."""
        self._check_mote(sender, "sending mote")
        self._check_mote(receiver, "receiving mote")
        self._command(protocol.SET_LINK, sender, protocol.set_link_payload(receiver, loss))

    def set_debug(self, modes):
        """Replaces the debug modes: names as in DBG ("route,usr1", "all,-queue") or a mask."""
        mask = protocol.debug_mask(modes) if isinstance(modes, str) else modes
        self._command(protocol.SET_DEBUG, 0, protocol.set_debug_payload(mask))

    def set_event_mask(self, mask):
        """Only events whose type bit is in `mask` (protocol.DEBUG_EVENT | ...) are sent."""
        self._command(protocol.SET_EVENT_MASK, 0, protocol.set_event_mask_payload(mask))

    def inject_radio(self, mote, packet, at=None):
        """Hands a protocol.Packet to `mote` as if its radio had received it."""
        self._check_mote(mote)
        self._command(protocol.RADIO_SEND, mote, packet.encode(), at)

    def inject_serial(self, mote, packet, at=None):
        """Hands a protocol.Packet to `mote` as if it had come over its serial port."""
        self._check_mote(mote)
        self._command(protocol.SERIAL_SEND, mote, packet.encode(), at)

    def interrupt(self, marker, at=None):
        """Asks for an "interrupt" event carrying `marker` at simulated second `at` (or now)."""
        self._command(protocol.INTERRUPT, 0, protocol.interrupt_payload(marker), at)

    @contextlib.contextmanager
    def batch(self):
        """Commands inside the block go out without waiting for each acknowledgement."""
        channel = self._channel()
        channel.begin_batch()
        try:
            yield self
        finally:
            channel.end_batch()

    # -- queries --------------------------------------------------------------

    def mote_count(self):
        _, body = self._channel().query(protocol.MOTE_COUNT, 0, protocol.MOTE_COUNT_PAYLOAD,
                                       protocol.MOTE_COUNT_REPLY)
        return protocol.decode_mote_count_reply(body)[0]

    def resolve(self, mote, name):
        """(location, size) of variable `name` ("TimerM$mState") of `mote`."""
        self._check_mote(mote)
        _, body = self._channel().query(protocol.RESOLVE, mote, protocol.resolve_payload(name),
                                       protocol.RESOLVE_REPLY)
        addr, size = protocol.decode_resolve_reply(body)
        if size == protocol.UNRESOLVED_LENGTH:
            raise NameNotResolved(f"no variable is named {name!r} (names look like TimerM$mState)")
        return addr, size

    def request(self, addr, length):
        """`length` bytes (1 to 256) at a location that resolve() gave."""
        _, body = self._channel().query(protocol.REQUEST, 0, protocol.request_payload(addr, length),
                                       protocol.REQUEST_REPLY)
        return protocol.decode_request_reply(body)

    def read_variable(self, mote, name):
        """The bytes of variable `name` of `mote`, as the mote holds them (little-endian)."""
        addr, size = self.resolve(mote, name)
        data = b""
        while len(data) < size:
            n = min(256, size - len(data))
            part = self.request(addr + len(data), n)
            if len(part) != n:
                raise ProtocolError(f"the simulator returned {len(part)} of the {n} bytes at offset "
                                    f"{len(data)} of {name!r}")
            data += part
        return data

    def read_int(self, mote, name, signed=False):
        """A variable of 1, 2, 4 or 8 bytes as a number."""
        data = self.read_variable(mote, name)
        if len(data) not in (1, 2, 4, 8):
            raise ValueError(f"{name!r} is {len(data)} bytes, not a number; use read_variable()")
        return int.from_bytes(data, "little", signed=signed)

    # -- flooded application commands -------------------------------------------

    def flood(self, command, argument=0, mote=0, at=None):
        """Floods `command` ("sleep", "wakeup", "setrate", "focus", "unfocus") from `mote`,
        now or at simulated second `at`, and returns its sequence number.

        A mote obeys a flood only when its number is greater than the count of floods
        it has accepted, so the floods of one Simulation are numbered 1, 2, 3, ...:
        schedule them in the order of their times.
        """
        self._check_mote(mote)
        if command == "focus":
            self._check_mote(argument, "mote to focus on")
        seqno = self._seqno + 1
        self._command(protocol.RADIO_SEND, mote, protocol.flood_packet(seqno, command, argument).encode(), at)
        self._seqno = seqno
        return seqno

    def sleep(self, mote=0, at=None):
        """Floods "sleep": the motes stop sampling."""
        return self.flood("sleep", 0, mote, at)

    def wakeup(self, mote=0, at=None):
        """Floods "wakeup": sleeping motes sample again, every 2048 timer ticks."""
        return self.flood("wakeup", 0, mote, at)

    def setrate(self, ticks, mote=0, at=None):
        """Floods a new sampling interval in timer ticks (1024 a second; 3 to 2147483392)."""
        return self.flood("setrate", ticks, mote, at)

    def focus(self, target, mote=0, at=None):
        """Floods "focus": `target` samples every 1000 ticks and chirps, the others too sample faster."""
        return self.flood("focus", target, mote, at)

    def unfocus(self, mote=0, at=None):
        return self.flood("unfocus", 0, mote, at)
