import pathlib
import sys

# The controller's packages: the stand-ins in host/ (a real controller brings its own).
_host = str(pathlib.Path(__file__).resolve().parent.parent / "host")
if _host not in sys.path:
    sys.path.insert(0, _host)

from demo.station import main  # noqa: E402

sys.exit(main())
