#!/usr/bin/env python3
"""The layering check passes on a sound tree and names the file, the line and the rule of each
include that breaks the layering, in a scratch tree and on the real one."""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "tools", "check_layering")

ENGINE_CMAKE = """\
vexil_library(NAME vexil_engine_util
  SOURCES
    src/util.h
  DEPS vexil_base)
vexil_library(NAME vexil_scene SOURCES src/scene.h DEPS vexil_engine_util)
# A comment with vexil_library(NAME ignored) in it.
vexil_library(NAME vexil_frame
  SOURCES
    src/gpu_types.h
    src/batch.h
  DEPS {frame_deps})
vexil_library(NAME vexil_device SOURCES src/device/gl.h DEPS vexil_engine_util)
"""

# A small tree that keeps every rule: each case below breaks one.
SOUND = {
    "base/fatal.h": "#pragma once\n#include <string_view>\n",
    "base/log.cpp": '#include "base/fatal.h"\n#include <spdlog/spdlog.h>\n',
    "gl/gl_types.h": '#include "base/fatal.h"\n',
    "geom/point.h": '#include "base/fatal.h"\n',
    "vexil_api/src/image.h": '#include "geom/point.h"\n',
    "vexil_api/src/display_item.h": '#include "vexil_api/src/image.h"\n',
    "vexil/CMakeLists.txt": ENGINE_CMAKE.format(frame_deps="vexil_scene"),
    "vexil/src/util.h": '#include "vexil_api/src/image.h"\n',
    "vexil/src/scene.h": '#include "vexil/src/util.h"\n',
    "vexil/src/gpu_types.h": '#include "vexil/src/scene.h"\n',
    "vexil/src/batch.h": '#include "vexil/src/gpu_types.h"\n',
    "vexil/src/device/gl.h": ('#include "gl/gl_types.h"\n#include "vexil/src/util.h"\n'
                              '#include "vexil/src/gpu_types.h"\n#include "vexil_api/src/image.h"\n'),
    "hostgl/host.h": '#include "gl/gl_types.h"\n#include <EGL/egl.h>\n',
    "capi/include/vexil.h": "#include <stdint.h>\n",
    "capi/images.cpp": '#include "capi/include/vexil.h"\n#include "vexil_api/src/image.h"\n',
}


def run_check(root):
    done = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
    return done.returncode, done.stdout


def scratch_tree(files):
    tmp = tempfile.TemporaryDirectory()
    for path, text in files.items():
        full = os.path.join(tmp.name, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)
    return tmp


class CheckLayeringTest(unittest.TestCase):
    def test_sound_trees_pass(self):
        with scratch_tree(SOUND) as root:
            self.assertEqual(run_check(root), (0, ""))
        code, out = run_check(ROOT)
        self.assertEqual(code, 0, out)

    def test_each_broken_rule_is_named_at_its_line(self):
        cases = [
            # (changed file, its new text, the one line expected)
            ("gl/gl_types.h", '#include "base/fatal.h"\n#include "vexil_api/src/image.h"\n',
             "gl/gl_types.h:2: gl may not include vexil_api/src/image.h: vexil_api is above it"),
            ("base/fatal.h", '#include "gl/gl_types.h"\n',
             "base/fatal.h:1: base may not include gl/gl_types.h: gl is above it"),
            ("geom/point.h", '#include "gl/gl_types.h"\n',
             "geom/point.h:1: geom may not include gl/gl_types.h: gl is a peer"),
            ("vexil/src/util.h", '#include "vexil/src/scene.h"\n',
             "vexil/src/util.h:1: vexil_engine_util may not include vexil/src/scene.h: "
             "vexil_scene is above it"),
            ("vexil/src/device/gl.h", '\n#include "vexil/src/batch.h"\n',
             "vexil/src/device/gl.h:2: vexil_device may not include vexil/src/batch.h "
             "(vexil_frame): the device sees only the GPU-visible records that the shaders read"),
            ("vexil/src/device/gl.h", '#include "vexil_api/src/display_item.h"\n',
             "vexil/src/device/gl.h:1: vexil_device may not include vexil_api/src/display_item.h: "
             "of vexil_api the device uses only vexil_api/src/color.h, "
             "vexil_api/src/debug_flags.h, vexil_api/src/image.h, vexil_api/src/units.h"),
            ("vexil/src/scene.h", '#include "hostgl/host.h"\n',
             "vexil/src/scene.h:1: vexil_scene may not include hostgl/host.h: hostgl, hostc and "
             "tests/support are for tests and examples only"),
            ("gl/gl_types.h", '#include "tests/support/gl/fake_gl.h"\n',
             "gl/gl_types.h:1: gl may not include tests/support/gl/fake_gl.h: hostgl, hostc and "
             "tests/support are for tests and examples only"),
            ("hostgl/host.h", '#include "vexil_api/src/image.h"\n',
             "hostgl/host.h:1: hostgl may include only base, gl, not vexil_api/src/image.h "
             "(vexil_api)"),
            ("vexil/src/stray.h", "#pragma once\n",
             "vexil/src/stray.h:1: not listed in any engine library of vexil/CMakeLists.txt"),
            ("gl/gl_log.cpp", "#include <spdlog/spdlog.h>\n",
             "gl/gl_log.cpp:1: spdlog is private to base: only base/log.cpp includes it"),
            ("capi/include/vexil.h", '#include <stdint.h>\n#include "base/fatal.h"\n',
             "capi/include/vexil.h:2: the public C header includes no file of the tree "
             "(base/fatal.h)"),
            ("vexil/CMakeLists.txt", ENGINE_CMAKE.format(frame_deps="vexil_device"),
             "vexil/CMakeLists.txt:7: vexil_frame may not depend on vexil_device, which is not "
             "below it"),
        ]
        for path, text, expected in cases:
            with self.subTest(expected=expected):
                files = dict(SOUND)
                files[path] = text
                with scratch_tree(files) as root:
                    code, out = run_check(root)
                self.assertEqual(code, 1)
                self.assertEqual(out.splitlines(), [expected])


if __name__ == "__main__":
    unittest.main()
