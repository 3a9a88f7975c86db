#!/usr/bin/env python3
"""L2, the collision micro-test: two motes send one packet each to mote 0,
the second one `offset` ticks after the first; which of the two does mote 0
take, under the bit-level radio and under the packet-level radio?

Two arrangements of three motes, every link clean (loss 0.0):

- hidden pair: motes 1 and 2 each hear mote 0 and are heard by it, but not
  each other, so carrier sense cannot keep them apart;
- exposed pair: all three hear each other, so the later sender defers unless
  both decide within the same few channel samples.

    collision_sweep.py                  # the short sweep (part of the validation)
    collision_sweep.py --full           # more offsets and repetitions
    collision_sweep.py --jobs 2 --binary build/release/varnel
    collision_sweep.py --variant no-collisions --expect-failure

The gate: at every offset, for each pair and each of the two packets, the
packet model's reception fraction is within 0.05 of the bit model's.

How a trial is made. The front end cannot make a mote send: an injected radio
packet is handed to the mote as if it had been received. The one packet that a
mote sends on at once is a new flood (AM type 18): its broadcast component
queues a rebroadcast of it. So the trial injects a flood ("rootbeacon", a
command the application ignores) into mote 1 at T and into mote 2 at
T + offset; each mote rebroadcasts it through its ordinary send path (queue,
active messages, carrier sense, frame). The flood's argument carries the
trial number and the sender, so every copy of the packet says which it is.

A flood spreads until every mote has counted it, so the sequence numbers are
chosen to stop it at the first hop. A mote takes a flood when its sequence
number is above the count of floods it has taken, and the count grows by one
per flood taken:
- mote 0 is made to count many floods before motes 1 and 2 start (they are
  switched off until then), so that it takes none of the trials' floods and
  never sends during a trial;
- both floods of trial j carry sequence number j + 1 while motes 1 and 2
  have each taken j floods (the sleep flood and one per earlier trial): each
  takes its own, and in the exposed pair neither takes the other's copy, so
  neither sends a second time. This holds while mote 2's flood is injected
  before mote 1's can have reached mote 2: the earliest such arrival is
  the shortest carrier-sense wait (99 channel samples) plus the frame and
  its acknowledgement, some 67,600 ticks after T, so offsets stop at
  64,000. That still covers the whole hidden-pair transition: the frame is
  44,800 ticks and the two carrier-sense waits differ by at most 12,800.

The observable. Mote 0 runs with the active-message debug mode: for every
record its active-message layer accepts (right group, good checksum) it
prints "Received message:" and the record's 44 bytes. A packet counts as
received when mote 0 accepted a record with that trial's argument and
sender. This is what the node itself took, the same in both models, and it
needs no timing match between a sender's packet-sent event and the
reception.

A quiet channel. Readings would go on the air every 2 s from motes 1 and 2,
so both are put to sleep by a flood right after they start (mote 0 hands its
own readings to its serial port, not to the radio). Route updates remain:
every mote sends one when it starts and then every 78,120,000 ticks
(19.53 s). Mote 0 boots in the first second (-b=1) and motes 1 and 2 are
switched on at 1.5 s and 1.6 s, so from 2.0 s until 19.53 s nothing else is
sent at all, and every trial of a run is placed in that window, 0.15 s
apart (longer than the slowest trial: two carrier-sense waits, a deferral
and two frames). Each trial still checks that the only packets sent in its
slot are its own two, and a run reports the trials where anything else was
on the air.

Repetitions. With clean links no bit is ever inverted, and the carrier-sense
waits come from each mote's own generator, seeded from its address, so a run
is decided by the order of the trials, their start ticks
(each T gets a jitter of up to 20,000 ticks, which moves it against the
motes' 200-tick sample clocks) and mote 0's boot time (from the seed). The
repetitions of an offset are spread over several runs and shuffled within
each; both models run exactly the same plan.
"""
import argparse
import bisect
import concurrent.futures
import os
import random
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))

from varnel import Simulation, protocol  # noqa: E402

TICKS_PER_SECOND = protocol.TICKS_PER_SECOND
BOUND = 0.05
_ROUNDING = 1e-9  # 0.8125 - 0.7625 is a shade above 0.05 in binary; a fraction is a count over the trials
PAIRS = ("hidden", "exposed")
MODELS = ("bit", "packet")

