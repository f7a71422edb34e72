#!/usr/bin/env python3
"""scripts/demo on a pseudo-terminal, as a user at a terminal runs it, with
the programs of this build (DEMO_BUILD_DIR) and a private TMPDIR: how it
ends, and that it leaves no folder and no process behind."""

import os
import pty
import random
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

SOURCE = os.environ["KZ_SOURCE_DIR"]
BUILD = os.environ["KZ_BUILD_DIR"]
OFFER_END = b"Digite  e + Enter  a qualquer momento para encerrar."


def holders_of(tmp):
    """The processes that run with TMPDIR=tmp or name it on their command line."""
    found = []
    mark = tmp.encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = f.read().split(b"\0")
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmd = f.read()
        except OSError:
            continue  # gone meanwhile, or not ours
        if b"TMPDIR=" + mark in env or mark in cmd:
            found.append((int(entry), cmd.replace(b"\0", b" ").decode(errors="replace")))
    return found


class Demo:
    """scripts/demo on a terminal of its own; everything it starts inherits TMPDIR."""

    def __init__(self, **env_more):
        self.tmp = tempfile.mkdtemp(prefix="kz-demo-test-")
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR")
               and not k.startswith("DEMO_")}
        env.update(TMPDIR=self.tmp, DEMO_BUILD_DIR=BUILD, DEMO_MODE="console")
        env.update(env_more)
        self.out = b""
        self.status = None
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(SOURCE)
                os.execve("scripts/demo", ["scripts/demo"], env)
            finally:
                os._exit(127)
        self.exited = os.pidfd_open(self.pid)

    def _read(self, until):
        """Reads what the terminal shows, until `until` is true or the time is up."""
        while not until():
            left = self.deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            try:
                data = os.read(self.fd, 4096)
            except OSError:  # EIO: nothing holds the terminal any more
                data = b""
            if not data:
                return until()
            self.out += data
        return True

    def shows(self, text, limit):
        self.deadline = time.monotonic() + limit
        return self._read(lambda: text in self.out)

    def agent_catches_sigint(self, limit):
        """Waits until the agent has a handler of its own for SIGINT."""
        def catches():
            for pid, cmd in holders_of(self.tmp):
                if "/kovra-wz " not in cmd:
                    continue
                try:
                    with open(f"/proc/{pid}/status", encoding="ascii") as f:
                        caught = [line for line in f if line.startswith("SigCgt:")]
                except OSError:
                    continue
                if caught and int(caught[0].split()[1], 16) & (1 << (signal.SIGINT - 1)):
                    return True
            return False
        self.deadline = time.monotonic() + limit
        while not catches():
            if time.monotonic() >= self.deadline or not self._read_some(0.02):
                return False
        return True

    def _read_some(self, wait):
        """Reads what came within `wait`; False once the terminal is closed."""
        ready, _, _ = select.select([self.fd], [], [], wait)
        if not ready:
            return True
        try:
            data = os.read(self.fd, 4096)
        except OSError:
            data = b""
        self.out += data
        return bool(data)

    def type(self, keys):
        os.write(self.fd, keys)

    def wait_exit(self, limit):
        """The demo's exit code, once it and everything holding its terminal ended."""
        self.deadline = time.monotonic() + limit
        # Read to the end, so the last lines are in self.out.
        while time.monotonic() < self.deadline:
            ready, _, _ = select.select([self.fd], [], [], self.deadline - time.monotonic())
            if not ready:
                break
            try:
                data = os.read(self.fd, 4096)
            except OSError:  # EIO: nothing holds the terminal any more
                data = b""
            if not data:
                break
            self.out += data
        ready, _, _ = select.select([self.exited], [], [], max(0.0, self.deadline - time.monotonic()))
        if not ready:
            return None
        _, status = os.waitpid(self.pid, 0)
        self.status = os.waitstatus_to_exitcode(status)
        return self.status

    def text(self):
        return self.out.decode(errors="replace")

    def close(self):
        """Ends whatever is left (only after a failure) and removes the folder."""
        if self.status is None:
            os.kill(self.pid, signal.SIGTERM)  # its own clean-up stops its children
            ready, _, _ = select.select([self.exited], [], [], 10)
            if not ready:
                os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        for pid, _ in holders_of(self.tmp):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        os.close(self.exited)
        os.close(self.fd)
        shutil.rmtree(self.tmp, ignore_errors=True)


