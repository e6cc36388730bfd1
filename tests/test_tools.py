"""The maintainers' scripts fail loudly."""

import importlib.util
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture
def perf_report(tmp_path, monkeypatch):
    loader_spec = importlib.util.spec_from_file_location("perf_report", ROOT / "tools" / "perf_report.py")
    mod = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(mod)
    # A tree of its own: one benchmark, an old report, no soaks.
    (tmp_path / "bench").mkdir()
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "performance.md").write_text("old report\n")
    (tmp_path / "docs" / "perf_ratios.png").write_bytes(b"old plot")
    monkeypatch.setattr(mod, "ROOT", tmp_path)
    monkeypatch.setattr(mod, "DOCS", tmp_path / "docs")
    monkeypatch.setattr(mod, "OUT", tmp_path / "out")
    monkeypatch.setattr(mod, "BENCHES", [("bench_one.py", [], None)])
    return mod, tmp_path


BENCH_OK = """import json, sys
json.dump({"title": "one", "labels": ["m", "b"], "rows": [
    {"name": "op", "module": 1.0, "baseline": 2.0, "unit": "us", "ratio": 0.5}]},
    open(sys.argv[sys.argv.index("--json") + 1], "w"))
"""


@pytest.mark.parametrize(
    "bench, soaks_pass, failed",
    [
        ("raise SystemExit(3)", True, "bench_one.py failed (exit 3)"),
        ("pass", True, "bench_one.py failed (exit 0)"),  # exit 0 but no figures written
        (BENCH_OK, False, "the soaks (tests/soak) failed"),
    ],
)
def test_perf_report_keeps_the_old_report_when_a_run_fails(
    perf_report, bench, soaks_pass, failed, monkeypatch, capsys
):
    mod, tree = perf_report
    (tree / "bench" / "bench_one.py").write_text(bench)
    if soaks_pass:
        monkeypatch.setattr(mod, "run_soaks", lambda failures: {})
    with pytest.raises(SystemExit) as exit_:
        mod.main()
    assert exit_.value.code == 1
    err = capsys.readouterr().err
    assert failed in err and "left as they were" in err
    assert (tree / "docs" / "performance.md").read_text() == "old report\n"
    assert (tree / "docs" / "perf_ratios.png").read_bytes() == b"old plot"
