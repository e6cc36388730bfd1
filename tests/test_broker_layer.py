"""The embedded broker replaces and calls internals of amqtt, which has no
hooks for them: it runs only on the amqtt it was checked against, and says
so in one line on any other."""

import pytest

from demo import broker


def test_the_installed_amqtt_is_the_one_the_broker_was_checked_against():
    # On another amqtt this fails: read what changed in the internals that
    # demo/broker.py names, fix _Broker to match, then take the new fingerprints.
    found = {name: broker.fingerprint(obj) for name, obj in broker._FOUND.items()}
    assert found == broker._FINGERPRINTS
    assert broker.amqtt_mismatch() is None


class _Older:
    async def _run_broadcast(self, running_tasks):
        pass


@pytest.mark.parametrize(
    "change, why",
    [
        ("a method gone", "(_Older has no _client_connected)"),
        ("its source changed", "(changed: amqtt.broker.Broker)"),
    ],
)
def test_another_amqtt_is_refused_in_one_line(monkeypatch, change, why):
    if change == "a method gone":
        monkeypatch.setattr(broker, "_PRIVATE", {_Older: ("_run_broadcast", "_client_connected")})
    else:
        monkeypatch.setitem(broker._FINGERPRINTS, "amqtt.broker.Broker", "0" * 16)
    line = broker.amqtt_mismatch()
    assert line == f"amqtt is not the version this broker was checked against {why}"
    monkeypatch.setattr(broker, "_MISMATCH", line)
    with pytest.raises(RuntimeError) as err:
        broker.EmbeddedBroker(0, 0, None, None, None).start()
    assert str(err.value).startswith(f"embedded MQTT broker not started: {line}; use a broker of your own")
    assert "\n" not in str(err.value)
