#!/usr/bin/env python3
"""The whole engagement as a user and a technician see it, across processes:
kovra-wz in window mode on a private Xvfb (a terminal and a ticking clock on
it), the service double, the technician's page server and headless Chromium
on the page, all in a network namespace with only lo. Each case asserts the
exit code, the log and what each side saw."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

BUILD = os.environ["KZ_BUILD_DIR"]
AGENT = os.path.join(BUILD, "apps", "nimbrel", "kovra-wz")
DOUBLE = os.path.join(BUILD, "tools", "service-double", "service-double")
TECH = os.path.join(BUILD, "tools", "technician", "technician")
PLACE = os.path.join(BUILD, "tools", "technician", "consent-place")
SCREEN = (1280, 720)


def enter_private_netns():
    """Re-runs this file inside a network namespace with only lo (as root, or
    in a user namespace); returns only inside it, or with the reason it cannot."""
    if os.environ.get("KZ_E2E_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
        return None
    ns = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    if subprocess.run(ns + ["true"], capture_output=True).returncode != 0:
        return "no private network namespace here"
    env = dict(os.environ, KZ_E2E_NETNS="1")
    os.execvpe(ns[0], ns + ["--", sys.executable] + sys.argv, env)
    return None


def wait_until(pred, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.05)
    return pred()


class Desktop:
    """One engagement's processes, each stopped at the end."""

    def __init__(self, *args, **kw):
        self.procs = []
        self.tmp = tempfile.mkdtemp(prefix="kz-e2e-desktop-")
        os.chmod(self.tmp, 0o700)
        try:
            self.start(*args, **kw)
        except BaseException:
            self.close()  # nothing outlives a start that failed
            raise

    def start(self, permissions=None, screen=SCREEN, scene="terminal", build=None, page=True):
        build = build or BUILD
        agent = os.path.join(build, "apps", "nimbrel", "kovra-wz")
        double = os.path.join(build, "tools", "service-double", "service-double")
        tech_exe = os.path.join(build, "tools", "technician", "technician")
        r, w = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{screen[0]}x{screen[1]}x24",
                    "-nolisten", "tcp", "-noreset"], "xvfb", pass_fds=(w,))
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()
        self.typed = os.path.join(self.tmp, "typed.txt")
        open(self.typed, "w").close()
        if scene == "terminal":
            self.terminal_scene()
        elif scene == "noise":
            # The whole screen changes all the time.
            self.spawn(["xterm", "-geometry", f"{screen[0] // 6}x{screen[1] // 13}+0+0", "-fn", "fixed", "-e",
                        "bash", "-c", "base64 -w 0 /dev/urandom"], "noise")
        self.spawn([double, "--ca-file", self.path("ca.pem"), "--port-file", self.path("port"),
                    "--authz-root-file", self.path("root.txt"), "--control-key-file", self.path("control.key")],
                   "service")
        assert wait_until(lambda: os.path.getsize(self.path("root.txt")) > 0
                          if os.path.exists(self.path("root.txt")) else False, 20), self.transcript()
        port = self.read("port").strip()
        with open(self.path("settings.json"), "w") as f:
            f.write('{"servers":{"api":"https://127.0.0.1:%s","auth":"https://127.0.0.1:%s"},'
                    '"trust":{"authz_root_public_key":"%s"},"network":{"host_ips":["127.0.0.1"]}}'
                    % (port, port, self.read("root.txt").strip()))
        started = time.monotonic()
        self.agent = self.spawn([agent, "--config", self.path("settings.json")], "agent",
                                env={"XDG_RUNTIME_DIR": self.tmp, "SSL_CERT_FILE": self.path("ca.pem")})
        if not page:
            limit = started + 30
            while "Código:" not in self.read("agent.out"):
                assert time.monotonic() < limit, self.transcript()
                time.sleep(0.001)
            self.offer_ms = (time.monotonic() - started) * 1000
            return
        tech = [tech_exe, "--origin", f"https://127.0.0.1:{port}", "--ca-file", self.path("ca.pem"),
                "--control-key-file", self.path("control.key"), "--port-file", self.path("page-port")]
        if permissions:
            tech += ["--permissions", permissions]
        self.spawn(tech, "technician")
        assert wait_until(lambda: os.path.exists(self.path("page-port")) and self.read("page-port").strip(), 20)
        self.page = f"http://127.0.0.1:{self.read('page-port').strip()}/"
        flags = ["--headless", "--disable-gpu", "--no-first-run", "--user-data-dir=" + self.path("chromium"),
                 "--allow-loopback-in-peer-connection", "--use-fake-ui-for-media-stream",
                 "--disable-features=WebRtcHideLocalIpsWithMdns", "--window-size=1400,900"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        os.makedirs(self.path("chromium-tmp"))
        self.spawn(["chromium"] + flags + [self.page], "chromium", env={"TMPDIR": self.path("chromium-tmp")})
        assert wait_until(lambda: "Código:" in self.read("agent.out"), 30), self.transcript()
        out = self.read("agent.out")
        self.id = re.search(r"ID: +([\d ]+)", out).group(1).replace(" ", "")
        self.code = re.search(r"Código: +([\d ]+)", out).group(1).replace(" ", "")
        # The page is up once it reports.
        assert wait_until(self.page_reports, 30), self.transcript()

    def terminal_scene(self):
        self.spawn(["xterm", "-geometry", "80x12+40+200", "-title", "terminal", "-e", "bash", "-c",
                    'while IFS= read -r l; do printf "%s\\n" "$l" >>"$1"; done', "_", self.typed], "xterm")
        # A clock that changes the screen all the time, so that video flows.
        self.spawn(["xterm", "-geometry", "30x2+900+600", "-title", "clock", "-e", "bash", "-c",
                    "while sleep 0.02; do printf '\\r%s' \"$(date +%T.%N)\"; done"], "clock")

    def page_reports(self):
        try:
            return "input.sent" in self.stats()
        except OSError:
            return False

    def path(self, name):
        return os.path.join(self.tmp, name)

    def read(self, name):
        try:
            with open(self.path(name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def spawn(self, cmd, name, env=None, pass_fds=()):
        full = dict(os.environ, DISPLAY=getattr(self, "display", ""), **(env or {}))
        with open(self.path(name + ".out"), "w") as out:
            p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=full,
                                 pass_fds=pass_fds, start_new_session=True)
        self.procs.append(p)
        return p

    def drive(self, *lines):
        req = urllib.request.Request(self.page + "drive", data="\n".join(lines).encode(), method="POST")
        urllib.request.urlopen(req, timeout=5).read()

    def stats(self):
        with urllib.request.urlopen(self.page + "stats", timeout=5) as r:
            text = r.read().decode()
        return dict(l.split("=", 1) for l in text.splitlines() if "=" in l)

    def says(self, text, limit=30):
        return wait_until(lambda: text in self.read("technician.out"), limit)

    def xdotool(self, *args):
        r = subprocess.run(["xdotool"] + list(args), capture_output=True, text=True, timeout=10,
                           env=dict(os.environ, DISPLAY=self.display))
        return r.stdout

    def window(self, wclass, title, limit=30):
        def find():
            for w in self.xdotool("search", "--onlyvisible", "--class", wclass).split():
                if self.xdotool("getwindowname", w).strip() == title:
                    return w
            return None
        return wait_until(find, limit)

    def click_button(self, window, which):
        bx, by = map(int, subprocess.run([PLACE, which], capture_output=True, text=True).stdout.split())
        geo = dict(l.split("=") for l in self.xdotool("getwindowgeometry", "--shell", window).split())
        self.xdotool("mousemove", str(int(geo["X"]) + bx), str(int(geo["Y"]) + by), "click", "1")

    def connect(self, code=None):
        self.drive(f"fill {self.id} {code or self.code}", "connect")

    def wait_exit(self, limit):
        try:
            return self.agent.wait(limit)
        except subprocess.TimeoutExpired:
            return None

    def close_finish(self):
        """The finish card waits for its user: Esc closes it."""
        def closed():
            w = self.window("KovraZoltMain", "KOVRA ZOLT — Nimbrel", 0.5)
            if w:
                self.xdotool("windowfocus", "--sync", w, "key", "Escape")
            return self.agent.poll() is not None
        wait_until(closed, 20)
        return self.agent.poll()

    def transcript(self):
        return "\n".join(f"--- {n}\n{self.read(n + '.out')[-3000:]}" for n in ("agent", "technician")) + \
            "\n--- log\n" + self.read("KOVRA/wz.log")[-3000:]

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in reversed(self.procs):
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


SKIP = None


class DesktopEngagement(unittest.TestCase):
    def setUp(self):
        if SKIP:
            self.skipTest(SKIP)
        missing = [t for t in ("chromium", "Xvfb", "xterm", "xdotool") if not shutil.which(t)]
        if missing:
            self.skipTest("not installed: " + ", ".join(missing))

    def start(self, **kw):
        d = Desktop(**kw)
        self.addCleanup(d.close)
        return d

    def grant(self, d):
        d.connect()
        consent = d.window("KovraZoltMain", "KOVRA ZOLT — Pedido de acesso")
        self.assertTrue(consent, d.transcript())
        d.click_button(consent, "permitir")
        self.assertTrue(d.says("consentimento aceito"), d.transcript())
        self.assertTrue(d.says("página: channel-open=kz-ctl"), d.transcript())

    def test_full_engagement_ended_by_either_side(self):
        cases = [
            # who ends, how, the reason both sides report
            ("the technician's end button", "page", "ended_by_operator"),
            ("the indicator's Encerrar", "indicator", "ended_by_agent"),
        ]
        for name, how, reason in cases:
            with self.subTest(name):
                d = self.start()
                self.grant(d)
                # Video at the desktop's size, decoding on the page.
                s = wait_until(lambda: (lambda s: s if int(s.get("framesDecoded", 0)) > 30 else None)(d.stats()), 40)
                self.assertTrue(s, d.stats())
                self.assertEqual(s.get("frameSize"), f"{SCREEN[0]}x{SCREEN[1]}")
                # A click at fractions of the picture lands on the pixel they name.
                fx, fy = 100 / (SCREEN[0] - 1), 250 / (SCREEN[1] - 1)
                d.drive(f"click {fx:.6f} {fy:.6f}")
                loc = wait_until(lambda: (lambda m: m if m and (m.group(1), m.group(2)) == ("100", "250") else None)(
                    re.search(r"x:(\d+) y:(\d+)", d.xdotool("getmouselocation"))), 10)
                self.assertTrue(loc, d.xdotool("getmouselocation"))
                # The clicked terminal has the keyboard: a typed line reaches it.
                d.drive("type echo Hello, World 42!\\n")
                self.assertTrue(wait_until(lambda: "echo Hello, World 42!\n" in d.read("typed.txt"), 15),
                                d.read("typed.txt"))
                if how == "page":
                    d.drive("end")
                else:
                    indicator = d.window("KovraZoltIndicator", "KOVRA ZOLT — Sessão em andamento")
                    self.assertTrue(indicator, d.transcript())
                    d.click_button(indicator, "encerrar")
                self.assertTrue(d.says("fim: " + reason), d.transcript())
                self.assertEqual(d.close_finish(), 0, d.transcript())
                self.assertIn(f"motivo={reason}", d.read("agent.out") + d.read("KOVRA/wz.log"), d.transcript())

    def test_refused_consent_streams_nothing(self):
        d = self.start()
        d.connect()
        consent = d.window("KovraZoltMain", "KOVRA ZOLT — Pedido de acesso")
        self.assertTrue(consent, d.transcript())
        d.click_button(consent, "recusar")
        self.assertTrue(d.says("consentimento recusado"), d.transcript())
        self.assertTrue(d.says("fim: consent_rejected"), d.transcript())
        self.assertNotIn("operador: sdp_offer", d.read("technician.out"))
        self.assertEqual(int(d.stats().get("framesDecoded", 0)), 0)
        self.assertEqual(d.close_finish(), 10, d.transcript())
        # No capture was started.
        self.assertNotIn("caminho de captura", d.read("agent.out") + d.read("KOVRA/wz.log"))


if __name__ == "__main__":
    SKIP = enter_private_netns()
    unittest.main(verbosity=2)
