#!/usr/bin/env python3
"""What the browser bridge sustains: a simulation run unpaced with and
without `lumetra serve` acknowledging its events, and what one browser's
stream of updates carries meanwhile.

For each scenario it runs the simulator alone (no front end, so events are
dropped) and then with the bridge and one stream reader attached from the
start (-gui), and prints simulated seconds per wall second for both, the
events per second through the bridge, and the stream's updates and bytes per
second.

    python3 bench/serve_throughput.py [--build build/release] [--seconds 20]
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

SCENARIOS = [
    ("25-mote grid, lossy", ["-rf=examples/grid5x5.nss", "25"]),
    ("100-mote field, lossy", ["-rf=examples/field100.nss", "100"]),
    ("100 motes, simple", ["100"]),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def alone(build, args, sim_seconds):
    env = dict(os.environ, DBG="", VARNEL_PROGRESS="0",
               VARNEL_COMMAND_PORT=str(free_port()), VARNEL_EVENT_PORT=str(free_port()))
    start = time.monotonic()
    subprocess.run([os.path.join(build, "varnel"), "-l=inf", f"-t={sim_seconds}"] + args,
                   cwd=REPO, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return sim_seconds / (time.monotonic() - start)


class StreamReader(threading.Thread):
    """Reads the bridge's update stream as a browser would and counts it."""

    def __init__(self, url):
        super().__init__(daemon=True)
        self.url = url
        self.updates = 0
        self.bytes = 0
        self.stop = False

    def run(self):
        with get(self.url) as r:
            for line in r:
                self.bytes += len(line)
                if line.startswith(b"event: state"):
                    self.updates += 1
                if self.stop:
                    return


# The bridge's token, sent with every request (from the address it prints).
HEADERS = {}


def get(url):
    return urllib.request.urlopen(urllib.request.Request(url, headers=HEADERS))


def state(http):
    with get(http + "api/state") as r:
        return json.load(r)


def with_bridge(build, args, wall_seconds):
    cmd, ev, http_port = free_port(), free_port(), free_port()
    env = dict(os.environ, DBG="", VARNEL_PROGRESS="0", VARNEL_COMMAND_PORT=str(cmd), VARNEL_EVENT_PORT=str(ev))
    sim = subprocess.Popen([os.path.join(build, "varnel"), "-gui", "-l=inf", "-t=100000"] + args,
                           cwd=REPO, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bridge = subprocess.Popen([os.path.join(build, "lumetra"), "serve", "--http-port", str(http_port)],
                              cwd=REPO, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    http = f"http://127.0.0.1:{http_port}/"
    try:
        for line in bridge.stdout:
            if line.startswith("open "):
                token = line.strip().partition("?token=")[2]
                HEADERS["Authorization"] = "Bearer " + token
                break
        reader = StreamReader(http + "api/stream")
        reader.start()
        time.sleep(1)  # the run starts and the stream settles
        s0, t0, u0, b0 = state(http), time.monotonic(), reader.updates, reader.bytes
        time.sleep(wall_seconds)
        s1, t1, u1, b1 = state(http), time.monotonic(), reader.updates, reader.bytes
        reader.stop = True
        wall = t1 - t0
        sim_s = (s1["time"] - s0["time"]) / 4e6
        return sim_s / wall, (s1["events"] - s0["events"]) / wall, (u1 - u0) / wall, (b1 - b0) / wall
    finally:
        for p in (bridge, sim):
            p.terminate()
            p.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(REPO, "build", "release"))
    ap.add_argument("--seconds", type=float, default=20, help="wall seconds measured per scenario with the bridge")
    a = ap.parse_args()
    print("| scenario | sim s/s alone | sim s/s with bridge | events/s through bridge | updates/s to a browser | stream KB/s |")
    print("|---|---|---|---|---|---|")
    for name, args in SCENARIOS:
        print(f"measuring {name} ...", file=sys.stderr)
        with_rate, events, updates, stream = with_bridge(a.build, args, a.seconds)
        alone_rate = alone(a.build, args, max(10, int(with_rate * a.seconds)))
        print(f"| {name} | {alone_rate:.2f} | {with_rate:.2f} | {events:,.0f} | {updates:.1f} | {stream / 1000:.1f} |")


if __name__ == "__main__":
    main()
