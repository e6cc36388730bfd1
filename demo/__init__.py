"""The demo station: an embedded MQTT broker, a stand-in controller that drives
the station modules, a synthetic camera and simulated robot and coffee machine,
and the monitoring console served on loopback. Run it with `python -m demo`."""
