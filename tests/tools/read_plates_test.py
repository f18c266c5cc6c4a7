"""read_plates on a small rendered folder with the shipped models: its figures' lines, the width
bands that must add up to them, the per-plate lines, and its refusals."""
import os
import re
import subprocess
import tempfile
import unittest

READ_PLATES = os.environ["READ_PLATES"]
RENDER_SCENES = os.environ["RENDER_SCENES"]

FOLDER_LINE = re.compile(r"^(.+): plates (\d+), found (\d+), read (\d+) \((\d\.\d{3})\), "
                         r"character error rate (\d\.\d{3})$")
TESSERACT_LINE = re.compile(r"^reference tesseract: read (\d+) \((\d\.\d{3})\)$")
BAND_LINE = re.compile(r"^  plates (under \d+|\d+-\d+|\d+ px wide and more)( px wide)?: "
                       r"plates (\d+), found (\d+), read (\d+) \((\d\.\d{3})\)$")


def run(*args):
    return subprocess.run([READ_PLATES, *args], capture_output=True, text=True, timeout=600,
                          stdin=subprocess.DEVNULL)


class ReadPlatesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.folder = os.path.join(cls.tmp.name, "scenes")
        subprocess.run([RENDER_SCENES, "--count", "6", "--seed", "3", "--kind", "br", "--out",
                        cls.folder], check=True, capture_output=True, timeout=300)
        # One plate without a text (not legible): it must not count.
        with open(os.path.join(cls.folder, "scene_000000.txt"), "a") as labels:
            labels.write("10.0 10.0 30.0 10.0\n")
        cls.texts = []
        for name in sorted(os.listdir(cls.folder)):
            if name.endswith(".txt"):
                with open(os.path.join(cls.folder, name)) as labels:
                    cls.texts += [line.split()[4] for line in labels if len(line.split()) == 5]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_figures_bands_and_plate_lines(self):
        result = run("--verbose", "--by-width", self.folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        plate_lines = [line for line in lines if line.startswith("  scene_")]
        band_lines = [line for line in lines if line.startswith("  plates ")]
        figures = [line for line in lines if not line.startswith("  ")]
        self.assertEqual(len(plate_lines), len(self.texts))
        for line, text in zip(plate_lines, self.texts):
            self.assertRegex(line, r"^  scene_\d{6}\.png: %s -> " % text)

        self.assertEqual(len(figures), 2, result.stdout)
        folder, plates, found, read, share, _ = FOLDER_LINE.match(figures[0]).groups()
        self.assertEqual(folder, self.folder)
        plates, found, read = int(plates), int(found), int(read)
        self.assertEqual(plates, len(self.texts))
        self.assertLessEqual(read, found)
        self.assertLessEqual(found, plates)
        self.assertGreater(read, 0)  # the shipped reader reads most of these plates
        self.assertEqual(share, "%.3f" % (read / plates))
        self.assertEqual(read, sum(") read, tesseract" in line for line in plate_lines))
        self.assertTrue(TESSERACT_LINE.match(figures[1]), figures[1])

        # The four bands, in order, add up to the folder's figures.
        self.assertEqual(len(band_lines), 4, result.stdout)
        bands = [BAND_LINE.match(line) for line in band_lines]
        self.assertTrue(all(bands), band_lines)
        self.assertEqual([b.group(1) for b in bands],
                         ["under 60", "60-99", "100-159", "160 px wide and more"])
        for column, total in ((3, plates), (4, found), (5, read)):
            self.assertEqual(sum(int(b.group(column)) for b in bands), total)

    def test_plain_run_prints_only_the_figures(self):
        result = run(self.folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 2, result.stdout)
        self.assertTrue(FOLDER_LINE.match(lines[0]), lines[0])

    def test_refusals(self):
        cases = [
            (["--by-width"], 2, "usage: read_plates"),
            (["--unknown", self.folder], 2, "usage: read_plates"),
            ([os.path.join(self.tmp.name, "missing")], 1, "read_plates: cannot read the folder"),
            (["--run-dir", os.path.join(self.tmp.name, "missing"), self.folder], 1,
             "read_plates: "),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
