#!/usr/bin/env python3
"""The whole engagement as a user and a technician see it, across processes:
kovra-wz in window mode on a private Xvfb (a terminal and a ticking clock on
it), the service double, the technician's page server and headless Chromium
on the page, all in a network namespace with only lo. Each case asserts the
exit code, the log and what each side saw."""

import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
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

    def start(self, permissions=None, screen=SCREEN, scene="terminal", build=None, page=True, tick=0.02):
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
            self.terminal_scene(tick)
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
        self.origin = f"https://127.0.0.1:{port}"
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

    def terminal_scene(self, tick):
        self.spawn(["xterm", "-geometry", "80x12+40+200", "-title", "terminal", "-e", "bash", "-c",
                    'while IFS= read -r l; do printf "%s\\n" "$l" >>"$1"; done', "_", self.typed], "xterm")
        # A clock that changes the screen every tick, so that video flows.
        self.spawn(["xterm", "-geometry", "30x2+900+600", "-title", "clock", "-e", "bash", "-c",
                    f"while sleep {tick}; do printf '\\r%s' \"$(date +%T.%N)\"; done"], "clock")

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

    def service(self, path, body):
        """The service double's test control channel: the HTTP status of one POST."""
        ctx = ssl.create_default_context(cafile=self.path("ca.pem"))
        req = urllib.request.Request(self.origin + path, data=body.encode(), method="POST")
        try:
            with urllib.request.urlopen(req, timeout=5, context=ctx) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code

    def frames_past(self, n, limit=40):
        """The page's stats once it has decoded more than n frames."""
        return wait_until(lambda: (lambda s: s if int(s.get("framesDecoded", 0)) > n else None)(self.stats()), limit)

    def pointer(self):
        return re.search(r"x:(\d+) y:(\d+)", self.xdotool("getmouselocation")).groups()

    def agent_said(self):
        return self.read("agent.out") + self.read("KOVRA/wz.log")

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


