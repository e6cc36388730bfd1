"""Takes the README's pictures of the console: two live cameras with their
charts, the robot on its map and a coffee order, then the same page after
refused orders and commands:
.venv/bin/python -m demo.screenshot [docs/console.png [docs/console-refusals.png]]"""

import os
import pathlib
import shutil
import sys

_root = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(_root / "host"))

from TAVOK.pellutils.log import PellLog  # noqa: E402

from demo import webrtc_env  # noqa: E402
from demo.station import Station, parse_args  # noqa: E402


def main(out="docs/console.png", out_refusals="docs/console-refusals.png"):
    from playwright.sync_api import sync_playwright

    PellLog.echo = False
    station = Station(parse_args(["--port", "0", "--mqtt-port", "0", "--ws-port", "0"])).start()
    operator = station.access.credentials.console("operator")
    try:
        with sync_playwright() as pw:
            args = webrtc_env.chromium_flags(station.access.certs) + (
                ["--no-sandbox"] if os.geteuid() == 0 else []
            )
            browser = pw.chromium.launch(executable_path=shutil.which("chromium"), headless=True, args=args)
            page = browser.new_page(viewport={"width": 1500, "height": 900})
            page.goto(station.console.url)
            page.fill("#login-user", operator.user)
            page.fill("#login-password", operator.password)
            page.click("#login-submit")
            page.wait_for_function(
                "window.stationConsole.views.length === 2 && window.stationConsole.views.every("
                "v => v.state.status === 'live' && v.state.framesDecoded >= 90)",
                timeout=30000,
            )
            # Give the robot something to do and the coffee machine an order.
            page.click("#btn-task")
            page.select_option("#bev", "cappuccino")
            page.click("#btn-order")
            page.wait_for_function("document.querySelectorAll('#orders li').length >= 1", timeout=10000)
            page.wait_for_function(
                "document.getElementById('robot-task').textContent !== 'none'", timeout=10000
            )
            page.wait_for_function("window.stationConsole.state.latencyMs !== null", timeout=10000)
            page.wait_for_timeout(6000)  # the robot drives on, the charts fill
            pathlib.Path(out).parent.mkdir(parents=True, exist_ok=True)
            page.screenshot(path=out, full_page=True)
            # Refusals, each next to what was refused.
            page.select_option("#bev", "espresso")
            page.fill("#qty", "19")
            page.click("#btn-order")
            page.wait_for_function("!document.getElementById('field-note').hidden", timeout=10000)
            page.check("#cart")
            page.wait_for_function(
                "document.getElementById('robot-result').textContent === 'cart: ok'", timeout=10000
            )
            page.click("[data-jog='0.3,0']")
            page.wait_for_function(
                "document.getElementById('robot-result').textContent.includes('refused')", timeout=10000
            )
            page.click("#camera-1 .btn-stop")
            page.wait_for_timeout(1000)
            page.screenshot(path=out_refusals, full_page=True)
            browser.close()
    finally:
        station.stop()
    print(out, out_refusals)


if __name__ == "__main__":
    main(*sys.argv[1:])
