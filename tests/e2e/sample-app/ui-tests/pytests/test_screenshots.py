"""Writes two PNG screenshots where the agent collects them, as a browser test would."""
import hashlib
import os
import struct
import tempfile
import zlib

from probe import write_probe


def png_bytes(width, height, rgb):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    row = b"\x00" + bytes(rgb) * width  # filter byte 0, then RGB pixels
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def test_takes_screenshots():
    report_dir = os.environ.get("TD_TEST_REPORT_DIR") or tempfile.mkdtemp()
    shots = os.path.join(report_dir, "screenshots")
    os.makedirs(shots, exist_ok=True)
    written = {}
    for name, size, colour in [("cart-page.png", (16, 12), (200, 30, 30)),
                               ("checkout-page.png", (24, 8), (30, 120, 220))]:
        data = png_bytes(size[0], size[1], colour)
        with open(os.path.join(shots, name), "wb") as out:
            out.write(data)
        written[name] = hashlib.sha256(data).hexdigest()
    # Neither of these may reach the server: only *.png files are packed, and loose files in
    # the results folder are cleaned away after the test.
    with open(os.path.join(shots, "browser-console.txt"), "w") as out:
        out.write("no errors\n")
    with open(os.path.join(report_dir, "notes.txt"), "w") as out:
        out.write("scratch file of the screenshot test\n")
    write_probe("pytest", screenshots=written)
    assert len(written) == 2