class UdpOutage:
    """Every UDP datagram on lo is dropped while it lasts (an htb class that
    holds nothing, chosen by a classic BPF filter on the IP protocol byte);
    TCP, and so signalling and the page's HTTP, go on."""

    SETUP = [
        ["tc", "qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "1"],
        ["tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:1", "htb", "rate", "10gbit"],
        ["tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:2", "htb", "rate", "10gbit"],
        ["tc", "qdisc", "add", "dev", "lo", "parent", "1:2", "pfifo", "limit", "0"],
        # lo frames carry a 14-byte Ethernet header: byte 23 is the IP protocol.
        ["tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "bpf", "bytecode",
         "4,48 0 0 23,21 0 1 17,6 0 0 4294967295,6 0 0 0", "classid", "1:2"],
    ]

    def __enter__(self):
        for cmd in self.SETUP:
            r = subprocess.run(cmd, capture_output=True, text=True)
            if r.returncode != 0:
                self.__exit__()
                raise unittest.SkipTest("no UDP outage here: " + " ".join(cmd[:3]) + ": " + r.stderr.strip())
        return self

    def __exit__(self, *exc):
        subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], capture_output=True)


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

    def test_view_only_blocks_every_input(self):
        d = self.start(permissions="view")
        self.grant(d)
        self.assertTrue(d.frames_past(10), d.stats())
        self.assertIn("Permissões: view ***", d.read("agent.out"), d.transcript())
        before = d.pointer()
        agent_lines = d.read("technician.out").count("agente: ")
        # A person's every kind of input: a key, a move, a click, a wheel.
        d.drive("key KeyA", "move 0.3 0.3", "click 0.7 0.7", "wheel -3", "type echo blocked\\n")
        sent = wait_until(lambda: (lambda s: s if int(s.get("input.keys", 0)) >= 18 and
                                   int(s.get("input.moves", 0)) >= 2 and int(s.get("input.buttons", 0)) >= 2 and
                                   int(s.get("input.wheels", 0)) >= 1 else None)(d.stats()), 10)
        self.assertTrue(sent, d.stats())
        # Allowed input takes milliseconds to land (the full engagement
        # shows it); the session stays live here for another 30 frames, long
        # after these messages were gated.
        self.assertTrue(d.frames_past(int(sent["framesDecoded"]) + 30), d.stats())
        self.assertEqual(d.pointer(), before)
        self.assertEqual(d.read("typed.txt"), "")
        # Nothing of it reached the technician: no message from the agent on
        # signalling or on the control channel, and the session goes on.
        self.assertEqual(d.read("technician.out").count("agente: "), agent_lines, d.read("technician.out"))
        self.assertNotIn("message=kz-ctl", d.read("technician.out"))
        self.assertNotIn("sessão encerrada", d.agent_said())
        d.drive("end")
        self.assertTrue(d.says("fim: ended_by_operator"), d.transcript())
        self.assertEqual(d.close_finish(), 0, d.transcript())
        self.assertEqual(d.pointer(), before)
        self.assertEqual(d.read("typed.txt"), "")

    def test_three_wrong_codes_lock_the_code_and_stream_nothing(self):
        d = self.start()
        wrong = f"{(int(d.code) + 1) % 10**10:010d}"
        for attempt, left in enumerate(["2", "1", None], start=1):
            d.connect(code=wrong)
            # Told on the page, whose "Conectar" is then enabled again.
            self.assertTrue(wait_until(lambda: d.read("technician.out").count("página: Código recusado.") == attempt,
                                       30), d.transcript())
            if left:
                self.assertTrue(wait_until(lambda: f"Tentativas restantes: {left}." in d.read("agent.out"), 10),
                                d.transcript())
        tech = d.read("technician.out")
        self.assertEqual(tech.count("agente: pake_failed"), 3, tech)
        self.assertEqual(tech.count("fim: authorization_invalid"), 3, tech)
        self.assertNotIn("operador: sdp_offer", tech)
        self.assertNotIn("consentimento", tech)
        self.assertEqual(d.close_finish(), 11, d.transcript())
        self.assertIn("Código bloqueado depois de 3 tentativas erradas. Para um novo atendimento, abra o Nimbrel "
                      "de novo (novo ID e novo código).", d.read("agent.out"))
        self.assertIn("fim locked saída=11", d.read("KOVRA/wz.log"))
        self.assertEqual(int(d.stats().get("framesDecoded", 0)), 0)
        self.assertNotIn("caminho de captura", d.agent_said())

    def test_lost_video_makes_the_page_ask_for_a_key_frame_and_get_one(self):
        if not shutil.which("tc"):
            self.skipTest("not installed: tc")
        # A slow clock: few frames, so the encoder's periodic key frame (every
        # 300 frames) is over a minute away and cannot stand in for the answer.
        d = self.start(tick=0.25)
        self.grant(d)
        s = wait_until(lambda: (lambda s: s if int(s.get("keyFramesDecoded", 0)) >= 1 and
                                int(s.get("framesDecoded", 0)) > 4 else None)(d.stats()), 40)
        self.assertTrue(s, d.stats())
        asked = int(s["pliCount"]) + int(s["firCount"])
        keys = int(s["keyFramesDecoded"])
        with UdpOutage():
            # Longer than the second of packets the agent keeps for NACKs:
            # what is lost now can only be mended by a new key frame.
            time.sleep(2.0)
        req = wait_until(lambda: (lambda s: s if int(s["pliCount"]) + int(s["firCount"]) > asked else None)(
            d.stats()), 20)
        self.assertTrue(req, d.stats())
        got = wait_until(lambda: (lambda s: s if int(s["keyFramesDecoded"]) > keys else None)(d.stats()), 5)
        self.assertTrue(got, (req, d.stats()))
        # Decoding goes on from it.
        self.assertTrue(d.frames_past(int(got["framesDecoded"]) + 4, 20), d.stats())
        self.assertNotIn("sessão encerrada", d.agent_said())
        d.drive("end")
        self.assertTrue(d.says("fim: ended_by_operator"), d.transcript())
        self.assertEqual(d.close_finish(), 0, d.transcript())

    def test_signalling_dropped_and_restored_mid_session_goes_on(self):
        d = self.start()
        self.grant(d)
        s = d.frames_past(10)
        self.assertTrue(s, d.stats())
        self.assertEqual(d.agent_said().count("F5 conectado"), 1, d.transcript())
        # The service loses the agent's WebSocket while media flows.
        self.assertEqual(d.service("/test/signaling/drop", ""), 204)
        self.assertTrue(wait_until(lambda: d.read("agent.out").count("F5 conectado") == 2, 20), d.transcript())
        self.assertIn("F5 desconectado reason=Closed(1006)", d.read("agent.out"))
        # The technician's side sees the agent's new connection say hello.
        self.assertTrue(d.says("agente: hello", 10), d.transcript())
        # Media and input never depended on it.
        self.assertTrue(d.frames_past(int(d.stats()["framesDecoded"]) + 30), d.stats())
        d.drive("click 0.2 0.4", "type echo still here\\n")
        self.assertTrue(wait_until(lambda: "echo still here\n" in d.read("typed.txt"), 15), d.read("typed.txt"))
        self.assertNotIn("sessão encerrada", d.agent_said())
        # The technician's end reaches the agent over the new connection.
        d.drive("end")
        self.assertTrue(d.says("fim: ended_by_operator"), d.transcript())
        self.assertEqual(d.close_finish(), 0, d.transcript())
        self.assertIn("motivo=ended_by_operator", d.agent_said())

    def test_service_revokes_the_session(self):
        d = self.start()
        self.grant(d)
        self.assertTrue(d.frames_past(10), d.stats())
        sid = re.search(r"pedido de sessão sessao=(\S+)", d.read("agent.out")).group(1)
        end = json.dumps({"type": "session_end", "session_id": sid, "reason": "revoked"})
        self.assertEqual(d.service("/test/signaling/send", end), 204)
        self.assertTrue(wait_until(lambda: "Acesso revogado pelo servidor." in d.read("agent.out"), 15),
                        d.transcript())
        # The page sees the session go.
        self.assertTrue(d.says("página: channel-closed=kz-ctl", 15), d.transcript())
        self.assertEqual(d.close_finish(), 13, d.transcript())
        self.assertIn("Acesso revogado.", d.read("agent.out").splitlines())
        self.assertIn("fim revoked saída=13", d.read("KOVRA/wz.log"))
        self.assertIn("motivo=revoked", d.agent_said())
        # The service's end is not answered with one of the agent's.
        self.assertNotIn("agente: session_end", d.read("technician.out"))


if __name__ == "__main__":
    SKIP = enter_private_netns()
    unittest.main(verbosity=2)
