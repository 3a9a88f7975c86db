"""A one-node Slurm cluster on this machine for the tests: munged, slurmctld
and slurmd (Debian's munge and slurm-wlm) with a configuration, key, ports,
sockets and state of their own in a temporary folder, so that they meet no
other Slurm or munge on the machine. Needs root (slurmd starts the jobs).
"""
import os
import shutil
import socket
import subprocess
import tempfile
import time

from varnel.simulation import free_port

DAEMONS = ("munged", "slurmctld", "slurmd", "sbatch", "sinfo")


def _which(name):
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def missing():
    """Why no cluster can be started here, or None."""
    if os.geteuid() != 0:
        return "the one-node Slurm cluster needs root"
    absent = [d for d in DAEMONS if _which(d) is None]
    if absent:
        return f"{', '.join(absent)} not installed (scripts/setup installs slurm-wlm and munge)"
    return None


class Cluster:
    """Started by start(), ended by stop(); `env` is what sbatch and sinfo need."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="varnel-slurm-")
        self.folder = self._tmp.name
        self._daemons = []
        self.env = dict(os.environ, SLURM_CONF=os.path.join(self.folder, "slurm.conf"))

    def _file(self, *parts):
        return os.path.join(self.folder, *parts)

    def start(self, timeout=60):
        for sub in ("munge", "state", "spool", "log"):
            os.makedirs(self._file(sub))
        # munged wants its folders closed to others but its socket reachable.
        os.chmod(self.folder, 0o711)
        os.chmod(self._file("munge"), 0o711)
        key = self._file("munge", "munge.key")
        with open(key, "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(key, 0o400)
        sock = self._file("munge", "munge.sock")
        self._run("munged", "-F", "-f", f"--socket={sock}", f"--key-file={key}",
                  f"--log-file={self._file('log', 'munged.log')}", f"--pid-file={self._file('munge', 'munged.pid')}",
                  f"--seed-file={self._file('munge', 'seed')}")
        self._wait(lambda: os.path.exists(sock), "munged's socket", timeout)
        host = socket.gethostname()
        ctld_port = free_port()
        with open(self.env["SLURM_CONF"], "w") as f:
            f.write(f"""ClusterName=varneltest
SlurmctldHost={host}(127.0.0.1)
SlurmctldPort={ctld_port}
SlurmdPort={free_port({ctld_port})}
AuthType=auth/munge
AuthInfo=socket={sock}
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation={self._file('state')}
SlurmdSpoolDir={self._file('spool')}
SlurmctldPidFile={self._file('slurmctld.pid')}
SlurmdPidFile={self._file('slurmd.pid')}
SlurmctldLogFile={self._file('log', 'slurmctld.log')}
SlurmdLogFile={self._file('log', 'slurmd.log')}
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
ReturnToService=2
MpiDefault=none
NodeName={host} NodeAddr=127.0.0.1 CPUs={os.cpu_count()} State=UNKNOWN
PartitionName=test Nodes={host} Default=YES MaxTime=INFINITE State=UP
""")
        self._run("slurmctld", "-D", "-i")
        self._run("slurmd", "-D", "-N", host)
        self._wait(self._idle, "an idle node", timeout)

    def _run(self, name, *args):
        log = open(self._file("log", f"{name}.out"), "wb")
        self._daemons.append(subprocess.Popen([_which(name), *args], stdin=subprocess.DEVNULL, stdout=log,
                                              stderr=subprocess.STDOUT, env=self.env))
        log.close()

    def _idle(self):
        done = subprocess.run([_which("sinfo"), "-h", "-o", "%T"], capture_output=True, text=True, env=self.env)
        return done.stdout.strip() == "idle"

    def _wait(self, ready, what, timeout):
        deadline = time.monotonic() + timeout
        while not ready():
            for daemon in self._daemons:
                if daemon.poll() is not None:
                    raise RuntimeError(f"{daemon.args[0]} exited with status {daemon.returncode}: {self.logs()}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"no {what} within {timeout} s: {self.logs()}")
            time.sleep(0.1)

    def logs(self):
        """The daemons' last log lines, for a failure message."""
        text = []
        for name in sorted(os.listdir(self._file("log"))):
            with open(self._file("log", name), errors="replace") as f:
                text.append(f"--- {name}\n" + "".join(f.readlines()[-15:]))
        return "\n".join(text)

    def stop(self):
        """Ends the daemons this cluster started, the last started first, and removes its folder."""
        for daemon in reversed(self._daemons):
            daemon.terminate()
            try:
                daemon.wait(15)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
        self._tmp.cleanup()
