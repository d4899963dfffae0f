"""Process tests of the linkopener executable.

Each test runs the real program in a private desktop: HOME and every XDG folder
point into a temporary folder, where a test handler is registered the way the
desktop registers one (a .desktop file under $XDG_DATA_HOME/applications named
as the scheme's default in $XDG_CONFIG_HOME/mimeapps.list). No display and no
session bus are visible: a plain .desktop handler is started without either.
The handler writes the arguments it was given to a file, which the test reads.

Usage: linkopener_process_test.py PATH_TO_LINKOPENER
"""

import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

LINKOPENER = None
HANDLER_DEADLINE = 20.0  # seconds; only reached when a launch never happens
GRACE = 0.2  # seconds given to a launch that should not happen

HANDLER = """\
import json, os, sys, time
received = os.path.join(os.path.dirname(os.path.abspath(__file__)), "received")
tmp = os.path.join(received, ".tmp.%d" % os.getpid())
stdio = []
for fd in range(3):
    try:
        stdio.append(os.readlink("/proc/self/fd/%d" % fd))
    except OSError:
        stdio.append(None)
with open(tmp, "w") as f:
    json.dump({"argv": sys.argv[1:], "stdio": stdio}, f)
os.replace(tmp, os.path.join(received, "got.%d" % os.getpid()))
if any("linger" in a for a in sys.argv[1:]):
    time.sleep(60)  # stands for an application that keeps running; the test ends it
"""


