#!/usr/bin/python3
"""The relay, the host and the controller's browser on three machines of their own: three network
namespaces on a private subnet, joined by a bridge in the relay's one. The relay serves the page
and the WebSockets over TLS with a certificate for relay.test that a CA made here signed; the host
reads its relay from /etc/remote-host/relay.conf (url and ca-file), which it sees through a mount
namespace of its own, and resolves relay.test through that namespace's /etc/hosts; headless
Chromium (trusting the relay's key by its SPKI hash) loads https://relay.test/?device=ID, signs
in, sees the host's screen and types on it. Hosts whose relay shows a certificate for another
name, or one of a CA they do not know, do not register, and their windows say why.

    two_machines_test.py --web DIR --relay REMOTE_RELAY --host REMOTE_HOST --desktop RH_WEB_DESKTOP

It needs root (network namespaces, mounts); without root, or where `ip netns add` fails, it exits
with status 77 and the reason. It builds the namespaces, then runs the tests themselves inside
the browser's namespace, and deletes the namespaces at the end whatever happened.
"""

import argparse
import base64
import hashlib
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from browser import Browser, console, wait_for
from controller_page_test import PASSWORD, Desktop, Relay, frames, pixel, state, status

SKIPPED = 77
SUBNET = "10.123.0"                 # only inside the test's own namespaces
RELAY_ADDRESS = f"{SUBNET}.1"
NAME = "relay.test"
PREFIX = "rh2m"                     # namespaces are PREFIX<pid>-relay, -host, -browser
ROLES = ("relay", "host", "browser")

CONNECTED = "已连接 · 可使用键盘鼠标"
# The host's status for a relay whose certificate it refused: "…（reason），未注册。"
CERTIFICATE_REFUSED = re.compile(r"^中转服务器的证书未通过验证（.+），未注册。")  # then how it retries


