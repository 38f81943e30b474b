# The API that every backend's extension offers (morlix.emulated,
# morlix.tty, morlix.libftdi, morlix.d2xx); each one's stub takes it whole.
from types import TracebackType
from typing import Iterable, Mapping, Optional, Tuple, Type

from morlix import Bridge, Settings

def list_bridges(timeout: float = 2.0) -> list[Bridge]:
    """Every attached bridge, as `morlix list` shows them: index, serial,
    description, location, usb_path, master_id (None when the master does
    not answer) and in_use. The masters are asked at once, so silent ones
    cost one `timeout` (seconds) in all."""

def open(device: Optional[str] = None, *, timeout: float = 2.0) -> Master:
    """Opens a bridge and returns its Master. `device` chooses it as
    `morlix --device` does: "index:0", "serial:MLX00001", "id:7" (the master
    reporting ID 7), "usb:1-2.3" or "location:0x01230000"; None takes the
    first bridge that opens, as morlix-setid does. `timeout` is the read and
    write timeout in seconds. Raises morlix.NoBridge, morlix.BridgeInUse or
    morlix.Error."""

class Master:
    """The master module behind an open bridge, from open(). A context
    manager that closes the bridge at the end of the with block; it closes it
    when collected too. After close() every call raises morlix.Error and
    sends nothing."""

    def get_id(self) -> int:
        """Sends CM_CMD_GET_ID and returns the ID the master reports."""
    def set_id(self, new_id: int) -> None:
        """Writes the master's ID (0 to 254) and reads it back; raises
        morlix.IdNotTaken, carrying the ID the module reported, when it
        differs."""
    def read_aux(self) -> int:
        """Sends CM_CMD_READ_AUX and returns the auxiliary byte."""
    def write_aux(self, value: int) -> None:
        """Sends CM_CMD_WRITE_AUX with the byte (0 to 255)."""
    def read_settings(self) -> Settings:
        """Sends CM_CMD_READ_SETTINGS and returns the 12-byte record."""
    def write_settings(
        self, setting_bytes: Optional[bytes] = None, time_seconds: Optional[float] = None
    ) -> None:
        """Sends CM_CMD_WRITE_SETTINGS; a part not given keeps what the
        module holds. The master then sets both USB timeouts to the time plus
        one second."""
    def reset(self) -> None:
        """Resets the bridge's USB port, pauses 300 ms, restores the timeout."""
    def child(self, port: int, id: int) -> Child:
        """The child module at `port` (0 to 255) with `id` (0 to 254);
        nothing is sent to make it."""
    def batch(self) -> Batch:
        """Requests to many children, in as few forwarding requests as fit."""
    def scan(
        self, ports: Iterable[int] = range(1, 5), ids: Iterable[int] = range(0, 255)
    ) -> list[Tuple[int, int]]:
        """The (port, id) pairs that answer a child GetModuleId, batched as
        `morlix scan` batches them. Nothing is written."""
    def renumber(self, plan: Mapping[Tuple[int, int], int]) -> int:
        """Gives each child {(port, old_id): new_id, ...} its new ID, checked
        whole as `morlix renumber` checks a plan before anything is written;
        returns the forwarding requests it took."""
    def close(self) -> None:
        """Closes the bridge without sending a command."""
    @property
    def closed(self) -> bool:
        """Whether close() has been called."""
    @property
    def timeout(self) -> float:
        """The read and write timeout in seconds."""
    def __enter__(self) -> Master: ...
    def __exit__(
        self,
        type: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> bool: ...

class Child:
    """A module attached to a Master at a port, addressed by its ID."""

    def get_id(self) -> int:
        """Sends CM_CMD_GET_ID and returns the ID the child reports."""
    def set_id(self, new_id: int) -> None:
        """Writes the child's ID (0 to 254) and reads it back at the new ID;
        raises morlix.IdNotTaken when it differs."""
    def read_aux(self) -> int:
        """Sends CM_CMD_READ_AUX and returns the auxiliary byte."""
    def write_aux(self, value: int) -> None:
        """Sends CM_CMD_WRITE_AUX with the byte (0 to 255)."""
    def read_settings(self) -> Settings:
        """Sends CM_CMD_READ_SETTINGS and returns the 12-byte record."""
    def write_settings(
        self, setting_bytes: Optional[bytes] = None, time_seconds: Optional[float] = None
    ) -> None:
        """Sends CM_CMD_WRITE_SETTINGS; a part not given keeps what the
        module holds."""
    def reset(self) -> None:
        """Sends CM_CMD_RESET, then waits 1000 ms for the module."""
    @property
    def port(self) -> int:
        """The child's port on its master."""
    @property
    def id(self) -> int:
        """The ID the child is addressed by."""

class Result:
    """What became of one request of a Batch."""

    @property
    def pending(self) -> bool:
        """Whether its forwarding request has not been answered yet."""
    @property
    def ok(self) -> bool:
        """Whether the child answered soundly with status 'd'."""
    @property
    def value(self) -> int | Settings | None:
        """The ID, aux byte or Settings read; None for writes."""
    @property
    def error(self) -> Optional[str]:
        """Why it failed, the library's message; None while pending and when ok."""
    @property
    def failure(self) -> Optional[str]:
        """How it failed ('absent', 'bad frame', 'refused', 'cut short',
        'no reply', 'not sent', 'id not taken'); None otherwise."""
    @property
    def port(self) -> int:
        """The child's port."""
    @property
    def id(self) -> int:
        """The child's ID, as queued."""

class Batch:
    """Requests to many children of one Master, each call returning its
    Result at once; send() sends what waits. A context manager that sends at
    the end of the with block."""

    def get_id(self, port: int, id: int) -> Result:
        """Queues CM_CMD_GET_ID; its value is the ID the child reports."""
    def set_id(self, port: int, id: int, new_id: int) -> Result:
        """Queues CM_CMD_SET_ID and a read-back at the new ID."""
    def read_aux(self, port: int, id: int) -> Result:
        """Queues CM_CMD_READ_AUX; its value is the byte read."""
    def write_aux(self, port: int, id: int, value: int) -> Result:
        """Queues CM_CMD_WRITE_AUX with the byte."""
    def read_settings(self, port: int, id: int) -> Result:
        """Queues CM_CMD_READ_SETTINGS; its value is the Settings read."""
    def write_settings(
        self, port: int, id: int, setting_bytes: bytes, time_seconds: float
    ) -> Result:
        """Queues CM_CMD_WRITE_SETTINGS with the 8 bytes and the time."""
    def send(self) -> None:
        """Sends the requests still waiting as one forwarding request."""
    @property
    def forwarding_requests(self) -> int:
        """Forwarding requests the batch sent (or tried to send)."""
    def __enter__(self) -> Batch: ...
    def __exit__(
        self,
        type: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> bool: ...
