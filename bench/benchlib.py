"""Printing and recording of benchmark results.

Every benchmark compares the module with a baseline measured in the same run
and reports rows of (operation, module figure, baseline figure). With
`--json PATH` the rows are also written for the performance report.
"""

import json
import os
import sys
import timeit

HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host")
if HOST not in sys.path:
    sys.path.insert(0, HOST)


def best_per_call(func, number, repeat=7):
    """Best of `repeat` runs of `number` calls, in seconds per call."""
    return min(timeit.repeat(func, number=number, repeat=repeat)) / number


def json_path(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if "--json" in argv:
        return argv[argv.index("--json") + 1]
    return None


class Report:
    def __init__(self, title, module_label="module", baseline_label="baseline"):
        self.title = title
        self.labels = (module_label, baseline_label)
        self.rows = []
        self.extra = {}

    def row(self, name, module, baseline, unit, lower_is_better=True):
        """One comparison; ratio is module / baseline."""
        self.rows.append(
            {
                "name": name,
                "module": module,
                "baseline": baseline,
                "unit": unit,
                "ratio": module / baseline if baseline else float("nan"),
                "lower_is_better": lower_is_better,
            }
        )

    def print(self):
        print(f"== {self.title}")
        m, b = self.labels
        print(f"{'operation':44s} {m:>14s} {b:>14s} {'ratio':>8s}")
        for r in self.rows:
            print(
                f"{r['name']:44s} {r['module']:11.3f} {r['unit']:2s} {r['baseline']:11.3f} {r['unit']:2s}"
                f" {r['ratio']:8.3f}"
            )
        print("(ratio = module / baseline; below 1 means the module takes less where lower is better)")

    def save(self, argv=None):
        path = json_path(argv)
        if path:
            with open(path, "w", encoding="utf-8") as f:
                json.dump(
                    {"title": self.title, "labels": self.labels, "rows": self.rows, "extra": self.extra},
                    f,
                    indent=1,
                )
