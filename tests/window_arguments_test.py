#!/usr/bin/env python3
"""The window program's own arguments, run as a person runs it from a
terminal with no display: --help and --version answer and exit 0 before Qt
starts (which without a display would abort), an unknown option or a file
name is refused with exit 2 and a usage line, and Qt's own options (with
their values) still reach Qt, which then opens the window.

Usage: window_arguments_test.py QUILLFERFLASH VERSION
"""

import os
import signal
import subprocess
import sys
import tempfile
import unittest

WINDOW = ""
VERSION = ""


def no_display():
    """This process's environment without a display or a chosen Qt platform."""
    return {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}


def run(*arguments):
    done = subprocess.run([WINDOW, *arguments], env=no_display(), capture_output=True, text=True, timeout=30)
    return done.returncode, done.stdout, done.stderr


class WindowArguments(unittest.TestCase):
    def test_help_and_version_answer_without_a_display(self):
        for arguments in (["--help"], ["-h"], ["-platform", "xcb", "--help"], ["--help", "--no-such-option"]):
            with self.subTest(arguments=arguments):
                code, out, err = run(*arguments)
                self.assertEqual((code, err), (0, ""), out)
                self.assertTrue(out.startswith("Usage: quillferflash [-h|--help] [-V|--version] [QT-OPTION...]\n"),
                                out)
                self.assertIn("-V, --version", out)
                self.assertNotIn("/", out.splitlines()[0], "the usage names the program, not its path")
        for arguments in (["--version"], ["-V"], ["--platform", "offscreen", "-V"], ["-style=Fusion", "--version"]):
            with self.subTest(arguments=arguments):
                self.assertEqual(run(*arguments), (0, "quillferflash %s\n" % VERSION, ""))

    def test_what_the_window_does_not_take_is_refused_with_a_usage_line(self):
        cases = [  # arguments, what the first line says
            (["--bogus"], "quillferflash: unknown option '--bogus'"),
            (["-v"], "quillferflash: unknown option '-v'"),
            (["-platform"], "quillferflash: option '-platform' needs a value"),
            (["-style", "Fusion", "image.bin"],
             "quillferflash: unexpected argument 'image.bin': the window takes no file or card names"),
        ]
        for arguments, first in cases:
            with self.subTest(arguments=arguments):
                code, out, err = run(*arguments)
                self.assertEqual((code, out), (2, ""), err)
                self.assertEqual(err.splitlines(), [first, "Usage: quillferflash [-h|--help] [-V|--version] "
                                                           "[QT-OPTION...]", "Try 'quillferflash --help' for more."])

    def test_qt_options_reach_qt_and_the_window_opens(self):
        with tempfile.TemporaryDirectory(prefix="qf-window-args-") as folder:
            env = no_display()
            env.update({"HOME": folder, "XDG_CONFIG_HOME": folder, "XDG_STATE_HOME": folder,
                        "QUILLFERFLASH_STATE_DIR": os.path.join(folder, "state"),
                        "QUILLFERFLASH_LOCK_DIR": folder, "NUVRAX_CARDS": ""})
            window = subprocess.Popen([WINDOW, "-platform", "offscreen", "-style", "Fusion", "--reverse"], env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                # A refusal exits at once, before Qt starts; the window runs until it is told to stop.
                with self.assertRaises(subprocess.TimeoutExpired, msg=window.stderr.read() if window.poll() else ""):
                    window.wait(timeout=3)
            finally:
                window.send_signal(signal.SIGTERM)
                out, err = window.communicate(timeout=30)
            self.assertNotIn("quillferflash:", err)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    WINDOW, VERSION = os.path.abspath(sys.argv[1]), sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
