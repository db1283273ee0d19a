#!/usr/bin/python3
"""The controller page in headless Chromium against the real relay and the real host: the page is
loaded from remote-relay, signs in to remote-host running on an Xvfb display, shows that display,
types into an X client there, shows a refused password, and closing it ends the pairing.

    controller_page_test.py --web DIR --relay REMOTE_RELAY --host REMOTE_HOST --desktop RH_WEB_DESKTOP
"""

import argparse
import json
import re
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from browser import Browser, console, wait_for

PASSWORD = "岚舟 页面-测试 口令"
ARGS = None

# Texts of the page that the tests expect.
WRONG_PASSWORD = "连接密码错误，或对方未允许连接。请核对后重试。"
DISCONNECTED = "已断开连接。"
RECONNECTING = "连接已中断，正在重新连接（第 "


class Relay:
    """remote-relay serving the page, by default in plain text on an ephemeral port of 127.0.0.1;
    its log in a file. `options` are added to its command line, `prefix` runs it through another
    program (in a network namespace, say). `name` is the relay's host name in the page's address
    (its listening address by default) and `context` the TLS context that trusts its certificate."""

    def __init__(self, binary, web, listen="127.0.0.1:0", options=(), prefix=(), name=None, context=None):
        self.log_file = tempfile.NamedTemporaryFile(prefix="rh-relay-", suffix=".log")
        self.process = subprocess.Popen(
            [*prefix, binary, "--listen", listen, "--web", web, "--connections-per-minute", "600", *options],
            stdout=subprocess.PIPE, stderr=self.log_file, text=True)
        line = self.process.stdout.readline()
        match = re.fullmatch(r"listening on (\S+):(\d+) \((plain|tls)\)\n", line)
        if not match:
            raise RuntimeError(f"remote-relay did not start: {line!r}\n{self.log()}")
        address, self.port, mode = match.group(1), int(match.group(2)), match.group(3)
        self.url = f"{'https' if mode == 'tls' else 'http'}://{name or address}:{self.port}"
        self.context = context

    def metrics(self):
        with urllib.request.urlopen(self.url + "/metrics", timeout=10, context=self.context) as response:
            text = response.read().decode()
        return {name: float(value) for name, value in re.findall(r"^(\S+) (\S+)$", text, re.M)}

    def log(self):
        with open(self.log_file.name, encoding="utf-8", errors="replace") as log:
            return log.read()

    def stop(self):
        """Stops the relay as a service manager does; its exit status."""
        self.process.terminate()
        status = self.process.wait(timeout=30)
        self.log_file.close()
        return status