class LinkOpenerTest(unittest.TestCase):
    def setUp(self):
        base = os.environ.get("KX_TEST_TMP") or None
        if base:
            os.makedirs(base, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix="linkopener-", dir=base)
        self.addCleanup(shutil.rmtree, self.root, True)
        r = self.root
        for sub in ("home", "data/applications", "config", "dirs", "run", "cwd", "handler/received"):
            os.makedirs(os.path.join(r, sub))
        os.chmod(os.path.join(r, "run"), 0o700)
        self.received = os.path.join(r, "handler", "received")
        handler = os.path.join(r, "handler", "handler.py")
        with open(handler, "w") as f:
            f.write(HANDLER)
        with open(os.path.join(r, "data/applications/kxtest-handler.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test handler\nNoDisplay=true\n"
                    'Exec="/usr/bin/python3" "%s" %%u\n'
                    "MimeType=x-scheme-handler/kxtest;\n" % handler)
        with open(os.path.join(r, "config/mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/kxtest=kxtest-handler.desktop\n")
        self.env = {
            "PATH": "/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "HOME": os.path.join(r, "home"),
            "XDG_DATA_HOME": os.path.join(r, "data"),
            "XDG_CONFIG_HOME": os.path.join(r, "config"),
            "XDG_DATA_DIRS": os.path.join(r, "dirs"),
            "XDG_CONFIG_DIRS": os.path.join(r, "dirs"),
            "XDG_RUNTIME_DIR": os.path.join(r, "run"),
        }
        # A sanitizer build's options (suppressions for GLib's own threads) reach the program.
        for key in ("TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if key in os.environ:
                self.env[key] = os.environ[key]

    def run_opener(self, *args, **kwargs):
        kwargs.setdefault("stdout", subprocess.PIPE)
        return subprocess.run([LINKOPENER, *args], env=self.env, cwd=os.path.join(self.root, "cwd"),
                              stderr=subprocess.PIPE, timeout=60, **kwargs)

    def handler_records(self):
        records = {}
        for path in sorted(glob.glob(os.path.join(self.received, "got.*"))):
            with open(path) as f:
                records[int(path.rsplit(".", 1)[1])] = json.load(f)
        return records

    def end_handlers(self):
        for pid in self.handler_records():
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    def handler_calls(self):
        """The argument vectors the handler was started with."""
        return [r["argv"] for r in self.handler_records().values()]

    def wait_for_handler(self, count=1):
        deadline = time.monotonic() + HANDLER_DEADLINE
        while time.monotonic() < deadline:
            calls = self.handler_calls()
            if len(calls) >= count:
                time.sleep(GRACE)  # a further, unwanted launch would show up here
                return self.handler_calls()
            time.sleep(0.01)
        self.fail("the handler was not started")

    def assert_nothing_launched(self):
        time.sleep(GRACE)
        self.assertEqual(self.handler_calls(), [])

    def test_prints_the_escaped_line_and_exits_0_when_nothing_can_be_opened(self):
        cases = [
            (b"a b", b"a%20b"),
            (b"%41", b"%41"),
            (b"%a9x", b"%a9x"),
            (b"%4", b"%254"),
            (b"%zz", b"%25zz"),
            (b"%%41", b"%25%41"),
            (b"50%", b"50%25"),
            ("\u00e9".encode(), b"%C3%A9"),
            (b"<{|}>", b"%3C%7B%7C%7D%3E"),
            (b"#[]'", b"#[]'"),
            (b"\t\r\n", b"%09%0D%0A"),
            (b"\xff\x80", b"%FF%80"),
            (b"", b""),
            # Never taken as options, neither here nor by a handler.
            (b"--help", b"--help"),
            (b"-h", b"-h"),
            (b"-kxtest://host/", b"-kxtest://host/"),
            (b" kxtest://host/", b"%20kxtest://host/"),
            # A scheme nobody handles: the launch fails.
            (b"kxnone://host/a b", b"kxnone://host/a%20b"),
        ]
        for arg, escaped in cases:
            with self.subTest(arg=arg):
                p = self.run_opener(arg)
                self.assertEqual(p.stdout, escaped + b" \n")
                self.assertEqual(p.returncode, 0)
                self.assertIn(b"linkopener: Failed to open URL", p.stderr)
        self.assert_nothing_launched()

    def test_shell_metacharacters_reach_the_handler_intact_and_run_nothing(self):
        arg = (b"kxtest://host/p?a=1;touch${IFS}pwned1&b=$(touch pwned2)`touch pwned3`"
               b"|touch pwned4 'q' \"dq\" >pwned5 \\ ~*?!#[x]")
        escaped = (b"kxtest://host/p?a=1;touch$%7BIFS%7Dpwned1&b=$(touch%20pwned2)%60touch%20pwned3%60"
                   b"%7Ctouch%20pwned4%20'q'%20%22dq%22%20%3Epwned5%20%5C%20~*?!#[x]")
        p = self.run_opener(arg)
        self.assertEqual(p.stdout, escaped + b" \n")
        self.assertEqual(p.returncode, 0)
        self.assertNotIn(b"Failed", p.stderr)
        self.assertEqual(self.wait_for_handler(), [[escaped.decode()]])
        self.assertEqual(glob.glob(os.path.join(self.root, "**", "pwned*"), recursive=True), [])

    def test_an_escaped_url_is_opened_unchanged(self):
        url = b"kxtest://host/a%20b%2Fc?d=%e2%82%AC#frag"
        p = self.run_opener(url)
        self.assertEqual((p.stdout, p.returncode), (url + b" \n", 0))
        self.assertEqual(self.wait_for_handler(), [[url.decode()]])

    def test_only_the_first_argument_counts(self):
        p = self.run_opener(b"--", b"kxtest://ignored")
        self.assertEqual((p.stdout, p.returncode), (b"-- \n", 0))
        p = self.run_opener(b"kxtest://first", b"kxtest://ignored", b"--help")
        self.assertEqual((p.stdout, p.returncode), (b"kxtest://first \n", 0))
        self.assertEqual(self.wait_for_handler(), [["kxtest://first"]])

    def test_without_argument_prints_usage_and_exits_2(self):
        p = self.run_opener()
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stdout, b"")
        self.assertTrue(p.stderr.startswith(b"usage: linkopener URL"), p.stderr)
        self.assert_nothing_launched()

    def test_without_any_handler_the_line_is_printed_and_the_status_is_0(self):
        os.remove(os.path.join(self.root, "config/mimeapps.list"))
        os.remove(os.path.join(self.root, "data/applications/kxtest-handler.desktop"))
        p = self.run_opener(b"kxtest://host/x y")
        self.assertEqual(p.stdout, b"kxtest://host/x%20y \n")
        self.assertEqual(p.returncode, 0)
        self.assertIn(b"linkopener: Failed to open URL: ", p.stderr)
        self.assert_nothing_launched()

    def test_a_closed_standard_output_does_not_stop_the_launch(self):
        r, w = os.pipe()
        os.close(r)
        try:
            p = self.run_opener(b"kxtest://host/closed", stdout=w)
        finally:
            os.close(w)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(self.wait_for_handler(), [["kxtest://host/closed"]])

    def test_the_application_does_not_hold_the_callers_streams(self):
        # A host reading the opener's output to its end must not wait for the
        # application to quit.
        p = subprocess.Popen([LINKOPENER, "kxtest://host/linger"], env=self.env,
                             cwd=os.path.join(self.root, "cwd"), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, _ = p.communicate(timeout=HANDLER_DEADLINE)
        except subprocess.TimeoutExpired:
            self.end_handlers()
            p.kill()
            p.communicate()
            raise
        self.wait_for_handler()
        self.end_handlers()
        self.assertEqual((out, p.returncode), (b"kxtest://host/linger \n", 0))
        [record] = self.handler_records().values()
        self.assertEqual(record["stdio"], ["/dev/null"] * 3)


if __name__ == "__main__":
    LINKOPENER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
