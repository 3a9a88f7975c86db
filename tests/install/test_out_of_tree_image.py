"""A node image built outside the repository: the build is installed into a
temporary prefix, the blink example is copied to a temporary folder and
built there with find_package(Varnel) and varnel_add_node_image(), and its
binary runs a few simulated seconds: the motes boot and light their LEDs.
A copy with a required handler left out does not link, and the message
names the handler.

Environment: VARNEL_BUILD_DIR (the build to install), VARNEL_SOURCE_DIR,
CMAKE_COMMAND."""
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

BUILD = os.environ["VARNEL_BUILD_DIR"]
SOURCE = os.environ["VARNEL_SOURCE_DIR"]
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
BLINK = os.path.join(SOURCE, "examples", "images", "blink")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


class OutOfTreeImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="varnel-image-")
        cls.prefix = os.path.join(cls.top, "prefix")
        r = run([CMAKE, "--install", BUILD, "--prefix", cls.prefix])
        assert r.returncode == 0, r.stdout

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def build(self, name, change=None):
        folder = os.path.join(self.top, name)
        shutil.copytree(BLINK, folder)
        if change:
            change(folder)
        configure = run([CMAKE, "-S", folder, "-B", os.path.join(folder, "build"),
                         "-DCMAKE_PREFIX_PATH=" + self.prefix, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
        self.assertEqual(configure.returncode, 0, configure.stdout)
        return folder, run([CMAKE, "--build", os.path.join(folder, "build"), "-j2"])

    def test_installed_package_has_what_an_image_needs(self):
        for path in ("bin/varnel", "bin/lumetra", "include/varnel/system/NodeImage.h",
                     "include/varnel/system/NodeComponents.h", "lib/cmake/Varnel/VarnelConfig.cmake",
                     "lib/cmake/Varnel/VarnelNodeImage.cmake", "lib/libvarnel_node.a"):
            with self.subTest(path):
                self.assertTrue(os.path.exists(os.path.join(self.prefix, path)))

    def test_blink_builds_out_of_the_tree_and_runs(self):
        folder, built = self.build("blink")
        self.assertEqual(built.returncode, 0, built.stdout)
        binary = os.path.join(folder, "build", "varnel-blink")
        env = dict(os.environ, DBG="boot,led", VARNEL_COMMAND_PORT=str(free_port()),
                   VARNEL_EVENT_PORT=str(free_port()))
        r = run([binary, "-l=inf", "-t=12", "-seed=3", "3"], env=env, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        for mote in range(3):
            with self.subTest(mote=mote):
                self.assertIn(f"{mote}: BOOT: Mote booting", r.stdout)
                self.assertIn(f"{mote}: LEDS: set to red 1", r.stdout)
        # neighbours' counts reach the green and yellow LEDs
        self.assertRegex(r.stdout, r"LEDS: set to red \d green 1")
        self.assertRegex(r.stdout, r"LEDS: set to red \d green \d yellow 1")

    def test_an_image_without_a_required_handler_does_not_link_and_names_it(self):
        def cut(handler):
            def change(folder):
                path = os.path.join(folder, "Blink.cpp")
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                start = text.index(handler)
                end = text.index("\n}\n", start) + 3
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text[:start] + text[end:])
            return change

        cases = [
            ("KES_MsgPtr NodeImage::AM_receive(", "NodeImage::AM_receive"),
            ("result_t NodeImage::AM_sendDone(", "NodeImage::AM_sendDone"),
            ("result_t NodeImage::Timer_fired(", "NodeImage::Timer_fired"),
        ]
        for i, (definition, name) in enumerate(cases):
            with self.subTest(name):
                _, built = self.build(f"broken{i}", cut(definition))
                self.assertNotEqual(built.returncode, 0, built.stdout)
                self.assertIn("undefined reference", built.stdout)
                self.assertIn(name, built.stdout)


if __name__ == "__main__":
    unittest.main()