def run(*argv):
    """Runs a command; its output, or RuntimeError with what it said."""
    done = subprocess.run(argv, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {done.stderr.strip() or done.returncode}")
    return done.stdout


class Namespaces:
    """Three network namespaces named after this process: the relay's holds a bridge with
    RELAY_ADDRESS, and a veth pair joins each of the others to it (host .2, browser .3). Leaving
    deletes them, and with them their links."""

    def __init__(self):
        self.names = {role: f"{PREFIX}{os.getpid()}-{role}" for role in ROLES}

    def __enter__(self):
        self.remove_stale()
        try:
            for name in self.names.values():
                run("ip", "netns", "add", name)
                run("ip", "-n", name, "link", "set", "lo", "up")
            relay = self.names["relay"]
            run("ip", "-n", relay, "link", "add", "br0", "type", "bridge")
            run("ip", "-n", relay, "addr", "add", f"{RELAY_ADDRESS}/24", "dev", "br0")
            run("ip", "-n", relay, "link", "set", "br0", "up")
            for number, role in ((2, "host"), (3, "browser")):
                peer = self.names[role]
                run("ip", "-n", relay, "link", "add", f"to-{role}", "type", "veth", "peer", "name", "eth0",
                    "netns", peer)
                run("ip", "-n", relay, "link", "set", f"to-{role}", "master", "br0", "up")
                run("ip", "-n", peer, "addr", "add", f"{SUBNET}.{number}/24", "dev", "eth0")
                run("ip", "-n", peer, "link", "set", "eth0", "up")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        present = self.present()
        for name in self.names.values():
            if name in present:
                subprocess.run(["ip", "netns", "delete", name])

    @staticmethod
    def present():
        listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        return [line.split()[0] for line in listing.splitlines() if line.strip()]

    @classmethod
    def remove_stale(cls):
        """Deletes the namespaces of earlier runs that were killed before they could."""
        for name in cls.present():
            match = re.fullmatch(PREFIX + r"(\d+)-(?:" + "|".join(ROLES) + ")", name)
            if match and not os.path.exists(f"/proc/{match.group(1)}"):
                subprocess.run(["ip", "netns", "delete", name])


def inside(namespace, etc=None):
    """A command prefix that runs a program in `namespace` and, with `etc`, sees the files of the
    directory `etc` over those of /etc (a read-only overlay in the mount namespace that `ip netns
    exec` makes for the program alone)."""
    prefix = ["ip", "netns", "exec", namespace]
    if etc is None:
        return prefix
    return prefix + ["sh", "-c", 'mount -t overlay overlay -o "lowerdir=$0:/etc" /etc && exec "$@"', etc]


class Certificates:
    """A test CA and, in `directory`, leaf certificates for names that it (or a stranger CA) signs."""

    def __init__(self, directory):
        self.directory = directory
        self.ca = self.authority("ca", "remote-host two-machine test CA")

    def path(self, name):
        return os.path.join(self.directory, name)

    def authority(self, stem, subject):
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", self.path(stem + ".key"), "-out", self.path(stem + ".pem"), "-days", "2",
            "-subj", "/CN=" + subject, "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return stem

    def leaf(self, stem, name, authority=None):
        """A key and certificate for `name` signed by `authority` (the test CA by default): the
        paths of the certificate and the key."""
        authority = authority or self.ca
        with open(self.path(stem + ".ext"), "w") as ext:
            ext.write(f"subjectAltName=DNS:{name}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        run("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", self.path(stem + ".key"), "-out", self.path(stem + ".csr"), "-subj", "/CN=" + name)
        run("openssl", "x509", "-req", "-in", self.path(stem + ".csr"), "-CA", self.path(authority + ".pem"),
            "-CAkey", self.path(authority + ".key"), "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
            "-days", "2", "-extfile", self.path(stem + ".ext"), "-out", self.path(stem + ".pem"))
        return self.path(stem + ".pem"), self.path(stem + ".key")

    def spki_hash(self, certificate):
        """Base64 of the SHA-256 of the certificate's public key (its SubjectPublicKeyInfo)."""
        key = subprocess.run(["openssl", "x509", "-in", certificate, "-noout", "-pubkey"],
                             capture_output=True, check=True).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=key,
                             capture_output=True, check=True).stdout
        return base64.b64encode(hashlib.sha256(der).digest()).decode()


def machine_etc(directory, relay_conf=None, ca=None):
    """An /etc overlay for a machine of the test: relay.test at the relay's address, no name
    server, and, for a host, its /etc/remote-host with relay.conf and the CA file it names."""
    os.makedirs(directory)
    with open(os.path.join(directory, "hosts"), "w") as hosts:
        hosts.write(f"127.0.0.1 localhost\n{RELAY_ADDRESS} {NAME}\n")
    with open(os.path.join(directory, "resolv.conf"), "w") as resolv:
        resolv.write("# no name server: every name of the test is in /etc/hosts\n")
    if relay_conf is not None:
        os.makedirs(os.path.join(directory, "remote-host"))
        with open(os.path.join(directory, "remote-host", "relay.conf"), "w") as conf:
            conf.write(relay_conf)
        if ca:
            shutil.copy(ca, os.path.join(directory, "remote-host", "test-ca.pem"))
    return directory


def relay_conf(port=None):
    """The host's relay.conf: the relay by name (on `port`, 443 by default), trusted through the
    test CA."""
    address = NAME if port is None else f"{NAME}:{port}"
    return (f"# the relay of the two-machine test\nurl = wss://{address}/browser/v2/socket\n"
            "ca-file = /etc/remote-host/test-ca.pem\n")


def unverified():
    """A TLS context that takes any certificate: for the test's own look at a relay's counters."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


ARGS = None


class TwoMachines(unittest.TestCase):
    """Runs in the browser's namespace; the relay and the host run in theirs."""

    @classmethod
    def setUpClass(cls):
        work = ARGS.work
        cls.certificates = certificates = Certificates(work)
        cert, key = certificates.leaf("relay", NAME)
        cls.spki = certificates.spki_hash(cert)
        context = ssl.create_default_context(cafile=certificates.path("ca.pem"))
        cls.relay = Relay(ARGS.relay, ARGS.web, listen=f"{RELAY_ADDRESS}:443",
                          options=("--cert", cert, "--key", key, "--metrics-from", f"{SUBNET}.0/24"),
                          prefix=inside(ARGS.namespace["relay"]),
                          name=NAME, context=context)
        try:
            etc = machine_etc(os.path.join(work, "host-etc"), relay_conf(), certificates.path("ca.pem"))
            cls.desktop = Desktop(ARGS.desktop, ARGS.host, "-", prefix=inside(ARGS.namespace["host"], etc))
            cls.device_id = cls.desktop.info["deviceId"]
            wait_for(lambda: cls.relay.metrics().get("remote_relay_hosts") == 1, 120,
                     lambda: "the host to register\n" + cls.relay.log(), step=0.2)
            cls.solid = cls.desktop.command("windows")["solid"]
        except BaseException:
            if hasattr(cls, "desktop"):
                cls.desktop.stop()
            cls.relay.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        log = cls.relay.log()
        desktop = cls.desktop.stop()
        relay = cls.relay.stop()
        sys.stderr.write("--- relay log (last lines) ---\n" + "\n".join(log.splitlines()[-40:]) + "\n")
        if (desktop, relay) != (0, 0):
            raise AssertionError(f"rh_web_desktop exited with {desktop}, remote-relay with {relay}")

    def browser(self):
        # Chromium trusts the relay's key, as it would a certificate of a CA in its store; it
        # finds relay.test at the relay's address without asking a name server.
        return Browser([f"--ignore-certificate-errors-spki-list={self.spki}",
                        f"--host-resolver-rules=MAP {NAME} {RELAY_ADDRESS}"])

    def test_the_page_over_https_signs_in_shows_the_screen_and_types(self):
        # Each machine reaches the relay from its own address.
        self.assertRegex(self.relay.log(), rf"host \d+ from {re.escape(SUBNET)}\.2\b.*: registered")
        with self.browser() as driver:
            # The address a controller is given fills in the device ID.
            driver.get(f"https://{NAME}/?device={self.device_id}")
            self.assertEqual(driver.execute_script("return [location.protocol, location.host, isSecureContext]"),
                             ["https:", NAME, True])
            form = driver.find_element(By.ID, "connect-form")
            self.assertEqual(form.find_element(By.NAME, "deviceId").get_attribute("value"), self.device_id)
            form.find_element(By.NAME, "password").send_keys(PASSWORD)
            form.find_element(By.ID, "connect").click()
            wait_for(lambda: state(driver) == "connected", 60,
                     lambda: f"the page to connect (it is {state(driver)}: {status(driver)})\n{console(driver)}")
            self.assertEqual(status(driver), CONNECTED)
            self.assertRegex(self.relay.log(), rf"controller \d+ from {re.escape(SUBNET)}\.3\b")

            wait_for(lambda: frames(driver) >= 1, 30, lambda: "the first picture\n" + console(driver))
            s = self.solid
            screen = (self.desktop.info["width"], self.desktop.info["height"])
            width, height, *rgb = pixel(driver, s["x"] + s["width"] / 2, s["y"] + s["height"] / 2, screen)
            self.assertEqual((width, height), screen)
            for got, want in zip(rgb, s["rgb"]):
                self.assertLess(abs(got - want), 24, f"the window's colour {s['rgb']}, the page shows {rgb}")

            canvas = driver.find_element(By.ID, "screen")
            ActionChains(driver).click(canvas).perform()
            ActionChains(driver).send_keys("a").key_down(Keys.SHIFT).send_keys("b").key_up(Keys.SHIFT).perform()
            presses = self.desktop.command("keys 2 20")["keys"]
            typed = [p["keysym"] for p in presses if not 0xFFE1 <= p["keysym"] <= 0xFFEE]  # not the modifiers
            self.assertEqual(typed, [0x61, 0x42], presses)
            driver.find_element(By.ID, "disconnect").click()
            wait_for(lambda: state(driver) == "ended", 10, "the page to end")

    def test_a_host_does_not_register_with_a_relay_whose_certificate_does_not_verify(self):
        certificates = self.certificates
        certificates.authority("stranger", "a CA the host does not know")
        cases = (("a certificate for another name", certificates.leaf("elsewhere", "elsewhere.test")),
                 ("a certificate of an unknown CA", certificates.leaf("unknown", NAME, "stranger")))
        relays, desktops = [], []
        try:
            # Both at once: each host needs a few seconds to start.
            for number, (case, (cert, key)) in enumerate(cases):
                relays.append(Relay(ARGS.relay, ARGS.web, listen=f"{RELAY_ADDRESS}:{8443 + number}",
                                    options=("--cert", cert, "--key", key, "--metrics-from", f"{SUBNET}.0/24"),
                                    prefix=inside(ARGS.namespace["relay"]), context=unverified()))
                etc = machine_etc(os.path.join(ARGS.work, f"refusing-host-etc-{number}"),
                                  relay_conf(8443 + number), certificates.path("ca.pem"))
                desktops.append(Desktop(ARGS.desktop, ARGS.host, "-", prefix=inside(ARGS.namespace["host"], etc)))
            for (case, _), relay, desktop in zip(cases, relays, desktops):
                with self.subTest(case):
                    # The host tried, and gave up in the handshake: the relay never sees its hello.
                    wait_for(lambda: re.search(rf"connection from {re.escape(SUBNET)}\.2\b.* ended in the TLS "
                                               r"handshake", relay.log()), 60,
                             lambda: f"the host to try the relay with {case}\n{relay.log()}")
                    self.assertEqual(relay.metrics().get("remote_relay_hosts"), 0, relay.log())
                    # And its window says why.
                    def refusal():
                        return [t for t in desktop.command("texts")["texts"] if CERTIFICATE_REFUSED.match(t)]
                    wait_for(refusal, 60, lambda: f"the host's window to say why: {desktop.command('texts')}")
        finally:
            statuses = [desktop.stop() for desktop in desktops] + [relay.stop() for relay in relays]
        self.assertEqual(statuses, [0] * len(statuses), "exit statuses of the desktops, then the relays")


def skip(reason):
    print(f"skipped: {reason}", file=sys.stderr)
    sys.exit(SKIPPED)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--web", "--relay", "--host", "--desktop"):
        parser.add_argument(name, required=True)
    parser.add_argument("--inside", help=argparse.SUPPRESS)   # the namespaces' prefix, in the browser's
    parser.add_argument("--work", help=argparse.SUPPRESS)
    ARGS, rest = parser.parse_known_args()
    if ARGS.inside:
        ARGS.namespace = {role: f"{ARGS.inside}-{role}" for role in ROLES}
        unittest.main(argv=sys.argv[:1] + rest)

    if os.geteuid() != 0:
        skip("network namespaces and mounts need root")
    for program in ("ip", "openssl", "mount", "sh"):
        if not shutil.which(program):
            skip(f"{program} is not installed")
    paths = {name: os.path.abspath(getattr(ARGS, name)) for name in ("web", "relay", "host", "desktop")}
    with tempfile.TemporaryDirectory(prefix="rh-two-machines-") as work:
        try:
            namespaces = Namespaces().__enter__()
        except RuntimeError as error:
            skip(f"cannot make network namespaces: {error}")
        try:
            browser_etc = machine_etc(os.path.join(work, "browser-etc"))
            command = inside(namespaces.names["browser"], browser_etc) + [
                sys.executable, os.path.abspath(__file__),
                *(f"--{name}={path}" for name, path in paths.items()),
                f"--inside={PREFIX}{os.getpid()}", f"--work={work}", *rest]
            status = subprocess.run(command).returncode
        finally:
            namespaces.__exit__()
    sys.exit(status)


if __name__ == "__main__":
    main()
