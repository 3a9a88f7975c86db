"""Varnel from Python: run the simulator, read its events, send it commands,
get the figures of a run, and sweep a grid of runs (varnel.sweep).

Standard library only (Python 3.11 or later).
"""
from .errors import (EnergyUnavailable, LumetraError, MoteOutOfRange, NameNotResolved, ProtocolError,
                     SimulatorDied, SimulatorExited, SimulatorNotFound, SweepError, VarnelError)
from .events import Event
from .metrics import Stats, energy, energy_available, stats, write_recording
from .simulation import Simulation

__all__ = ["Simulation", "Event", "Stats", "stats", "energy", "energy_available", "write_recording",
           "VarnelError", "SimulatorNotFound", "SimulatorExited", "SimulatorDied", "ProtocolError",
           "MoteOutOfRange", "NameNotResolved", "LumetraError", "EnergyUnavailable", "SweepError"]
