"""Shared settings of the property-based fuzz tests.

Short by default (CI); TAVOK_FUZZ_EXAMPLES=20000 for a long run by hand.
"""

import os

from hypothesis import HealthCheck, settings

EXAMPLES = int(os.environ.get("TAVOK_FUZZ_EXAMPLES", "300"))

fuzz = settings(
    max_examples=EXAMPLES,
    deadline=None,
    derandomize=not os.environ.get("TAVOK_FUZZ_RANDOM"),
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)
