#!/usr/bin/python3
"""Bitmaps written by encoders no one here wrote (ImageMagick, Pillow,
netpbm) must decode through qzbmp to the pixels of the encoder's own source
picture, and to what ImageMagick and Pillow decode from the same bitmap.

The sources are drawn with Pillow and stored as PNG (PPM for netpbm);
ImageMagick and ppmtobmp encode from the file, Pillow from the picture in
memory. qzbmp converts each bitmap to PNG and the result is compared with
the source, pixel for pixel, and the PNG's mode with the kind the source
gets (1-bit grey, indexed, RGB, RGBA). Each case also checks, through
`qzbmp info --json`, that the encoder wrote the variant the case is about.
Where ImageMagick and Pillow, decoding the bitmap, agree on a pixel within
one level a channel, qzbmp must too; where they disagree (or one cannot
read the file) a note is printed and that pixel is left out.

usage: interop_test.py QZBMP CONVERT WORKDIR
"""
import collections
import json
import os
import shutil
import struct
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


def widen(c, bits):
    """The 8-bit value qzbmp gives the level an encoder stores for c (a
    value that level() made): round(v * 255 / (2^bits - 1))."""
    top = (1 << bits) - 1
    v = c >> (8 - bits)
    return (2 * v * 255 + top) // (2 * top)


def full_range(picture, green_bits):
    """16-bit channels come out full range, each level scaled, not shifted.
    Alpha, where the picture has it, is kept as it is."""
    out = picture.copy()
    out.putdata([(widen(r, 5), widen(g, green_bits), widen(b, 5), *rest)
                 for (r, g, b, *rest) in picture.getdata()])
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