SHORT_OFFSETS = (0, 500, 1000, 2000, 4000, 8000, 16000, 24000, 32000, 40000, 44000, 48000, 52000, 56000, 64000)
FULL_OFFSETS = tuple(sorted({0, 250, 500, 750, 1000, 1500, *range(2000, 64001, 2000)}))
SHORT_REPEATS = 24
FULL_REPEATS = 80

# The run's timetable, in ticks (see the module's description).
BOOT_WINDOW_S = 1
COUNT_FLOODS_AT = 4_800_000       # 1.2 s: mote 0 counts floods, alone on the air
TURN_ON = {1: 6_000_000, 2: 6_400_000}
SLEEP_AT = {1: 6_800_000, 2: 7_200_000}
FIRST_TRIAL = 8_000_000           # 2.0 s
TRIAL_SPACING = 600_000           # 0.15 s
TRIAL_JITTER = 20_000
ROUTE_PERIOD = 78_120_000         # 19.53 s: the first route updates after start-up are due then
TRIALS_PER_RUN = (ROUTE_PERIOD - FIRST_TRIAL) // TRIAL_SPACING - 1

COUNT_SEQNO = 32767               # above any count: mote 0 takes every one of these
ROOTBEACON = "rootbeacon"         # a flooded command the application ignores
DEBUG_MARKER = 2
# A line of the record's bytes as hex ("\t7e 00 11 ... \n"), or one byte of it
# from a simulator that sent the dump a byte at a time.
_BYTES = re.compile(r"^\s*(?:[0-9a-f]{2} )+\s*$")
_RECORD_BYTES = 44


def connectivity_file(pair, folder):
    """The links of `pair`, all with loss 0.0, as a connectivity file in `folder`."""
    links = [(0, 1), (1, 0), (0, 2), (2, 0)]
    if pair == "exposed":
        links += [(1, 2), (2, 1)]
    elif pair != "hidden":
        raise ValueError(f"a pair is 'hidden' or 'exposed', not {pair!r}")
    path = os.path.join(folder, f"l2_{pair}.nss")
    with open(path, "w") as f:
        f.writelines(f"{a}:{b}:0.0\n" for a, b in links)
    return path


