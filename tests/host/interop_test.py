#!/usr/bin/python3
"""Bitmaps written by encoders no one here wrote (ImageMagick, Pillow) must
decode through qzbmp to the pixels of the encoder's own source picture.

The sources are drawn with Pillow and stored as PNG; ImageMagick encodes
from the PNG, Pillow from the picture in memory. qzbmp converts each bitmap
to PNG and the result is compared with the source, pixel for pixel, and
the PNG's mode with the kind the source gets (1-bit grey, indexed, RGB). Each
case also checks, through `qzbmp info --json`, that the encoder wrote the
variant the case is about.

usage: interop_test.py QZBMP CONVERT WORKDIR
"""
import json
import os
import shutil
import subprocess
import sys

from PIL import Image

W, H = 37, 24  # odd width: every row is padded


def gradient():
    im = Image.new("RGB", (W, H))
    im.putdata([((x * 7) % 256, (y * 10) % 256, ((x + y) * 5) % 256)
                for y in range(H) for x in range(W)])
    return im


def level(v, bits):
    """The 8-bit value an encoder maps to the bits-wide level v: the least
    value of that level, so scaling and shifting encoders agree on v."""
    top = (1 << bits) - 1
    return -(-v * 255 // top)


def gradient16(green_bits):
    """A colour picture of 16-bit levels only (5 bits red and blue,
    green_bits green)."""
    im = Image.new("RGB", (W, H))
    im.putdata([(level(x * 31 // (W - 1), 5),
                 level(y * ((1 << green_bits) - 1) // (H - 1), green_bits),
                 level((x + y) * 31 // (W + H - 2), 5))
                for y in range(H) for x in range(W)])
    return im


def cut_to(picture, green_bits):
    """The reader shifts 16-bit channels to 8 bits rather than scaling them:
    a level v comes back as v << (8 - bits)."""
    gm = (0xFF << (8 - green_bits)) & 0xFF
    out = picture.copy()
    out.putdata([(r & 0xF8, g & gm, b & 0xF8) for (r, g, b) in
                 picture.getdata()])
    return out


def noisy():
    """Full 8-bit channels, no two neighbours alike."""
    im = Image.new("RGB", (W, H))
    state = [12345]

    def rnd():
        state[0] = (state[0] * 1103515245 + 12345) & 0x7FFFFFFF
        return state[0] >> 7 & 0xFF

    im.putdata([(rnd(), rnd(), rnd()) for _ in range(W * H)])
    return im


def flat_colours(n, runs):
    """A picture of n distinct colours; long horizontal runs when runs is
    set (what run-length encoders like), short blocks otherwise."""
    colours = [((i * 97) % 256, (i * 57 + 30) % 256, (i * 23 + 200) % 256)
               for i in range(n)]
    im = Image.new("RGB", (W, H))
    if runs:
        data = [colours[((x // 9) + y // 3) % n] for y in range(H)
                for x in range(W)]
    else:
        data = [colours[(x * 3 + y * 5 + (x * y) % 7) % n] for y in range(H)
                for x in range(W)]
    im.putdata(data)
    return im


def grey_ramp():
    im = Image.new("RGB", (W, H))
    # 40 levels: an 8-bit palette holds them all without quantising.
    im.putdata([((x + y * 2) % 40 * 6 + 9,) * 3 for y in range(H)
                for x in range(W)])
    return im


def two_tone():
    im = Image.new("RGB", (W, H))
    im.putdata([(255, 255, 255) if ((x // 3) ^ (y // 2)) & 1 else (0, 0, 0)
                for y in range(H) for x in range(W)])
    return im


def with_alpha():
    im = gradient().convert("RGBA")
    im.putalpha(Image.linear_gradient("L").resize((W, H)).point(
        lambda v: 40 + v * 215 // 255))
    return im


# (name, source, ImageMagick arguments, bit count, compression code)
MAGICK = [
    ("im-bmp3-24bit", gradient, ["-type", "truecolor", "BMP3:{out}"], 24, 0),
    ("im-bmp3-24bit-noise", noisy, ["BMP3:{out}"], 24, 0),
    ("im-v5-24bit", gradient, ["-type", "truecolor", "BMP:{out}"], 24, 0),
    ("im-bmp2-24bit", gradient, ["-type", "truecolor", "BMP2:{out}"], 24, 0),
    ("im-bmp2-8bit", lambda: flat_colours(40, False),
     ["-type", "palette", "-compress", "None",
      "BMP2:{out}"], 8, 0),
    ("im-1bit", two_tone, ["-type", "bilevel", "BMP3:{out}"], 1, 0),
    ("im-4bit", lambda: flat_colours(9, False),
     ["-type", "palette", "BMP3:{out}"], 4, 0),
    ("im-8bit", lambda: flat_colours(60, False),
     ["-type", "palette", "-compress", "None",
      "BMP3:{out}"], 8, 0),
    ("im-8bit-grey", grey_ramp, ["-type", "palette", "-compress", "None",
      "BMP3:{out}"], 8, 0),
    ("im-v5-8bit", lambda: flat_colours(60, False),
     ["-type", "palette", "-compress", "None",
      "BMP:{out}"], 8, 0),
    ("im-rle8-runs", lambda: flat_colours(40, True),
     ["-type", "palette", "-compress", "RLE", "BMP3:{out}"], 8, 1),
    ("im-rle8-mixed", lambda: flat_colours(60, False),
     ["-type", "palette", "-compress", "RLE", "BMP3:{out}"], 8, 1),
    ("im-rle8-from-16-colours", lambda: flat_colours(12, True),
     ["-type", "palette", "-compress", "RLE", "BMP3:{out}"], 8, 1),
    ("im-rgb565", lambda: gradient16(6),
     ["-define", "bmp:subtype=RGB565", "BMP:{out}"], 16, 3),
    ("im-rgb555", lambda: gradient16(5),
     ["-define", "bmp:subtype=RGB555", "BMP:{out}"], 16, 3),
    ("im-v5-32bit-alpha", with_alpha, ["BMP:{out}"], 32, 3),
    ("im-bmp3-32bit-alpha", with_alpha,
     ["-define", "bmp3:alpha=true", "BMP3:{out}"], 32, 0),
]

# Written by ImageMagick, refused by the reader (its masks are not 5-5-5
# or 5-6-5): qzbmp must fail cleanly and leave no file.
MAGICK_REFUSED = [
    ("im-argb4444", with_alpha,
     ["-define", "bmp:subtype=ARGB4444", "BMP:{out}"]),
]

# (name, source, Pillow mode, bit count)
PILLOW = [
    ("pil-mode-1", two_tone, "1", 1),
    ("pil-mode-L", grey_ramp, "L", 8),
    ("pil-mode-P", lambda: flat_colours(60, False), "P", 8),
    ("pil-mode-P-few", lambda: flat_colours(5, True), "P", 8),
    ("pil-mode-RGB", noisy, "RGB", 24),
    ("pil-mode-RGBA", with_alpha, "RGBA", 32),
]


def opaque_rgba(picture):
    """What the reader delivers: colour kept, alpha always opaque (bitmap
    alpha is not read)."""
    return [(r, g, b, 255) for (r, g, b, *_rest) in
            picture.convert("RGBA").getdata()]


class Runner:
    def __init__(self, qzbmp, work):
        self.qzbmp = qzbmp
        self.work = work
        self.failures = []

    def fail(self, name, text):
        self.failures.append(f"{name}: {text}")
        print(f"FAIL {name}: {text}")

    def check(self, name, bmp, want_pixels, bit_count, compression):
        info = subprocess.run([self.qzbmp, "info", "--json", bmp],
                              capture_output=True, text=True)
        if info.returncode != 0:
            return self.fail(name, "info failed: " + info.stderr.strip())
        record = json.loads(info.stdout)[0]
        if (record["bitCount"], record["compressionCode"]) != (bit_count,
                                                                compression):
            return self.fail(
                name, f"encoder wrote {record['bitCount']}-bit compression "
                f"{record['compressionCode']}, case wants {bit_count}-bit "
                f"compression {compression}")
        png = os.path.join(self.work, name + ".png")
        done = subprocess.run([self.qzbmp, "convert", bmp, png],
                              capture_output=True, text=True)
        if done.returncode != 0:
            return self.fail(name, "convert failed: " + done.stderr.strip())
        got = Image.open(png)
        if got.size != (W, H):
            return self.fail(name, f"size {got.size}")
        # The PNG fits the source: 1-bit grey, indexed, or 8-bit RGB.
        want_mode = "1" if bit_count == 1 else "P" if bit_count <= 8 else "RGB"
        if got.mode != want_mode:
            return self.fail(name, f"PNG mode {got.mode}, want {want_mode}")
        got_pixels = list(got.convert("RGBA").getdata())
        wrong = [i for i, (a, b) in enumerate(zip(got_pixels, want_pixels))
                 if a != b]
        if wrong:
            i = wrong[0]
            return self.fail(
                name, f"{len(wrong)} pixels differ; first at "
                f"({i % W}, {i // W}): got {got_pixels[i]}, want "
                f"{want_pixels[i]}")
        print(f"ok   {name}: {bit_count}-bit compression {compression}")

    def check_refused(self, name, bmp):
        png = os.path.join(self.work, name + ".png")
        done = subprocess.run([self.qzbmp, "convert", bmp, png],
                              capture_output=True, text=True)
        if done.returncode == 0:
            return self.fail(name, "the reader was expected to refuse it")
        if "header refused: " not in done.stderr:
            return self.fail(name, "unexpected message: " + done.stderr)
        if os.path.exists(png):
            return self.fail(name, "an output file was left behind")
        print(f"ok   {name}: refused ({done.stderr.strip()})")


def main():
    qzbmp, convert, work = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    runner = Runner(qzbmp, work)

    def magick(name, source, args):
        picture = source()
        src = os.path.join(work, name + "-source.png")
        picture.save(src)
        bmp = os.path.join(work, name + ".bmp")
        argv = [convert, src] + [a.format(out=bmp) for a in args]
        subprocess.run(argv, check=True)
        return picture, bmp

    for name, source, args, bits, compression in MAGICK:
        picture, bmp = magick(name, source, args)
        if bits == 16:
            picture = cut_to(picture, 6 if "RGB565" in args[1] else 5)
        runner.check(name, bmp, opaque_rgba(picture), bits, compression)
    for name, source, args in MAGICK_REFUSED:
        _picture, bmp = magick(name, source, args)
        runner.check_refused(name, bmp)
    for name, source, mode, bits in PILLOW:
        picture = source().convert(mode) if mode != "P" else \
            source().quantize(colors=256, method=Image.Quantize.MEDIANCUT)
        bmp = os.path.join(work, name + ".bmp")
        picture.save(bmp)
        runner.check(name, bmp, opaque_rgba(picture), bits, 0)

    if runner.failures:
        print(f"{len(runner.failures)} interop case(s) failed")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
