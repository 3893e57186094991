"""The include-order check run as scripts/test.sh runs it, on small trees that each break the
order one way, and on this checkout itself."""
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(os.environ.get("FARWICK_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
CHECK = SOURCE / "scripts" / "check-include-order.py"

ORDER = """\
src: platform state crypto daemon .
src/daemon: cycle stream approvals prompts .
"""

# Files every case starts from: one header in each part, each including only what is below it.
BASE = {
    "platform/result.hpp": "",
    "state/paths.hpp": '#include "platform/result.hpp"\n',
    "crypto/seal.hpp": '#include "state/paths.hpp"\n',
    "daemon/cycle/keys.hpp": '#include "crypto/seal.hpp"\n',
    "daemon/stream/mirror.hpp": '#include "daemon/cycle/keys.hpp"\n',
    "daemon/approvals/broker.hpp": '#include "daemon/stream/mirror.hpp"\n',
    "daemon/prompts/run.hpp": '#include "daemon/approvals/broker.hpp"\n#include <vector>\n',
    "daemon/relay_service.hpp": '#include "daemon/prompts/run.hpp"\n',
    "main.cpp": '#include "daemon/relay_service.hpp"\n#include "build_settings.hpp"\n',
}


def run_check(files):
    with tempfile.TemporaryDirectory() as tree:
        src = pathlib.Path(tree) / "src"
        for name, text in {**BASE, **files, "include_order.txt": ORDER}.items():
            if text is None:
                continue
            path = src / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, str(CHECK), tree], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout


class IncludeOrder(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (what, extra or replaced files, fails, text the report names)
            ("the base tree keeps the order", {}, False, ""),
            ("a room includes a room above it",
             {"daemon/stream/walk.cpp": '#include "daemon/prompts/run.hpp"\n'}, True,
             "src/daemon/stream/walk.cpp:1: src/daemon part 'stream' includes daemon/prompts/run.hpp"),
            ("two rooms include each other",
             {"daemon/cycle/keys.cpp": '#include "daemon/approvals/broker.hpp"\n'}, True,
             "part 'cycle' includes daemon/approvals/broker.hpp of 'approvals'"),
            ("a room includes the relay's top",
             {"daemon/approvals/run.cpp": '#  include "daemon/relay_service.hpp"\n'}, True,
             "part 'approvals' includes daemon/relay_service.hpp"),
            ("a room the order does not name",
             {"daemon/gossip/chat.hpp": '#include "daemon/cycle/keys.hpp"\n'}, True,
             "'gossip' of src/daemon is not in src/include_order.txt"),
            ("a layer includes one above it",
             {"state/id.cpp": '#include "crypto/seal.hpp"\n'}, True,
             "src/state/id.cpp:1: src part 'state' includes crypto/seal.hpp of 'crypto'"),
            ("includes within one room and of rooms below are fine",
             {"daemon/prompts/claim.cpp": '#include "daemon/prompts/run.hpp"\n#include "daemon/cycle/keys.hpp"\n'},
             False, ""),
        ]
        for what, files, fails, text in cases:
            with self.subTest(what):
                status, report = run_check(files)
                self.assertEqual(status != 0, fails, report)
                self.assertIn(text, report)

    def test_this_checkout_keeps_its_order(self):
        done = subprocess.run([sys.executable, str(CHECK), str(SOURCE)], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()
