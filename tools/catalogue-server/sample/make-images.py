#!/usr/bin/env python3
"""Writes the sample's pictures: the player image and the page resources.

Every picture is a small PNG or GIF drawn here; the page resources that the
updater asks for under a ".jpg" name hold PNG data (browsers go by content).
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def png(width, height, pixel):
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def gif(rgb):
    # One pixel of one colour; the smallest complete GIF.
    return (b"GIF89a\x01\x00\x01\x00\x80\x00\x00" + bytes(rgb) + b"\x00\x00\x00" +
            b"\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b")


def player(x, y):
    if 8 <= x < 56 and 8 <= y < 56:
        return (0x80, 0x90, 0xA0)
    if (x - 32) ** 2 + (y - 76) ** 2 <= 100:
        return (0xC0, 0xC8, 0xD0)
    return (0x30, 0x38, 0x48)


def write(path, data):
    with open(os.path.join(HERE, path), "wb") as f:
        f.write(data)


write("files/images/P520.png", png(64, 96, player))
for name in ("dorvanenewlogo", "moreinfo", "background"):
    write("gui/%s.jpg" % name, png(32, 16, lambda x, y: (0x20, 0x50, 0xA0)))
for name in ("clockT", "all", "menubgover", "warning", "Summary_SMC", "Summary_UM", "dorvane_device_out",
             "Summary_UM_Vista", "Summary_SMC_Vista"):
    write("gui/%s.gif" % name, gif((0xA0, 0xA0, 0xA0)))