def plan(offsets, repeats, seed=1):
    """The runs of a sweep: (seed, trials) with trials a list of offsets in the order tried.

    Every offset is tried `repeats` times; the repetitions go round the runs so
    that each run holds a share of every offset, in a shuffled order.
    """
    trials = [o for _ in range(repeats) for o in offsets]
    runs = -(-len(trials) // TRIALS_PER_RUN)
    chunks = [trials[i::runs] for i in range(runs)]
    out = []
    for i, chunk in enumerate(chunks):
        random.Random(seed * 1000 + i).shuffle(chunk)
        out.append((seed + i, chunk))
    return out


def _tag(trial, mote):
    """The flood argument of trial `trial`'s packet from `mote`."""
    return trial * 4 + mote


def _trial_of(tag):
    return tag // 4, tag % 4


def _flood_tag(record_bytes):
    """The trial tag of a flood record (its 44 bytes), or None for any other record."""
    if len(record_bytes) != _RECORD_BYTES or record_bytes[2] != protocol.AM_FLOOD:
        return None
    content = protocol.Packet.decode(bytes(record_bytes)).contents()
    if content is None or content.command != ROOTBEACON:
        return None
    return content.argument


def measure(topology, packet, seed, offsets, binary=None, lumetra=None):
    """One run: per trial (in plan order) a dict with the offset, whether mote 0
    received the first and the second packet, and whether anything else was sent
    during the trial."""
    n = len(offsets)
    if n > TRIALS_PER_RUN:
        raise ValueError(f"{n} trials do not fit one run's quiet window ({TRIALS_PER_RUN} do)")
    rng = random.Random(seed)
    starts = [FIRST_TRIAL + i * TRIAL_SPACING + rng.randrange(TRIAL_JITTER) for i in range(n)]
    end_s = -(-(starts[-1] + TRIAL_SPACING) // TICKS_PER_SECOND)
    extra = [f"-b={BOOT_WINDOW_S}"] + (["-r=packet"] if packet else [])
    received = set()    # (trial, sender) tags that mote 0 accepted
    sent = {}           # (trial, sender) -> times sent
    foreign = set()     # trials during which some other packet was sent
    with Simulation(3, topology=topology, seed=seed, time=end_s, extra_args=extra,
                    binary=binary, lumetra=lumetra) as sim:
        sim.turn_off(1)
        sim.turn_off(2)
        with sim.batch():
            for _ in range(n + 2):
                sim.inject_radio(0, protocol.flood_packet(COUNT_SEQNO, ROOTBEACON),
                                 at=COUNT_FLOODS_AT / TICKS_PER_SECOND)
            for mote in (1, 2):
                sim.turn_on(mote, at=TURN_ON[mote] / TICKS_PER_SECOND)
                sim.inject_radio(mote, protocol.flood_packet(1, "sleep"), at=SLEEP_AT[mote] / TICKS_PER_SECOND)
            for i, (start, offset) in enumerate(zip(starts, offsets)):
                for mote, at in ((1, start), (2, start + offset)):
                    sim.inject_radio(mote, protocol.flood_packet(i + 2, ROOTBEACON, _tag(i, mote)),
                                     at=at / TICKS_PER_SECOND)
            # The start-up prints nothing: its floods alone would be most of the run's
            # debug events. The active-message messages are switched on at this marker,
            # while the simulation waits for the marker's event to be handled.
            sim.interrupt(DEBUG_MARKER, at=(FIRST_TRIAL - TRIAL_SPACING // 2) / TICKS_PER_SECOND)
        dump = None  # the bytes of the record mote 0 is printing
        for event in sim.events(("debug", "radio", "interrupt")):
            if event.kind == "interrupt":
                if event.record.id == DEBUG_MARKER:
                    sim.set_debug("am")
                continue
            if event.kind == "radio":
                # A packet sent between the start of trial i and that of trial i + 1
                # belongs to trial i; anything before the first trial is start-up.
                slot = bisect.bisect_right(starts, event.time) - 1
                if slot < 0 or event.time >= starts[-1] + TRIAL_SPACING:
                    continue
                tag = _flood_tag(event.record.encode())
                if tag is not None and _trial_of(tag) == (slot, event.mote):
                    sent[_trial_of(tag)] = sent.get(_trial_of(tag), 0) + 1
                else:
                    foreign.add(slot)
                continue
            if event.mote != 0:
                continue
            text = event.text
            if text.startswith("Received message:"):
                dump = bytearray()
            elif dump is not None and _BYTES.match(text):
                dump.extend(bytes.fromhex(text))
                if len(dump) >= _RECORD_BYTES:
                    tag = _flood_tag(dump)
                    if tag is not None:
                        received.add(_trial_of(tag))
                    dump = None
            else:
                dump = None
    return [{"offset": offset, "first": (i, 1) in received, "second": (i, 2) in received,
             "sent": (sent.get((i, 1), 0), sent.get((i, 2), 0)), "foreign": i in foreign}
            for i, offset in enumerate(offsets)]


def _summarise(trials_by_offset):
    """Per offset: (fraction first received, fraction second received)."""
    return {o: (sum(t["first"] for t in ts) / len(ts), sum(t["second"] for t in ts) / len(ts))
            for o, ts in sorted(trials_by_offset.items())}


def sweep(binary=None, lumetra=None, jobs=2, full=False):
    """Both models over both pairs. Returns

        {"bit": {"hidden": {offset: (first, second), ...}, "exposed": {...}},
         "packet": {...},
         "trials": repetitions per offset,
         "odd": {model: {pair: trials where a packet was not sent exactly once or
                               another packet was sent}},
         "seconds": wall-clock time}

    where first and second are the fractions of trials in which mote 0 received
    mote 1's and mote 2's packet.
    """
    offsets, repeats = (FULL_OFFSETS, FULL_REPEATS) if full else (SHORT_OFFSETS, SHORT_REPEATS)
    runs = plan(offsets, repeats)
    started = time.time()
    with tempfile.TemporaryDirectory() as folder:
        files = {pair: connectivity_file(pair, folder) for pair in PAIRS}
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
            futures = {pool.submit(measure, files[pair], model == "packet", seed, trials, binary, lumetra):
                       (model, pair) for model in MODELS for pair in PAIRS for seed, trials in runs}
            collected = {key: {} for key in futures.values()}
            for future in concurrent.futures.as_completed(futures):
                by_offset = collected[futures[future]]
                for trial in future.result():
                    by_offset.setdefault(trial["offset"], []).append(trial)
    result = {model: {pair: _summarise(collected[(model, pair)]) for pair in PAIRS} for model in MODELS}
    result["trials"] = repeats
    result["odd"] = {model: {pair: sum(t["foreign"] or t["sent"] != (1, 1)
                                       for ts in collected[(model, pair)].values() for t in ts)
                             for pair in PAIRS} for model in MODELS}
    result["seconds"] = time.time() - started
    return result


def gate(result):
    """Rows (offset, bit, packet, |diff|, ok), one per pair, packet and offset, in that
    order: the hidden pair's first packet over every offset, its second, then the
    exposed pair's. rows_of() gives the same rows with their pair and packet."""
    return [row[2:] for row in rows_of(result)]


def rows_of(result):
    """Rows (pair, packet number, offset, bit, packet, |diff|, ok)."""
    rows = []
    for pair in PAIRS:
        for which in (0, 1):
            for offset, bits in result["bit"][pair].items():
                b, p = bits[which], result["packet"][pair][offset][which]
                d = abs(p - b)
                rows.append((pair, which + 1, offset, b, p, d, d <= BOUND + _ROUNDING))
    return rows


def table(result):
    """The result as a markdown table: one line per offset, both pairs."""
    lines = ["| offset (ticks) | hidden: 1st bit | packet | 2nd bit | packet | "
             "exposed: 1st bit | packet | 2nd bit | packet |", "|---:" * 9 + "|"]
    for offset in result["bit"]["hidden"]:
        cells = [f"{offset}"]
        for pair in PAIRS:
            for which in (0, 1):
                b, p = result["bit"][pair][offset][which], result["packet"][pair][offset][which]
                cells += [f"{b:.3f}", f"{p:.3f}" + ("" if abs(p - b) <= BOUND + _ROUNDING else " **FAIL**")]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--full", action="store_true",
                    help=f"{len(FULL_OFFSETS)} offsets, {FULL_REPEATS} repetitions each")
    ap.add_argument("--variant", choices=["no-sync-loss", "no-collisions"], help="a wrong packet model")
    ap.add_argument("--expect-failure", action="store_true", help="succeed only if some gate fails")
    ap.add_argument("--binary", default=None, help="the varnel binary (default: the built one)")
    ap.add_argument("--lumetra", default=None, help="the lumetra binary (default: the built one)")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2, help="runs at once")
    args = ap.parse_args()
    if args.variant:
        os.environ["VARNEL_PACKET_VARIANT"] = args.variant  # only the packet model reads it
    result = sweep(args.binary, args.lumetra, args.jobs, args.full)
    rows = rows_of(result)
    failed = sum(not ok for *_, ok in rows)
    print(f"### L2 collision sweep ({result['trials']} trials per offset, {result['seconds']:.1f} s)\n")
    print("Fraction of trials in which mote 0 received mote 1's (1st) and mote 2's (2nd) packet; "
          "mote 2 sends `offset` ticks after mote 1.\n")
    print(table(result))
    pair, which, offset, b, p, d, _ = max(rows, key=lambda r: r[5])
    print(f"\nlargest |packet - bit|: {d:.3f} (bit {b:.3f}, packet {p:.3f}), {pair} pair, "
          f"{'1st' if which == 1 else '2nd'} packet, offset {offset}; bound {BOUND}")
    for model in MODELS:
        odd = result["odd"][model]
        if any(odd.values()):
            print(f"{model} model: trials with a packet not sent once or other traffic: "
                  + ", ".join(f"{pair} {n}" for pair, n in odd.items()))
    label = f"packet model variant {args.variant}" if args.variant else "packet model"
    print(f"L2, {label}: {failed} gate(s) failed")
    if args.expect_failure:
        print("expected a failure:", "yes, the gates caught it" if failed else "NO GATE FAILED")
        return 0 if failed else 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