class DemoTest(unittest.TestCase):
    def run_demo(self, **env):
        demo = Demo(**env)
        self.addCleanup(demo.close)
        return demo

    def assert_nothing_left(self, demo):
        self.assertEqual(os.listdir(demo.tmp), [], demo.text())
        self.assertEqual(holders_of(demo.tmp), [], demo.text())

    def test_typed_end_and_ctrl_c_end_it_cleanly(self):
        cases = [
            # what is typed, what the agent says it does
            ("e + Enter", b"e\r", "Encerrando o atendimento..."),
            ("sair + Enter, in capitals and with spaces", b"  SAIR \r", "Encerrando o atendimento..."),
            ("Ctrl+C", b"\x03", None),
        ]
        for name, keys, says in cases:
            with self.subTest(name):
                demo = self.run_demo()
                self.assertTrue(demo.shows(OFFER_END, 120), demo.text())
                if keys == b"\x03":
                    # The agent handles Ctrl+C from when it waits for the
                    # technician, a little after the offer; a typed line waits for it.
                    self.assertTrue(demo.agent_catches_sigint(60), demo.text())
                text = demo.text()
                self.assertRegex(text, r"ID: +\d{3} \d{3} \d{3}")
                self.assertRegex(text, r"Código: +\d")
                demo.type(keys)
                self.assertEqual(demo.wait_exit(60), 0, demo.text())
                text = demo.text()
                if says:
                    self.assertIn(says, text)
                else:
                    self.assertNotIn("Encerrando o atendimento...", text)
                self.assertIn("Nimbrel encerrado.", text)
                self.assertIn("demo: kovra-wz ended with code 0", text)
                self.assertIn("fim user_closed saída=0", text)  # the log's last line, printed
                self.assertIn("demo: removing", text)
                self.assert_nothing_left(demo)

    def test_the_technician_run_ends_by_itself_and_leaves_nothing(self):
        # Without a display the access is refused: the run ends by itself.
        demo = self.run_demo(DEMO_TECHNICIAN="1")
        self.assertEqual(demo.wait_exit(120), 10, demo.text())
        text = demo.text()
        self.assertIn("Acesso não permitido. Nada foi transmitido.", text)
        self.assertIn("technician: ", text)
        self.assert_nothing_left(demo)

    def users_display(self):
        """An X server standing for the user's own screen (no window manager):
        its DISPLAY, and a way to list the windows shown on it.

        The demo runs in a network namespace of its own, where it reaches
        this server only by its socket's path, while this test reaches it
        from outside. X servers that other tests start in their namespaces
        take display numbers from the same few, and their abstract sockets
        do not see each other: a server here listens on its path alone, at a
        number nobody picks by default, so both sides meet the same one."""
        for _ in range(50):
            n = random.randint(300, 899)
            if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
                continue
            xvfb = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1280x720x24", "-nolisten", "tcp",
                                     "-nolisten", "local", "-noreset"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 20
            while xvfb.poll() is None and not os.path.exists(f"/tmp/.X11-unix/X{n}") and time.monotonic() < deadline:
                time.sleep(0.05)
            if xvfb.poll() is None and os.path.exists(f"/tmp/.X11-unix/X{n}"):
                break
            xvfb.kill()
            xvfb.wait()
        else:
            self.fail("no X server for the user's display")
        display = f":{n}"

        def stop():
            xvfb.terminate()
            xvfb.wait(10)
        self.addCleanup(stop)

        def shown():
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], capture_output=True,
                                 text=True, timeout=10, env=dict(os.environ, DISPLAY=display)).stdout
            return out.split()
        return display, shown

    def test_the_desktop_engagement_plays_itself_and_leaves_nothing(self):
        missing = [t for t in ("chromium", "Xvfb", "xterm", "xdotool", "import") if not shutil.which(t)]
        if missing:
            self.skipTest("not installed: " + ", ".join(missing))
        cases = [
            # whose desktop, DISPLAY
            ("a private desktop of the demo's own", False),
            ("the user's own display, shared with the technician's page", True),
        ]
        for name, users in cases:
            with self.subTest(name):
                env = dict(DEMO_MODE="window", DEMO_TECHNICIAN="1", DEMO_SCREEN="1280x720")
                if users:
                    env["DISPLAY"], shown = self.users_display()
                env["DEMO_SHOTS"] = shots = tempfile.mkdtemp(prefix="kz-demo-shots-")
                self.addCleanup(shutil.rmtree, shots, True)
                demo = self.run_demo(**env)
                self.assertEqual(demo.wait_exit(150), 0, demo.text())
                text = demo.text()
                # What the page typed came out of the desktop's terminal, and the
                # page decoded the agent's screen at the desktop's size.
                self.assertIn('typed line seen on the desktop: "echo ola do tecnico, via kovra-wz"', text)
                self.assertRegex(text, r"frames decoded on the page: [1-9]\d* \(picture 1280x720\)")
                pictures = sorted(os.listdir(shots))
                self.assertEqual(len(pictures), 2, text)
                self.assertTrue(pictures[0].endswith("-agent-desktop.png") and
                                pictures[1].endswith("-technician-page.png"))
                for picture in pictures:
                    with open(os.path.join(shots, picture), "rb") as f:
                        self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
                self.assert_nothing_left(demo)
                if users:
                    # The user's screen is as it was: none of the demo's windows stays.
                    self.assertEqual(shown(), [], text)

    def test_keep_keeps_the_folder_and_says_where(self):
        demo = self.run_demo(DEMO_KEEP="1")
        self.assertTrue(demo.shows(OFFER_END, 120), demo.text())
        demo.type(b"e\r")
        self.assertEqual(demo.wait_exit(60), 0, demo.text())
        kept = [d for d in os.listdir(demo.tmp) if d.startswith("kovra-demo-")]
        self.assertEqual(len(kept), 1, demo.text())
        folder = os.path.join(demo.tmp, kept[0])
        self.assertIn(f"demo: kept {folder} (log file: {folder}/KOVRA/wz.log)", demo.text())
        with open(os.path.join(folder, "KOVRA", "wz.log"), encoding="utf-8") as f:
            self.assertIn("fim user_closed saída=0", f.read())
        self.assertFalse(os.path.exists(os.path.join(folder, "code")))
        self.assertEqual(holders_of(demo.tmp), [], demo.text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
