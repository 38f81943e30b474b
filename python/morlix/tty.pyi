# morlix.tty: the API of every backend (morlix/_api.pyi).
from morlix._api import *

def _set_system_roots(sysfs: str, dev: str) -> None:
    """For tests: sysfs and the device nodes under other roots."""
