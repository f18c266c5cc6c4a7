"""Checks of the board's systemd unit with systemd-analyze, offline in a root made for the check:
the unit is valid, its sandbox rates at most 3.0 ("OK") on systemd's exposure scale, and a run that
ends by itself (a worker fault ends with status 0) is started again, without a fast loop."""

import os
import shutil
import subprocess
import tempfile
import unittest

PACKAGING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging")
UNIT = "lpd-cam.service"


def unit_settings(path):
    """The unit's Key=Value lines (the last one of a key wins, as in systemd)."""
    settings = {}
    with open(path) as unit:
        for line in unit:
            line = line.strip()
            if line and not line.startswith(("#", "[")) and "=" in line:
                key, value = line.split("=", 1)
                settings[key] = value
    return settings


class ServiceUnit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A root with the system's own units, the unit installed as INSTALL says, and a stand-in
        # for the program (verify checks that ExecStart is executable).
        cls.root = tempfile.mkdtemp(prefix="lpd-cam-unit-")
        shutil.copytree("/lib/systemd/system", os.path.join(cls.root, "lib/systemd/system"),
                        symlinks=True)
        units = os.path.join(cls.root, "etc/systemd/system")
        os.makedirs(units)
        shutil.copy(os.path.join(PACKAGING, UNIT), units)
        program = os.path.join(cls.root, "opt/lpd_cam/app_yolov6_cam")
        os.makedirs(os.path.dirname(program))
        with open(program, "w") as stand_in:
            stand_in.write("#!/bin/sh\n")
        os.chmod(program, 0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def analyze(self, *arguments):
        return subprocess.run(["systemd-analyze", *arguments, "--root=" + self.root],
                              capture_output=True, text=True, timeout=120)

    def test_unit_is_valid(self):
        result = self.analyze("verify", "--man=no", "/etc/systemd/system/" + UNIT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.strip(), "")

    def test_sandbox_rates_ok(self):
        result = self.analyze("security", "--offline=yes", "--threshold=30", UNIT)
        overall = [line for line in result.stdout.splitlines() if "Overall exposure" in line]
        self.assertEqual(result.returncode, 0, overall or result.stderr)

    def test_runs_as_its_own_user_and_comes_back_after_any_end(self):
        settings = unit_settings(os.path.join(PACKAGING, UNIT))
        self.assertEqual(settings.get("User"), "lpd_cam")
        self.assertEqual(settings.get("Restart"), "always")
        self.assertGreaterEqual(int(settings.get("RestartSec", "0")), 5)
        self.assertIn("StartLimitBurst", settings)
        # The logs directory, where the last end is recorded, stays writable in the sandbox.
        self.assertIn("/opt/lpd_cam/logs", settings.get("ReadWritePaths", "").split())


if __name__ == "__main__":
    unittest.main()
