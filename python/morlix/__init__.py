"""Morlix control modules from Python.

Each backend is a module of its own, with the same API; import the one for
the bridges at hand:

- ``morlix.emulated``: the emulated bus, kept between runs in the same state
  file as ``morlix-emulated`` (always built);
- ``morlix.tty``: the kernel's ftdi_sio ttys (Linux);
- ``morlix.libftdi``: libftdi1 and the raw USB device (Linux);
- ``morlix.d2xx``: the vendor's D2XX library, loaded at run time.

Each offers ``list_bridges()`` and ``open(device=None, *, timeout=2.0)``,
which returns a ``Master``. The library underneath never throws; these
bindings raise: ``Error`` and its subclasses for a device or module that
failed, with the library's own message, and ``ValueError`` for an ID outside
0 to 254 or a port outside 0 to 255, before anything is sent.
"""

from dataclasses import dataclass
from typing import NamedTuple, Optional

__all__ = [
    "Bridge",
    "BridgeInUse",
    "Error",
    "IdNotTaken",
    "NoBridge",
    "NoReply",
    "Settings",
    "WrongReply",
]


class Error(Exception):
    """A device or module failed; the message is the library's own text."""


class NoBridge(Error):
    """No bridge is attached, or none is the one the selector names."""


class BridgeInUse(Error):
    """The bridge is held by another program (or another Master)."""


class NoReply(Error):
    """The module did not answer: nothing came before the timeout, or a
    child at that port and ID is not there (an empty frame)."""


class WrongReply(Error):
    """The module answered wrongly: a reply of the wrong length, a bad
    checksum, or a status other than 'd'."""


class IdNotTaken(Error):
    """set_id wrote the ID, but the module reports another one."""

    def __init__(self, message: str, requested_id: int, reported_id: int) -> None:
        super().__init__(message)
        #: The ID that was written.
        self.requested_id = requested_id
        #: The ID the module reported when read back.
        self.reported_id = reported_id


class Settings(NamedTuple):
    """The 12-byte record of the settings commands: 8 bytes carried
    without meaning, and a time in seconds (single precision)."""

    setting_bytes: bytes
    time_seconds: float


@dataclass(frozen=True)
class Bridge:
    """One attached bridge, as ``morlix list`` shows it."""

    #: D2XX device index, as ``index:N`` names it.
    index: int
    #: USB serial number, empty when the bridge has none.
    serial: str
    #: USB product string.
    description: str
    #: Location ID: the USB port the bridge is plugged into.
    location: int
    #: The USB port path, such as "1-2.3"; None where the backend's
    #: locations do not give one.
    usb_path: Optional[str]
    #: The ID its master reports; None when the master does not answer.
    master_id: Optional[int]
    #: Whether some program has the bridge open.
    in_use: bool
