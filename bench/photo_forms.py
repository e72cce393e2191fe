#!/usr/bin/python3
"""Writes photographs from Debian's plasma-workspace-wallpapers package as
bitmaps of every uncompressed and bit-field form, for qzbmp_bench --qz_files.

ImageMagick writes 24-bit, 32-bit (plain and bit fields), 5-5-5 and 5-6-5
bit fields and 8-, 4- and 1-bit palettes; Pillow writes 24-bit, 32-bit,
8-bit and 1-bit. Neither writes top-down rows, so the _td files are
ImageMagick's with their rows reversed and the height negated here.
GIMP, where installed, writes RLE8 and RLE4 files of two photographs from
mate-backgrounds (GIMP's BMP export, run-length codes on, after its own
Floyd-Steinberg quantisation to 256 and 16 colours, scaled to 4096 x 4096).

Usage: photo_forms.py OUTDIR [CONVERT]   (prints the files written)
"""
import os
import struct
import subprocess
import sys

from PIL import Image

WALLPAPERS = "/usr/share/wallpapers"
# The package's photographs are 2560 x 1600 at most; they are scaled up to
# the sizes of common camera and screen pictures.
PHOTOS = [
    ("path", "Path/contents/images/2560x1600.jpg", 4096, 2560),
    ("moss", "OneStandsOut/contents/images/2560x1600.jpg", 6000, 4000),
]

IM_FORMS = [
    ("rgb24", ["-type", "TrueColor", "BMP3:{}"]),
    ("rgb32", ["-alpha", "set", "-define", "bmp3:alpha=true", "BMP3:{}"]),
    ("bf32", ["-alpha", "set", "BMP:{}"]),
    ("bf555", ["-define", "bmp:subtype=RGB555", "BMP:{}"]),
    ("bf565", ["-define", "bmp:subtype=RGB565", "BMP:{}"]),
    ("pal8", ["-dither", "FloydSteinberg", "-colors", "256", "-type",
              "Palette", "-compress", "None", "BMP3:{}"]),
    ("pal4", ["-dither", "FloydSteinberg", "-colors", "16", "-type",
              "Palette", "-compress", "None", "BMP3:{}"]),
    ("pal1", ["-dither", "FloydSteinberg", "-monochrome", "BMP3:{}"]),
]
TOP_DOWN = ["rgb24", "rgb32", "bf32"]

GIMP_PHOTOS = [("garden", "/usr/share/backgrounds/mate/nature/Garden.jpg"),
               ("dune", "/usr/share/backgrounds/mate/nature/Dune.jpg")]
GIMP_SIDE = 4096
GIMP_SCRIPT = """(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE "{src}"
  "{src}"))))
  (gimp-image-scale image {side} {side})
  (gimp-image-convert-indexed image CONVERT-DITHER-FS
    CONVERT-PALETTE-GENERATE {colours} FALSE FALSE "")
  (file-bmp-save2 RUN-NONINTERACTIVE image
    (car (gimp-image-get-active-layer image)) "{out}" "{out}" 1 0 0))"""


def gimp_forms(out):
    gimp = "/usr/bin/gimp"
    if not os.path.exists(gimp):
        print("GIMP is missing: its RLE8 and RLE4 files are left out",
              file=sys.stderr)
        return
    for name, source in GIMP_PHOTOS:
        if not os.path.exists(source):
            print(f"{source} is missing: its GIMP files are left out",
                  file=sys.stderr)
            continue
        for colours, form, bits, compression in ((256, "rle8", 8, 1),
                                                 (16, "rle4", 4, 2)):
            path = os.path.join(out, f"{name}{GIMP_SIDE}_gimp_{form}.bmp")
            script = GIMP_SCRIPT.format(src=source, side=GIMP_SIDE,
                                        colours=colours, out=path)
            subprocess.run([gimp, "-i", "-d", "-f", "-b", script, "-b",
                            "(gimp-quit 0)"], check=True,
                           stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=600)
            check(path, bits, compression)
            print(path)


def header(b):
    offset, header_bytes = struct.unpack_from("<II", b, 10)
    width, height, _, bits, compression = struct.unpack_from("<iiHHI", b, 18)
    return offset, header_bytes, width, height, bits, compression


def top_down(src, dst):
    b = bytearray(open(src, "rb").read())
    offset, _, width, height, bits, _ = header(b)
    stride = (width * bits + 31) // 32 * 4
    rows = [b[offset + stride * y:offset + stride * (y + 1)]
            for y in range(height)]
    b[offset:offset + stride * height] = b"".join(reversed(rows))
    struct.pack_into("<i", b, 22, -height)
    open(dst, "wb").write(b)


def check(path, bits, compression):
    got = header(open(path, "rb").read())
    if got[4] != bits or got[5] != compression:
        sys.exit(f"{path}: {got[4]}-bit compression {got[5]}, expected "
                 f"{bits}-bit compression {compression}")


EXPECTED = {"rgb24": (24, 0), "rgb32": (32, 0), "bf32": (32, 3),
            "bf555": (16, 3), "bf565": (16, 3), "pal8": (8, 0),
            "pal4": (4, 0), "pal1": (1, 0)}


def main():
    out = sys.argv[1]
    convert = sys.argv[2] if len(sys.argv) > 2 else "/usr/bin/convert"
    for name, rel, width, height in PHOTOS:
        source = os.path.join(WALLPAPERS, rel)
        if not os.path.exists(source):
            sys.exit(f"{source} is missing: install plasma-workspace-wallpapers")
        scaled = os.path.join(out, f"{name}-source.png")
        subprocess.run([convert, source, "-resize", f"{width}x{height}!",
                        scaled], check=True)
        stem = f"{name}{width}x{height}"
        for form, args in IM_FORMS:
            path = os.path.join(out, f"{stem}_im_{form}.bmp")
            subprocess.run([convert, scaled] +
                           [a.format(path) for a in args], check=True)
            check(path, *EXPECTED[form])
            print(path)
            if form in TOP_DOWN:
                td = os.path.join(out, f"{stem}_im_{form}_td.bmp")
                top_down(path, td)
                print(td)
        picture = Image.open(scaled).convert("RGB")
        pil = {"rgb24": picture, "rgb32": picture.convert("RGBA"),
               "pal8": picture.quantize(256), "pal1": picture.convert("1")}
        for form, image in pil.items():
            path = os.path.join(out, f"{stem}_pil_{form}.bmp")
            image.save(path)
            check(path, *EXPECTED[form])
            print(path)
        os.remove(scaled)
    gimp_forms(out)


if __name__ == "__main__":
    main()
