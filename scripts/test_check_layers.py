"""The layer check on small trees: an include downward or within a layer
passes, one upward is reported with both files, a wiring edge is let
through."""
import os
import tempfile
import unittest

import check_layers


def tree(files):
    root = tempfile.mkdtemp()
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)
    return root


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("down", {"platform/pc/radio/a.cpp": '#include "platform/pc/kernel/dbg.h"\n'}, 0),
            ("same layer", {"platform/pc/kernel/a.cpp": '#include "platform/pc/kernel/dbg.h"\n'}, 0),
            ("base", {"platform/pc/kernel/a.h": '#include "system/kes.h"\n'}, 0),
            ("kernel to node OS", {"platform/pc/kernel/Orlo.cpp": '#include "system/TimerM.h"\n'}, 1),
            ("kernel to image", {"platform/pc/kernel/Orlo.cpp": '#include "apps/quorl/Quorl.h"\n'}, 1),
            ("node OS to image", {"sensorboards/korusb/PhotoTempM.cpp": '#include "apps/quorl/QuorlM.h"\n'}, 1),
            ("control to image", {"platform/pc/control/v.cpp": '#include "apps/quorl/QuorlM.h"\n'}, 1),
            ("start-up to image", {"platform/pc/sim_main.cpp": '#include "apps/quorl/Quorl.h"\n'}, 1),
            ("radio to image", {"platform/pc/radio/KoruHighSpeedRadioM.cpp": '#include "apps/quorl/Quorl.h"\n'}, 1),
            ("image over all", {"apps/quorl/Quorl.cpp": '#include "platform/pc/radio/radio_model.h"\n'}, 0),
            ("example image over all", {"examples/images/blink/Blink.cpp": '#include "system/NodeImage.h"\n'}, 0),
            ("hardware to radio", {"platform/pc/hardware/h.h": '#include "platform/pc/radio/rfm_model.h"\n'}, 1),
            ("radio to packet", {"platform/pc/radio/C.cpp": '#include "platform/pc/radio/packet/packet_radio.h"\n'}, 1),
            ("node to control", {"system/TimerM.cpp": '  #  include "platform/pc/control/command_handling.h"\n'}, 1),
            ("wiring", {"platform/pc/hardware/HPLClock.cpp": '#include "system/TimerM.h"\n'}, 0),
            ("start-up over all", {"platform/pc/sim_main.cpp": '#include "platform/pc/control/variable_resolution.h"\n'}, 0),
        ]
        for name, files, broken in cases:
            with self.subTest(name):
                found = check_layers.check(tree(files))
                self.assertEqual(len(found), broken, found)
                if broken:
                    self.assertIn(next(iter(files)), found[0])
                    self.assertIn("higher", found[0])

    def test_the_longest_path_places_a_file(self):
        self.assertEqual(check_layers.LAYERS[check_layers.layer_of("platform/pc/radio/packet/x.h")][0],
                         "packet radio")
        self.assertEqual(check_layers.LAYERS[check_layers.layer_of("system/kes.h")][0], "base")
        self.assertEqual(check_layers.LAYERS[check_layers.layer_of("system/TimerM.h")][0], "node OS")
        self.assertEqual(check_layers.LAYERS[check_layers.layer_of("apps/quorl/QuorlM.h")][0], "node image")
        self.assertEqual(check_layers.LAYERS[check_layers.layer_of("examples/images/blink/BlinkM.h")][0],
                         "node image")
        self.assertIsNone(check_layers.layer_of("tools/lumetra/main.cpp"))

    def test_no_wiring_exception_names_an_image(self):
        top = len(check_layers.LAYERS) - 1
        self.assertEqual(check_layers.LAYERS[top][0], "node image")
        for lower, upper in check_layers.WIRING:
            with self.subTest(f"{lower} -> {upper}"):
                self.assertNotEqual(check_layers.layer_of(upper), top)
                self.assertNotEqual(check_layers.layer_of(lower), top)


if __name__ == "__main__":
    unittest.main()
