#!/usr/bin/env python3
"""The README's "Running it yourself": its example settings file, run as
written with the kovra-wz of this build, is a file the agent accepts, and its
table of keys and the example hold the same keys."""

import json
import os
import re
import subprocess
import tempfile
import unittest

SOURCE = os.environ["KZ_SOURCE_DIR"]
BUILD = os.environ["KZ_BUILD_DIR"]
AGENT = os.path.join(BUILD, "apps", "nimbrel", "kovra-wz")


def section(title):
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def key_paths(value, prefix=""):
    """Every key of the object as a dotted path; the keys inside a list's objects too."""
    if isinstance(value, dict):
        for k, v in value.items():
            path = f"{prefix}.{k}" if prefix else k
            yield path
            yield from key_paths(v, path)
    elif isinstance(value, list):
        for item in value:
            yield from key_paths(item, prefix)


class ReadmeSettingsExample(unittest.TestCase):
    def setUp(self):
        text = section("Running it yourself")
        blocks = re.findall(r"```json\n(.*?)```", text, re.S)
        self.assertEqual(len(blocks), 1, "one example settings file")
        self.example = blocks[0]
        self.text = text

    def test_the_agent_accepts_the_example_as_written(self):
        settings = json.loads(self.example)
        with tempfile.TemporaryDirectory(prefix="kz-readme-test-") as tmp:
            os.chmod(tmp, 0o700)
            path = os.path.join(tmp, "settings.json")
            with open(path, "w", encoding="utf-8") as f:
                f.write(self.example)
            env = {"PATH": "/usr/bin:/bin", "HOME": tmp, "XDG_RUNTIME_DIR": tmp}
            # On loopback: whether or not something listens on its port, the
            # run goes past the settings to the network and ends there.
            run = subprocess.run([AGENT, "--console", "--config", path], env=env, stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=60)
            out = run.stdout.decode()
            err = run.stderr.decode()
            with open(os.path.join(tmp, "KOVRA", "wz.log"), encoding="utf-8") as f:
                log = f.read()
        self.assertNotIn("erro: ", err)
        self.assertNotIn("configuração", log)
        self.assertIn(f"início kovra-wz 0.1.0 api={settings['servers']['api']}/", log)
        self.assertIn("Pedindo um ID de atendimento...", out)
        # The failure is the user's network message with a code to read out.
        self.assertEqual(run.returncode, 1, out + err)
        self.assertRegex(out.splitlines()[-1], r"\(código WZ-[A-Z0-9-]+\)$")
        self.assertRegex(log, r"fim \w+ saída=1 código=WZ-")

    def test_the_table_and_the_example_hold_the_same_keys(self):
        tabled = set(re.findall(r"^\| `([a-z_.]+)` \|", self.text, re.M))
        paths = set(key_paths(json.loads(self.example)))
        leaves = {p for p in paths if not any(q.startswith(p + ".") for q in paths)}
        # A list of objects is one row: ice_servers, whose fields are named in it.
        missing = {p for p in leaves if p not in tabled and p.rsplit(".", 1)[0] not in tabled}
        self.assertEqual(missing, set(), "keys of the example without a row")
        self.assertEqual(tabled - paths, set(), "rows for keys the example does not hold")


if __name__ == "__main__":
    unittest.main(verbosity=2)
