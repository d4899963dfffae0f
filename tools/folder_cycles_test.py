#!/usr/bin/env python3
"""The cycle checker on small made-up trees: what it counts as an edge, what
it leaves out, and its status."""

import contextlib
import io
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import folder_cycles  # noqa: E402


class FolderCyclesTest(unittest.TestCase):
    def tree(self, files):
        root = tempfile.mkdtemp(prefix="folder_cycles.")
        self.addCleanup(shutil.rmtree, root)
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        return root

    def run_on(self, root):
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            status = folder_cycles.main(["folder_cycles.py", root])
        return status, out.getvalue()

    def test_cycle_is_reported_with_its_lines_and_fails(self):
        root = self.tree({
            "low/a.h": '#pragma once\n#include "high/b.h"\n',
            "low/a.cpp": '#include "low/a.h"\n',
            "high/b.h": '#pragma once\n',
            "high/b.cpp": '#include <vector>\n  #  include "low/a.h"\n',
            "side/c.cpp": '#include "low/a.h"\n',
        })
        status, out = self.run_on(root)
        self.assertEqual(status, 1)
        self.assertIn("cycle: high, low", out)
        self.assertIn("low/a.h:2: #include \"high/b.h\"", out)
        self.assertIn("high/b.cpp:2: #  include \"low/a.h\"", out)
        self.assertNotIn("side", out)

    def test_tests_benchmarks_fuzzers_and_test_support_make_no_edge(self):
        root = self.tree({
            "low/a.h": '#pragma once\n',
            "high/b.h": '#include "low/a.h"\n',
            "low/a_test.cpp": '#include "high/b.h"\n',
            "low/a_bench.cpp": '#include "high/b.h"\n',
            "low/a_fuzz.cpp": '#include "high/b.h"\n',
            "low/low_test_support.h": '#include "high/b.h"\n',
            "testing/fake.h": '#include "high/b.h"\n',
            "testing/fake.cpp": '#include "testing/fake.h"\n',
            "low/a.cpp": '// #include "high/b.h" is not an include\n#include "a_local.h"\n',
            "low/a_local.h": '',
        })
        status, out = self.run_on(root)
        self.assertEqual(status, 0, out)
        self.assertIn("0: low", out)
        self.assertIn("1: high", out)

    def test_include_found_beside_the_file_stays_in_its_folder(self):
        # "high/b.h" from low/ names low/high/b.h when that file exists, as
        # the compiler looks beside the including file first.
        root = self.tree({
            "low/a.cpp": '#include "high/b.h"\n',
            "low/high/b.h": '',
            "high/b.h": '#include "low/x.h"\n',
            "low/x.h": '',
        })
        status, out = self.run_on(root)
        self.assertEqual(status, 0, out)

    def test_missing_folder_is_a_usage_error(self):
        status, _ = self.run_on("/nonexistent/framework")
        self.assertEqual(status, 2)


if __name__ == "__main__":
    unittest.main()