def levels4_alpha():
    """Colour and alpha of 4-bit levels only (v * 17), for ARGB4444."""
    im = Image.new("RGBA", (W, H))
    im.putdata([((x % 16) * 17, (y % 16) * 17, ((x + y) % 16) * 17,
                 ((x // 3 + y) % 16) * 17) for y in range(H)
                for x in range(W)])
    return im


def levels5_binary_alpha():
    """5-bit colour levels with alpha on or off, for ARGB1555."""
    im = gradient16(5).convert("RGBA")
    im.putalpha(0)
    im.putdata([(r, g, b, 255 if (i % W // 4 + i // W // 3) % 2 else 0)
                for i, (r, g, b, _a) in enumerate(im.getdata())])
    return im


def blue_green():
    """Two colours neither black nor white: a 1-bit table with colours."""
    im = Image.new("RGB", (W, H))
    im.putdata([(0, 0, 255) if ((x // 3) ^ (y // 2)) & 1 else (0, 200, 0)
                for y in range(H) for x in range(W)])
    return im


def grey_png(bits):
    return "1" if bits == 1 else "P" if bits <= 8 else "RGB"


def opaque_rgba(picture):
    """Colour kept, alpha opaque: bitmaps without bit fields carry none."""
    return [(r, g, b, 255) for (r, g, b, *_rest) in
            picture.convert("RGBA").getdata()]


def straight_rgba(picture):
    """Colour and alpha as the source has them."""
    return list(picture.convert("RGBA").getdata())


# A case: the encoder's arguments, the variant it must write (and the
# header size, when the case is about it), the PNG mode qzbmp gives (None:
# by bit count, 1-bit grey), and how the source picture becomes the
# expected pixels.
Case = collections.namedtuple(
    "Case", "name source args bits compression mode want header",
    defaults=(None, None, None))


MAGICK = [
    Case("im-bmp3-24bit", gradient, ["-type", "truecolor", "BMP3:{out}"], 24, 0),
    Case("im-bmp3-24bit-noise", noisy, ["BMP3:{out}"], 24, 0),
    Case("im-v5-24bit", gradient, ["-type", "truecolor", "BMP:{out}"], 24, 0),
    Case("im-bmp2-24bit", gradient, ["-type", "truecolor", "BMP2:{out}"], 24, 0),
    Case("im-bmp2-8bit", lambda: flat_colours(40, False),
     ["-type", "palette", "-compress", "None",
      "BMP2:{out}"], 8, 0),
    Case("im-1bit", two_tone, ["-type", "bilevel", "BMP3:{out}"], 1, 0),
    Case("im-4bit", lambda: flat_colours(9, False),
     ["-type", "palette", "BMP3:{out}"], 4, 0),
    Case("im-8bit", lambda: flat_colours(60, False),
     ["-type", "palette", "-compress", "None",
      "BMP3:{out}"], 8, 0),
    Case("im-8bit-grey", grey_ramp, ["-type", "palette", "-compress", "None",
      "BMP3:{out}"], 8, 0),
    Case("im-v5-8bit", lambda: flat_colours(60, False),
     ["-type", "palette", "-compress", "None",
      "BMP:{out}"], 8, 0),
    Case("im-rle8-runs", lambda: flat_colours(40, True),
     ["-type", "palette", "-compress", "RLE", "BMP3:{out}"], 8, 1),
    Case("im-rle8-mixed", lambda: flat_colours(60, False),
     ["-type", "palette", "-compress", "RLE", "BMP3:{out}"], 8, 1),
    Case("im-rle8-from-16-colours", lambda: flat_colours(12, True),
     ["-type", "palette", "-compress", "RLE", "BMP3:{out}"], 8, 1),
    Case("im-rgb565", lambda: gradient16(6),
         ["-define", "bmp:subtype=RGB565", "BMP:{out}"], 16, 3,
         want=lambda p: opaque_rgba(full_range(p, 6))),
    Case("im-rgb555", lambda: gradient16(5),
         ["-define", "bmp:subtype=RGB555", "BMP:{out}"], 16, 3,
         want=lambda p: opaque_rgba(full_range(p, 5))),
    # Alpha in bit fields is kept; a 40-byte header without masks has none.
    Case("im-v5-32bit-alpha", with_alpha, ["BMP:{out}"], 32, 3, "RGBA",
         straight_rgba),
    # An RGBA source (PNG32) that is opaque all over: alpha 255 stored.
    Case("im-v5-32bit-opaque-png32", lambda: gradient().convert("RGBA"),
         ["BMP:{out}"], 32, 3, "RGBA", straight_rgba),
    Case("im-bmp3-32bit-alpha", with_alpha,
         ["-define", "bmp3:alpha=true", "BMP3:{out}"], 32, 0),
    # Masks the reader refuses, read by the toolkit.
    Case("im-argb4444", levels4_alpha,
         ["-define", "bmp:subtype=ARGB4444", "BMP:{out}"], 16, 3, "RGBA",
         straight_rgba),
    Case("im-argb1555", levels5_binary_alpha,
         ["-define", "bmp:subtype=ARGB1555", "BMP:{out}"], 16, 3, "RGBA",
         lambda p: straight_rgba(full_range(p, 5))),
    # 1-bit tables with colours give an indexed PNG; black and white, grey.
    Case("im-1bit-two-colours", blue_green,
         ["-type", "palette", "-colors", "2", "BMP3:{out}"], 1, 0, "P"),
    Case("im-v5-1bit-two-colours", blue_green,
         ["-type", "palette", "-colors", "2", "BMP:{out}"], 1, 0, "P",
         header=124),
    Case("im-monochrome", two_tone, ["-monochrome", "BMP3:{out}"], 1, 0),
]

# (name, source, Pillow mode, bit count, colours for mode P)
PILLOW = [
    ("pil-mode-1", two_tone, "1", 1, 256),
    ("pil-mode-L", grey_ramp, "L", 8, 256),
    ("pil-mode-P", lambda: flat_colours(60, False), "P", 8, 256),
    ("pil-mode-P-few", lambda: flat_colours(5, True), "P", 8, 256),
    ("pil-mode-P-two-colours", blue_green, "P", 8, 2),
    ("pil-mode-RGB", noisy, "RGB", 24, 256),
    # 32-bit without bit fields: the fourth byte is no alpha.
    ("pil-mode-RGBA", with_alpha, "RGBA", 32, 256),
]

# ppmtobmp from netpbm, from a PPM of the source.
NETPBM = [
    Case("pbm-1bit-two-colours", blue_green, ["-bpp", "1"], 1, 0, "P"),
    Case("pbm-os2-1bit-two-colours", blue_green, ["-os2", "-bpp", "1"], 1, 0,
         "P", header=12),
    Case("pbm-1bit-black-white", two_tone, ["-bpp", "1"], 1, 0),
    Case("pbm-4bit", lambda: flat_colours(9, False), ["-bpp", "4"], 4, 0),
    Case("pbm-8bit", lambda: flat_colours(60, False), ["-bpp", "8"], 8, 0),
    Case("pbm-24bit", noisy, [], 24, 0),
    Case("pbm-os2-24bit", gradient, ["-os2"], 24, 0, header=12),
]


def run_length_file(bits, width, height, codes):
    """A run-length bitmap written by hand: a palette of 16 colours, the
    codes as given and eight bytes after them (ImageMagick 6 refuses codes
    that end within a few bytes of the file's end, as a cut file)."""
    palette = b"".join(bytes((i * 16 + 2, i * 16 + 1, i * 16, 0))
                       for i in range(16))
    data = bytes(codes) + bytes(8)
    offset = 14 + 40 + len(palette)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits,
                       1 if bits == 8 else 2, len(data), 2835, 2835, 16, 0)
    return (b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) +
            info + palette + data)


# Delta codes (00 02 dx dy) move the drawing position: right, up, past the
# last row, beside runs, absolute runs and ends of line, in RLE8 and RLE4.
DELTAS = [
    ("rle8-delta-right", 8, 6, 2, [2, 1, 0, 2, 2, 0, 2, 3, 0, 0, 6, 2, 0, 1]),
    ("rle8-delta-up", 8, 6, 2, [2, 1, 0, 2, 1, 1, 2, 3, 0, 0, 6, 2, 0, 1]),
    ("rle8-delta-past-the-top", 8, 3, 3, [3, 4, 0, 2, 0, 5, 9, 9, 0, 1]),
    ("rle8-deltas-between-absolute-runs", 8, 9, 4,
     [0, 3, 5, 6, 7, 0, 0, 2, 2, 1, 0, 4, 8, 9, 10, 11, 0, 0, 0, 2, 3, 1,
      3, 12, 0, 1]),
    ("rle4-delta-right", 4, 8, 2,
     [2, 0x55, 0, 2, 3, 0, 2, 0x66, 0, 0, 8, 0x77, 0, 1]),
    ("rle4-delta-up-absolute", 4, 4, 3, [0, 2, 1, 2, 0, 3, 0x12, 0x30, 0, 1]),
    ("rle4-deltas-odd-runs", 4, 7, 3,
     [3, 0x9A, 0, 2, 1, 0, 0, 3, 0xBC, 0xD0, 0, 0, 0, 2, 4, 1, 1, 0xEF,
      0, 1]),
]


def check_deltas(runner):
    """qzbmp's pixels of each delta file are ImageMagick's, exactly."""
    for name, bits, width, height, codes in DELTAS:
        bmp = os.path.join(runner.work, name + ".bmp")
        with open(bmp, "wb") as out:
            out.write(run_length_file(bits, width, height, codes))
        png = os.path.join(runner.work, name + ".png")
        done = subprocess.run([runner.qzbmp, "convert", bmp, png],
                              capture_output=True, text=True)
        if done.returncode != 0 or done.stderr:
            runner.fail(name, "convert: " + done.stderr.strip())
            continue
        with Image.open(png) as im:
            got = [p[:3] for p in im.convert("RGBA").getdata()]
        magick = subprocess.run([runner.convert, bmp, "-depth", "8", "RGB:-"],
                                capture_output=True).stdout
        want = [tuple(magick[i:i + 3]) for i in range(0, len(magick), 3)]
        if got != want:
            i = next((i for i in range(min(len(got), len(want)))
                      if got[i] != want[i]), 0)
            runner.fail(name, f"pixels differ from ImageMagick's; first at "
                        f"({i % width}, {i // width}): got "
                        f"{got[i] if i < len(got) else None}, ImageMagick "
                        f"gives {want[i] if i < len(want) else None}")
        else:
            runner.compared += len(got)


class Runner:
    def __init__(self, qzbmp, convert, work):
        self.qzbmp = qzbmp
        self.convert = convert
        self.work = work
        self.failures = []
        self.compared = 0

    def magick_decode(self, bmp):
        done = subprocess.run([self.convert, bmp, "-depth", "8", "RGBA:-"],
                              capture_output=True)
        raw = done.stdout
        if done.returncode != 0 or len(raw) != W * H * 4:
            return None
        return [tuple(raw[i:i + 4]) for i in range(0, len(raw), 4)]

    @staticmethod
    def pillow_decode(bmp):
        try:
            with Image.open(bmp) as im:
                return list(im.convert("RGBA").getdata())
        except (OSError, ValueError):
            return None

    def compare_with_decoders(self, name, bmp, got_pixels):
        """qzbmp against ImageMagick and Pillow on the pixels where those
        two agree within one level a channel."""
        magick = self.magick_decode(bmp)
        pillow = self.pillow_decode(bmp)
        if magick is None or pillow is None:
            who = "ImageMagick" if magick is None else "Pillow"
            print(f"note {name}: {who} does not read it; not compared")
            return True

        def near(a, b):
            return all(abs(x - y) <= 1 for x, y in zip(a, b))

        agreed = [i for i in range(W * H) if near(magick[i], pillow[i])]
        if len(agreed) < W * H:
            i = next(i for i in range(W * H) if i not in set(agreed))
            print(f"note {name}: ImageMagick and Pillow differ on "
                  f"{W * H - len(agreed)} pixels (first at ({i % W}, "
                  f"{i // W}): {magick[i]} and {pillow[i]}); those are not "
                  f"compared")
        wrong = [i for i in agreed if not near(got_pixels[i], magick[i])]
        if wrong:
            i = wrong[0]
            self.fail(name, f"{len(wrong)} pixels differ from what "
                      f"ImageMagick and Pillow decode; first at ({i % W}, "
                      f"{i // W}): got {got_pixels[i]}, they give "
                      f"{magick[i]} and {pillow[i]}")
            return False
        self.compared += len(agreed)
        return True

    def fail(self, name, text):
        self.failures.append(f"{name}: {text}")
        print(f"FAIL {name}: {text}")

    def check(self, name, bmp, want_pixels, bit_count, compression,
              want_mode=None, header=None):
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
        if header is not None and record["headerBytes"] != header:
            return self.fail(name, f"encoder wrote a {record['headerBytes']}-"
                             f"byte header, case wants {header}")
        png = os.path.join(self.work, name + ".png")
        done = subprocess.run([self.qzbmp, "convert", bmp, png],
                              capture_output=True, text=True)
        if done.returncode != 0:
            return self.fail(name, "convert failed: " + done.stderr.strip())
        got = Image.open(png)
        if got.size != (W, H):
            return self.fail(name, f"size {got.size}")
        # The PNG fits the source: 1-bit grey, indexed (also 1-bit with
        # colours), 8-bit RGB, or RGBA when the bit fields carry alpha.
        want_mode = want_mode or grey_png(bit_count)
        if got.mode != want_mode:
            return self.fail(name, f"PNG mode {got.mode}, want {want_mode}")
        got_pixels = list(got.convert("RGBA").getdata())
        if not self.compare_with_decoders(name, bmp, got_pixels):
            return None
        wrong = [i for i, (a, b) in enumerate(zip(got_pixels, want_pixels))
                 if a != b]
        if wrong:
            i = wrong[0]
            return self.fail(
                name, f"{len(wrong)} pixels differ; first at "
                f"({i % W}, {i // W}): got {got_pixels[i]}, want "
                f"{want_pixels[i]}")
        print(f"ok   {name}: {bit_count}-bit compression {compression}")


def main():
    qzbmp, convert, work = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    runner = Runner(qzbmp, convert, work)

    def check_case(case, picture, bmp):
        want = (case.want or opaque_rgba)(picture)
        runner.check(case.name, bmp, want, case.bits, case.compression,
                     case.mode, case.header)

    for case in MAGICK:
        picture = case.source()
        src = os.path.join(work, case.name + "-source.png")
        picture.save(src)
        bmp = os.path.join(work, case.name + ".bmp")
        argv = [convert, src] + [a.format(out=bmp) for a in case.args]
        subprocess.run(argv, check=True)
        check_case(case, picture, bmp)
    for name, source, mode, bits, colours in PILLOW:
        picture = source().convert(mode) if mode != "P" else \
            source().quantize(colors=colours, method=Image.Quantize.MEDIANCUT)
        bmp = os.path.join(work, name + ".bmp")
        picture.save(bmp)
        runner.check(name, bmp, opaque_rgba(picture), bits, 0)
    ppmtobmp = shutil.which("ppmtobmp", path="/usr/bin")
    if ppmtobmp is None:
        print("note: ppmtobmp (netpbm) is not installed; run scripts/deps.sh "
              "test; its cases are not run")
    for case in NETPBM if ppmtobmp else []:
        picture = case.source()
        src = os.path.join(work, case.name + "-source.ppm")
        picture.save(src)
        bmp = os.path.join(work, case.name + ".bmp")
        with open(bmp, "wb") as out:
            subprocess.run([ppmtobmp] + case.args + [src], stdout=out,
                           stderr=subprocess.DEVNULL, check=True)
        check_case(case, picture, bmp)
    check_deltas(runner)
    print(f"{runner.compared} pixels compared with ImageMagick and Pillow")

    if runner.failures:
        print(f"{len(runner.failures)} interop case(s) failed")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
