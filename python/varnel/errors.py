"""The exceptions of the varnel package; every one is a VarnelError."""


class VarnelError(Exception):
    """Something the client cannot do; the message says what and why."""


class SimulatorNotFound(VarnelError, FileNotFoundError):
    """The simulator (or lumetra) binary is not where it was looked for."""


class SimulatorExited(VarnelError):
    """The simulator ended before it should have; `stderr` holds its last output."""

    def __init__(self, message, returncode=None, stderr=""):
        super().__init__(message)
        self.returncode = returncode
        self.stderr = stderr


class SimulatorDied(SimulatorExited):
    """The event connection ended without the end-of-run event: the simulator was killed
    or crashed before its run reached its end. `returncode` is its exit status (negative:
    the signal that ended it), `stderr` its last output."""


class ProtocolError(VarnelError):
    """The simulator sent bytes that are not the protocol, or went silent."""


class MoteOutOfRange(VarnelError, ValueError):
    """A mote number at or above the simulation's mote count."""


class NameNotResolved(VarnelError, LookupError):
    """A variable name that the simulator does not know."""


class LumetraError(VarnelError):
    """`lumetra` failed on a run's events; the message carries its error line."""


class EnergyUnavailable(LumetraError):
    """This lumetra has no `energy` subcommand."""


class SweepError(VarnelError):
    """A sweep file that cannot be run, or a results folder that does not fit it."""
