#!/usr/bin/python3
"""The controller page's modules checked in headless Chromium: the proof against answers
computed here with hashlib, the key table against the host's, the names and limits of the
protocol against protocol/wire.h, and the page's pure rules.

    page_checks.py WEB_DIR HOST_INPUT_RULES_CPP PROTOCOL_WIRE_H
"""

import hashlib
import hmac
import os
import re
import sys
import unittest

from browser import Browser, StaticFiles, console, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))


def known_answers():
    """Verifier and proof of each case, by Python's hashlib."""
    cases = [
        ("Correct-Horse-Battery-9", bytes(range(16)), 600000, "0123456789abcdef" * 4),
        ("岚舟-remote-tests-1", bytes(range(0xF0, 0x100)), 600000, "fedcba9876543210" * 4),
        ("lanzhou-测试-probes", bytes([0x3C]) * 16, 600000, "00" * 32),
        ("𝄞 four-byte UTF-8 😀", bytes([0xA5]) * 32, 1000, "5a" * 32),
    ]
    answers = []
    for password, salt, iterations, nonce in cases:
        verifier = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations, 32)
        answers.append({
            "password": password,
            "salt": salt.hex(),
            "iterations": iterations,
            "nonce": nonce,
            "verifier": verifier.hex(),
            "proof": hmac.new(verifier, nonce.encode(), "sha256").hexdigest(),
        })
    return answers


def host_key_names(rules_path):
    """The key names of the host's table: the {"Name", code} pairs of input_rules.cpp."""
    with open(rules_path, encoding="utf-8") as source:
        return re.findall(r'\{"([A-Za-z0-9]+)",\s*\d+\}', source.read())


def wire_names(header_path):
    """protocol/wire.h as {"type": {name: text}, "member": {name: text}, name: value}: each
    `inline constexpr` of its namespaces type and member, and the constants outside them."""
    wire = {"type": {}, "member": {}}
    inner = None
    with open(header_path, encoding="utf-8") as header:
        for number, line in enumerate(header, 1):
            opened = re.match(r"namespace (type|member) \{", line)
            if opened:
                inner = opened.group(1)
                continue
            if line.startswith("}  // namespace " + str(inner)):
                inner = None
                continue
            constant = re.match(r"inline constexpr (?:const )?[\w:]+\*? (\w+) = (.+);", line)
            if not constant:
                continue
            name, text = constant.groups()
            if re.fullmatch(r'"[^"\\]*"', text):
                value = text[1:-1]
            elif re.fullmatch(r"[0-9]+", text):
                value = int(text)
            else:
                raise ValueError(f"{header_path}:{number}: {name} is neither a plain string nor a number")
            (wire[inner] if inner else wire)[name] = value
    return wire


class PageChecks(unittest.TestCase):
    web_dir = None
    rules_path = None
    wire_path = None

    def test_modules(self):
        names = host_key_names(self.rules_path)
        self.assertEqual(len(names), 50, "the host's table as read from " + self.rules_path)
        wire = wire_names(self.wire_path)
        for part, least in (("type", 10), ("member", 10)):
            self.assertGreaterEqual(len(wire[part]), least, f"the {part} names as read from {self.wire_path}")
        with StaticFiles({"/web/": self.web_dir, "/": HERE}) as files, Browser() as driver:
            driver.get(files.url("/checks.html"))
            wait_for(lambda: driver.execute_script("return window.checksLoaded === true"), 30,
                     "the checks to load\n" + console(driver))
            failures = driver.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "window.runChecks(arguments[0], arguments[1], arguments[2]).then(done, (e) => done([String(e)]));",
                known_answers(), names, wire)
            self.assertEqual(failures, [], "\n".join(failures) + "\n" + console(driver))


if __name__ == "__main__":
    PageChecks.web_dir, PageChecks.rules_path, PageChecks.wire_path = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:])
