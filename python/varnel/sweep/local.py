"""Runs a sweep's points on this machine, several at once.

Each point runs as its own process (`varnel-sweep point`, with its own
simulator on its own ports), its output going to the point's log. Points
already done are skipped. Ctrl-C stops the points that are running (their
simulators end with them) and keeps every point that finished: the next run
goes on from there.
"""
import queue
import signal
import subprocess
import sys
import threading
import time

from . import launch


def _clock(seconds):
    seconds = int(seconds)
    return f"{seconds // 3600}:{seconds % 3600 // 60:02}:{seconds % 60:02}" if seconds >= 3600 \
        else f"{seconds // 60}:{seconds % 60:02}"


class Progress:
    """One line on the points: rewritten in place on a terminal, a line per point elsewhere."""

    def __init__(self, total, stream):
        self.total, self.stream = total, stream
        self.done = self.failed = 0
        self.started = time.monotonic()
        self.tty = stream.isatty()

    def line(self):
        elapsed = time.monotonic() - self.started
        finished = self.done + self.failed
        left = self.total - finished
        estimate = f", about {_clock(elapsed / finished * left)} left" if finished and left else ""
        return (f"{finished} of {self.total} points done ({self.failed} failed), "
                f"{_clock(elapsed)} elapsed{estimate}")

    def show(self, final=False):
        if self.tty:
            print(f"\r\033[K{self.line()}", end="\n" if final else "", file=self.stream, flush=True)

    def finished(self, point, ok, message):
        if ok:
            self.done += 1
        else:
            self.failed += 1
        if self.tty:
            if not ok:
                print(f"\r\033[Kpoint {point.index} failed: {message}", file=self.stream)
            self.show()
        else:
            print(f"{self.line()}; point {point.index} {'ok' if ok else 'failed: ' + message}",
                  file=self.stream, flush=True)


def run(sweep, results, jobs, stream=sys.stderr):
    """Runs the points not done yet, `jobs` at once; the exit status (0, 1 if a point
    failed, 130 when interrupted)."""
    todo = launch.todo(sweep, results, stream)
    skipped = len(sweep.points) - len(todo)
    launch.check_collect(sweep, stream)
    env = launch.child_environment()
    progress = Progress(len(todo), stream)
    finished = queue.Queue()
    running = {}
    lock = threading.Lock()
    stopping = threading.Event()

    def worker(point):
        with open(results.log(point), "w") as log:
            with lock:
                if stopping.is_set():
                    return
                # A session of its own: Ctrl-C reaches this process only, which ends the point.
                child = subprocess.Popen(launch.point_command(sweep, results.folder, point.index), env=env,
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                         start_new_session=True)
                running[point.index] = child
            status = child.wait()
        with lock:
            del running[point.index]
        finished.put((point, status))

    pending = list(reversed(todo))
    active = 0
    try:
        while pending or active:
            while pending and active < jobs and not stopping.is_set():
                threading.Thread(target=worker, args=(pending.pop(),), daemon=True).start()
                active += 1
            try:
                point, status = finished.get(timeout=0.5)
            except queue.Empty:
                progress.show()
                continue
            active -= 1
            record = results.load(point)
            ok = status == 0 and record is not None and record.get("status") == "ok"
            message = (record or {}).get("error") or f"exit status {status}, see {results.log(point)}"
            progress.finished(point, ok, message)
    except KeyboardInterrupt:
        with lock:
            stopping.set()
            children = list(running.values())
        for child in children:
            child.send_signal(signal.SIGTERM)
        for child in children:
            child.wait()
        progress.show(final=True)
        results.collect(sweep)
        print(f"interrupted: {progress.done + skipped} of {len(sweep.points)} points are done and kept; "
              "run the same command again to go on", file=stream)
        return 130
    progress.show(final=True)
    return results.report(sweep, stream)
