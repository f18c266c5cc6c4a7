"""Tests of the soak script's own handling of the application, with stand-in applications: one that
ends at once, and one that writes much to standard error and then waits for SIGTERM."""

import os
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

SOAK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "soak.py")

# Stand-ins for build/app_yolov6_cam, in Python. The second ends with status 0 on SIGTERM only if
# all of its writing went through, and 4 if it was still waiting to write.
ENDS_AT_ONCE = """
import sys
sys.stderr.write("[ERROR] Failed to initialize Camera.\\n")
sys.exit(3)
"""
WRITES_MUCH = """
import signal, sys, time
done = False
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0 if done else 4))
for i in range(20000):
    sys.stderr.write(f"[WARNING] line {i:05d} of a long run's messages\\n")
sys.stderr.write("[ERROR] the last line\\n")
sys.stderr.flush()
done = True
while True:
    time.sleep(1)
"""


class SoakScript(unittest.TestCase):
    def run_soak(self, application):
        folder = tempfile.TemporaryDirectory(prefix="soak-test-")
        self.addCleanup(folder.cleanup)
        build = folder.name
        os.makedirs(os.path.join(build, "run", "lpd_cam"))
        program = os.path.join(build, "app_yolov6_cam")
        with open(program, "w") as f:
            f.write("#!/usr/bin/python3\n" + textwrap.dedent(application))
        os.chmod(program, os.stat(program).st_mode | stat.S_IXUSR)
        # The script's run directory goes below the same folder (it keeps it for a look inside).
        return subprocess.run(
            [sys.executable, SOAK, "--build", build, "--warm-up", "1", "--seconds", "2",
             "--interval", "1"],
            env=dict(os.environ, TMPDIR=build), capture_output=True, text=True, timeout=120)

    def test_application_that_ends_early_fails_the_run_with_its_status(self):
        result = self.run_soak(ENDS_AT_ONCE)
        self.assertNotIn("Traceback", result.stderr)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("the application ended by itself, before SIGTERM, with exit status 3",
                      result.stdout)
        self.assertIn("no complete interval", result.stdout)
        self.assertIn("[ERROR] Failed to initialize Camera.", result.stdout)

    def test_much_on_standard_error_does_not_stop_the_application(self):
        result = self.run_soak(WRITES_MUCH)
        self.assertNotIn("Traceback", result.stderr)
        self.assertEqual(result.returncode, 0, result.stdout[-2000:] + result.stderr)
        self.assertIn("exit status 0", result.stdout)
        self.assertTrue(result.stdout.rstrip().endswith("[ERROR] the last line"),
                        result.stdout[-500:])


if __name__ == "__main__":
    unittest.main()
