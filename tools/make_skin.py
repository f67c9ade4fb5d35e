#!/usr/bin/env python3
"""Draws the plain skin images of resources/ (BMP and PNG, standard library only).

The pictures are simple flat designs of our own: a title bar over a body colour for the
dialog backgrounds, a disk and a partition glyph for the device tiles, rounded buttons and
a banner. Run it from anywhere; it rewrites the files under resources/.
"""
import os
import struct
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources")

TEAL = (0x1F, 0x6F, 0x8B)
SAND = (0xF4, 0xF1, 0xEA)
SLATE = (0x44, 0x4B, 0x55)
WHITE = (0xFF, 0xFF, 0xFF)
AMBER = (0xE0, 0x9F, 0x3E)


def write_bmp(path, width, height, pixel):
    """24-bit bottom-up BMP; pixel(x, y) gives (r, g, b) with y from the top."""
    row_size = (width * 3 + 3) & ~3
    data = bytearray()
    for y in range(height - 1, -1, -1):
        row = bytearray()
        for x in range(width):
            r, g, b = pixel(x, y)
            row += bytes((b, g, r))
        row += b"\0" * (row_size - len(row))
        data += row
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + data)


def write_png(path, width, height, pixel):
    """8-bit RGBA PNG; pixel(x, y) gives (r, g, b, a)."""
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw += bytes(pixel(x, y))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def dialog(title_height):
    def pixel(x, y):
        if y < title_height:
            return TEAL
        return SAND
    return pixel


def disk_icon(x, y):
    inside = 3 <= x < 29 and 8 <= y < 24
    if not inside:
        return (0, 0, 0, 0)
    if 22 <= x < 26 and 17 <= y < 20:
        return (*AMBER, 255)
    return (*SLATE, 255)


def part_icon(x, y):
    if not (4 <= x < 28 and 6 <= y < 26):
        return (0, 0, 0, 0)
    if x < 14:
        return (*TEAL, 255)
    return (*SLATE, 255)


def button(color):
    def pixel(x, y):
        w, h, r = 96, 32, 6
        cx = min(max(x, r), w - 1 - r)
        cy = min(max(y, r), h - 1 - r)
        if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
            return (0, 0, 0, 0)
        return (*color, 255)
    return pixel


def splash(x, y):
    if 30 <= y < 60 and 20 <= x < 140 and (x // 10) % 2 == 0:
        return WHITE
    return TEAL


def banner(x, y):
    shade = 0x6F + (x * 0x40) // 240
    return (0x1F, shade, 0x8B)


def main():
    def out(*parts):
        path = os.path.join(ROOT, *parts)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        return path

    write_bmp(out("Dlg", "MainDlg.bmp"), 120, 80, dialog(16))
    write_bmp(out("Dlg", "ChildDlg.bmp"), 80, 60, dialog(12))
    write_png(out("Dev", "DiskIco.png"), 32, 32, disk_icon)
    write_png(out("Dev", "PartIco.png"), 32, 32, part_icon)
    write_bmp(out("Salvor", "Splash.bmp"), 160, 90, splash)
    write_png(out("MainBtn", "Start.png"), 96, 32, button(TEAL))
    write_png(out("MainBtn", "Back.png"), 96, 32, button(SLATE))
    write_png(out("MainBtn", "Recover.png"), 96, 32, button(AMBER))
    write_bmp(out("Banner", "Banner.bmp"), 240, 40, banner)


if __name__ == "__main__":
    main()
