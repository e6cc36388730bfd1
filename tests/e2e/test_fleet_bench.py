"""The fleet benchmark runs end to end in its quick form: two bridged nodes,
three stations, a console on each node; its figures are not judged here."""

import json
import subprocess
import sys

import pytest

from test_demo import ROOT

pytestmark = pytest.mark.e2e


def test_the_fleet_benchmark_runs_through_in_its_quick_form(tmp_path):
    pytest.importorskip("TAVOK.variable.camCast", reason="camCast is not built")
    out = subprocess.run(
        [sys.executable, "bench/bench_fleet.py", "--quick", "--json", str(tmp_path / "fleet.json")]
        + ["--work", str(tmp_path / "work")],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert out.returncode == 0, out.stdout[-2000:] + out.stderr[-2000:]
    assert "Traceback" not in out.stderr, out.stderr[-2000:]
    assert "| stations | offers/s |" in out.stdout
    (res,) = json.loads((tmp_path / "fleet.json").read_text())["results"]
    # Every part of the run measured something: no offer unanswered, the
    # restart and the will seen, the console signalling again on node A.
    (rate,) = res["rates"]
    assert rate["unanswered"] == 0 and rate["across"] and rate["direct"], rate
    assert rate["media_checked"] and len(rate["media_ms"]) == rate["media_checked"], rate
    assert all(r["across"] is not None for r in res["restarts"]), res["restarts"]
    assert all(w["at_a"] is not None and w["ended"] is not None for w in res["wills"]), res["wills"]
    fo = res["failover"]
    assert fo["nodes"] == [1] and None not in fo["answered"], fo
    assert fo["kept"] + len(fo["back"]) == res["held"] and not fo["failed"], fo
