# morlix.d2xx: the API of every backend (morlix/_api.pyi).
from morlix._api import *