class Desktop:
    """rh_web_desktop: Xvfb, the keyring and remote-host; commands on its standard input. `relay`
    is the host's --relay address, or "-" for the relay its relay.conf names; `prefix` runs it
    through another program."""

    def __init__(self, binary, host, relay, prefix=()):
        self.process = subprocess.Popen([*prefix, binary, host, relay, PASSWORD], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.info = self.read()

    def read(self):
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"rh_web_desktop ended with status {self.process.wait()}")
        return json.loads(line)

    def command(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        return self.read()

    def stop(self):
        """Ends the desktop and the host; its exit status."""
        self.process.stdin.close()
        return self.process.wait(timeout=60)


def state(driver):
    return driver.execute_script("return document.body.dataset.state")


def status(driver):
    return driver.find_element(By.ID, "status").text


def frames(driver):
    return int(driver.execute_script("return document.getElementById('overlay').dataset.frames"))


def sign_in(driver, relay, device_id, password, quality="hd", until=("connected",)):
    """Loads the page from the relay, fills in the form, connects, and waits for one of `until`."""
    driver.get(relay.url + "/")
    form = driver.find_element(By.ID, "connect-form")
    form.find_element(By.NAME, "deviceId").send_keys(device_id)
    form.find_element(By.NAME, "password").send_keys(password)
    form.find_element(By.CSS_SELECTOR, f"input[name=quality][value={quality}]").click()
    form.find_element(By.ID, "connect").click()
    wait_for(lambda: state(driver) in until, 60,
             f"the page to reach {until} (it is {state(driver)}: {status(driver)})\n{console(driver)}")


def pixel(driver, x, y, screen):
    """The canvas size and its colour where it shows the point (x, y) of a screen of size `screen`."""
    return driver.execute_script(
        "const c = document.getElementById('screen');"
        "const px = Math.round(arguments[0] * c.width / arguments[2]);"
        "const py = Math.round(arguments[1] * c.height / arguments[3]);"
        "const d = c.getContext('2d').getImageData(px, py, 1, 1).data;"
        "return [c.width, c.height, d[0], d[1], d[2]];",
        x, y, *screen)


class ControllerPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = Relay(ARGS.relay, ARGS.web)
        try:
            cls.desktop = Desktop(ARGS.desktop, ARGS.host, f"ws://127.0.0.1:{cls.relay.port}/browser/v2/socket")
            cls.device_id = cls.desktop.info["deviceId"]
            # The host registers once it has read its identity from the keyring.
            wait_for(lambda: cls.relay.metrics().get("remote_relay_hosts") == 1, 120,
                     "the host to register\n" + cls.relay.log(), step=0.2)
            cls.solid = cls.desktop.command("windows")["solid"]
        except BaseException:
            cls.relay.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        log = cls.relay.log()
        desktop = cls.desktop.stop() if hasattr(cls, "desktop") else 0
        relay = cls.relay.stop()
        sys.stderr.write("--- relay log (last lines) ---\n" + "\n".join(log.splitlines()[-40:]) + "\n")
        # Both end cleanly, sanitizers included.
        if (desktop, relay) != (0, 0):
            raise AssertionError(f"rh_web_desktop exited with {desktop}, remote-relay with {relay}")

    def assert_shows_the_solid_window(self, driver):
        s = self.solid
        screen = (self.desktop.info["width"], self.desktop.info["height"])
        for fx, fy in ((0.5, 0.5), (0.2, 0.25), (0.8, 0.75)):
            x, y = s["x"] + fx * s["width"], s["y"] + fy * s["height"]
            width, height, *rgb = pixel(driver, x, y, screen)
            self.assertEqual((width, height), screen)
            for got, want in zip(rgb, s["rgb"]):
                self.assertLess(abs(got - want), 24, f"colour at ({x}, {y}): {rgb}, the window is {s['rgb']}")

    def stream_beyond(self, driver, count):
        """Changes the host's screen until the page has drawn `count` pictures."""
        def drawn():
            self.desktop.command("change")
            return frames(driver) >= count
        wait_for(drawn, 60, f"{count} pictures (drawn {frames(driver)})\n{console(driver)}", step=0.02)

    def test_video_shows_the_screen_and_types_on_the_host(self):
        with Browser() as driver:
            sign_in(driver, self.relay, self.device_id, PASSWORD)
            self.assertEqual(status(driver), "已连接 · 可使用键盘鼠标")
            wait_for(lambda: frames(driver) >= 1, 30, "the first picture")
            self.assert_shows_the_solid_window(driver)
            # Well past the host's window of 6 unacknowledged frames: the page acknowledges.
            self.stream_beyond(driver, 20)
            # The host's round trip reaches the overlay (about once a second while frames flow).
            def overlay_with_round_trip():
                self.desktop.command("change")
                text = driver.find_element(By.ID, "overlay").text
                return text if re.search(r"往返 \d+ ms", text) else None
            overlay = wait_for(overlay_with_round_trip, 30,
                               lambda: "the round trip in the overlay: " + driver.find_element(By.ID, "overlay").text)
            self.assertRegex(overlay, r"^H\.264 · \d+/15 帧/秒 · \d+\.\d\d/1\.50 Mbit/s · 往返 \d+ ms · "
                                      r"包到画面 (\d+ ms|—) · 采集到显示约 (\d+ ms|—)（估算）$")

            # A key of the host's table (with Shift), a character typed as text, and a paste.
            canvas = driver.find_element(By.ID, "screen")
            ActionChains(driver).click(canvas).perform()
            ActionChains(driver).send_keys("a").key_down(Keys.SHIFT).send_keys("b").key_up(Keys.SHIFT) \
                .send_keys("中").perform()
            driver.execute_script(
                "const data = new DataTransfer(); data.setData('text/plain', arguments[0]);"
                "document.getElementById('keys').dispatchEvent("
                "new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true}));",
                "é1")
            presses = self.desktop.command("keys 6 20")["keys"]
            typed = [p for p in presses if not 0xFFE1 <= p["keysym"] <= 0xFFEE]  # not the modifiers
            self.assertEqual([p["keysym"] for p in typed], [0x61, 0x42, 0x1004E2D, 0xE9, 0x31], presses)
            self.assertTrue(typed[1]["state"] & 1, "Shift is down for B")

    def test_closing_the_page_ends_the_pairing_and_a_wrong_password_is_refused(self):
        with Browser() as driver:
            sign_in(driver, self.relay, self.device_id, PASSWORD)
            first = driver.current_window_handle
            driver.switch_to.new_window("tab")
            second = driver.current_window_handle
            driver.switch_to.window(first)
            driver.close()
            driver.switch_to.window(second)
            wait_for(lambda: self.relay.metrics().get("remote_relay_controllers") == 0, 30,
                     "the relay to see the page go\n" + self.relay.log())
            # The host answers offers only without a pairing: a challenge, and so a refused proof
            # rather than the relay's "device-unavailable" after its 10 s, shows it let go.
            sign_in(driver, self.relay, self.device_id, "not " + PASSWORD, until=("error",))
            self.assertEqual(status(driver), WRONG_PASSWORD)
            metrics = self.relay.metrics()
            self.assertEqual(metrics.get('remote_relay_pairings{state="streaming"}'), 0)
            self.assertEqual(metrics.get('remote_relay_pairings{state="pending"}'), 0)

    def test_pictures_where_webcodecs_is_missing(self):
        with Browser() as driver:
            driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                   {"source": "delete window.VideoDecoder; delete window.EncodedVideoChunk;"})
            sign_in(driver, self.relay, self.device_id, PASSWORD, quality="smooth")
            wait_for(lambda: frames(driver) >= 1, 30, "the first picture")
            self.assert_shows_the_solid_window(driver)
            self.stream_beyond(driver, 5)
            self.assertTrue(driver.find_element(By.ID, "overlay").text.startswith("JPEG · "))
            driver.find_element(By.ID, "disconnect").click()
            wait_for(lambda: state(driver) == "ended", 10, "the page to end")
            self.assertEqual(status(driver), DISCONNECTED)
            self.assert_stays_ended(driver)

    def assert_stays_ended(self, driver):
        """The page makes no attempt to connect again: past its first delay of 1 s, it is still
        ended and the relay has no controller."""
        wait_for(lambda: self.relay.metrics().get("remote_relay_controllers") == 0, 10, "the page's socket to close")
        time.sleep(2.5)
        self.assertEqual((state(driver), status(driver)), ("ended", DISCONNECTED))
        self.assertEqual(self.relay.metrics().get("remote_relay_controllers"), 0)

    def test_the_page_comes_back_after_the_relay_restarts(self):
        with Browser() as driver:
            sign_in(driver, self.relay, self.device_id, PASSWORD)
            self.stream_beyond(driver, 5)
            before = frames(driver)
            # The relay goes away as on a restart: every WebSocket closes without a word to the page.
            port = self.relay.port
            self.assertEqual(self.relay.stop(), 0)
            try:
                wait_for(lambda: state(driver) == "reconnecting", 10,
                         lambda: f"the page to try again (it is {state(driver)}: {status(driver)})")
                self.assertTrue(status(driver).startswith(RECONNECTING), status(driver))
                self.assertFalse(driver.find_element(By.ID, "stage").get_attribute("hidden"), "the last picture stays")
            finally:
                type(self).relay = Relay(ARGS.relay, ARGS.web, listen=f"127.0.0.1:{port}")
            # The host comes back on its own schedule, the page on its own, without the password.
            wait_for(lambda: state(driver) == "connected", 90,
                     lambda: f"the page to be back (it is {state(driver)}: {status(driver)})\n{self.relay.log()}")
            self.assertEqual(status(driver), "已连接 · 可使用键盘鼠标")
            self.assertEqual(driver.find_element(By.NAME, "password").get_attribute("value"), "")
            self.stream_beyond(driver, before + 5)
            self.assert_shows_the_solid_window(driver)
            # The person's own disconnect is not a drop.
            driver.find_element(By.ID, "disconnect").click()
            self.assert_stays_ended(driver)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for name in ("--web", "--relay", "--host", "--desktop"):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=sys.argv[:1] + rest)
