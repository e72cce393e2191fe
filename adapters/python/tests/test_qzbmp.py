"""The qzbmp package against the qzbmp tool: every sample through info,
read and rows, compared with the PNG `qzbmp convert` writes (read back
with Pillow); broken input against the tool's reason; sources, error
types, alpha, 1-bit colours, row laziness on bitmaps built in memory; the
Pillow plugin against Pillow's own reader.

Environment: QZBMP_MODULE (the module), QZBMP_TOOL (the qzbmp program),
QZBMP_EXAMPLES (the sample directory), PYTHONPATH holding the package.
"""
import errno
import glob
import io
import json
import mmap
import os
import pathlib
import pkgutil
import re
import signal
import struct
import subprocess
import sys
import threading

import numpy
import pytest
from PIL import BmpImagePlugin, Image, ImageFile

import qzbmp
import qzbmp.pillow

sys.path.insert(0, os.path.dirname(__file__))
import bmpfixtures as fx  # noqa: E402

TOOL = os.environ["QZBMP_TOOL"]
EXAMPLES = os.environ["QZBMP_EXAMPLES"]
SAMPLES = sorted(glob.glob(os.path.join(EXAMPLES, "*.bmp")))
SAMPLE_IDS = [os.path.basename(p) for p in SAMPLES]


def tool_info(path):
    out = subprocess.run([TOOL, "info", "--json", path], capture_output=True,
                         text=True)
    return json.loads(out.stdout)[0]


def tool_failure(path, tmp_path):
    """The tool's reason for refusing to convert path."""
    out = subprocess.run([TOOL, "convert", path, str(tmp_path / "x.png")],
                         capture_output=True, text=True)
    assert out.returncode == 1, out.stderr
    prefix = "qzbmp: %s: " % path
    line = out.stderr.strip()
    assert line.startswith(prefix), line
    return line[len(prefix):]


@pytest.fixture(scope="module")
def converted(tmp_path_factory):
    """RGB array of the tool's PNG, by sample path."""
    out = tmp_path_factory.mktemp("png")
    subprocess.run([TOOL, "convert", *SAMPLES, "-o", str(out)], check=True,
                   capture_output=True)
    pictures = {}
    for path in SAMPLES:
        stem = os.path.splitext(os.path.basename(path))[0]
        with Image.open(out / (stem + ".png")) as im:
            rgba = numpy.asarray(im.convert("RGBA"))
        # The samples have no alpha: the package hands out RGB.
        assert (rgba[:, :, 3] == 255).all()
        pictures[path] = rgba[:, :, :3]
    return pictures


def snake(key):
    return re.sub(r"(?<=[a-z0-9])([A-Z])", r"_\1", key).lower()


def test_info_keys_are_the_tools_in_snake_case():
    # The record is the toolkit's: the same facts in the same order.
    path = os.path.join(EXAMPLES, "rgb565.bmp")
    want = tool_info(path)
    got = qzbmp.info(path)
    assert list(got) == [snake(k) for k in want if k != "file"]
    assert all(re.fullmatch(r"[a-z0-9_]+", k) for k in got)
    for key, value in want.items():
        if key != "file":
            assert got[snake(key)] == pytest.approx(value), key


def rgb_rows(width, height, seed=1):
    rng = numpy.random.default_rng(seed)
    return rng.integers(0, 256, (height, width, 3), dtype=numpy.uint8)


INFO_CASES = [
    # (name, file, facts info() must give)
    ("24-bit", fx.bmp(5, 3, 24, fx.pack_rows(rgb_rows(5, 3), 24), ppm=3780),
     dict(width=5, height=3, bit_count=24, compression="UNCOMPRESSED",
          top_down=False, x_pixels_per_metre=3780, x_dpi=96.0,
          pixels_cut=False, missing_rows=None, pixel_kind="rgb")),
    ("top-down 8-bit", fx.bmp(4, 2, 8, fx.pack_rows(
        numpy.zeros((2, 4), numpy.uint8), 8), palette=fx.grey_palette(4),
        top_down=True),
     dict(bit_count=8, palette_entries=4, row_order="top-down",
          top_down=True, pixel_kind="indexed")),
    ("1-bit", fx.bmp(9, 2, 1, fx.pack_rows(numpy.zeros((2, 9), int), 1),
                     palette=[(255, 0, 0), (0, 0, 255)]),
     dict(bit_count=1, palette_entries=2, pixel_kind="grey1")),
    ("run-length", fx.bmp(4, 2, 8, fx.rle8([[1, 1, 2, 2], [3, 3, 3, 3]]),
                          compression=1, palette=fx.grey_palette(4),
                          rows_top_first=False),
     dict(compression="BI_RLE8", compression_code=1, pixels_cut=None)),
    ("alpha bit fields", fx.bmp(2, 2, 32, bytes(16), compression=3,
                                masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000),
                                header=fx.V4_BYTES),
     dict(header_kind="V4", masks="FF0000/FF00/FF", pixel_kind="rgba")),
    ("cut", fx.bmp(5, 3, 24, fx.pack_rows(rgb_rows(5, 3), 24))[:-20],
     dict(pixels_cut=True)),
]


@pytest.mark.parametrize("data,want", [c[1:] for c in INFO_CASES],
                         ids=[c[0] for c in INFO_CASES])
def test_info_gives_the_header_facts(data, want):
    got = qzbmp.info(data)
    for key, value in want.items():
        assert got[key] == value, key
    if want.get("pixels_cut"):
        assert got["missing_rows"].startswith("file too short")


# The facts the tool's text line names beside the header's numbers.
LINE_KEYS = ("alpha_mask", "read_by", "read_by_reason", "colour_profile",
             "colour_profile_bytes", "linked_profile", "bilevel_colours")
PLAIN_MASKS = (0xFF0000, 0xFF00, 0xFF)
LINE_FACT_CASES = [
    # (name, file, values of LINE_KEYS)
    ("24-bit", fx.bmp(2, 2, 24, bytes(16)),
     (None, "module", None, None, None, None, None)),
    ("5-6-5 bit fields", fx.bmp(2, 2, 16, bytes(8), compression=3,
                                masks=(0xF800, 0x7E0, 0x1F)),
     (None, "module", None, None, None, None, None)),
    ("V4 alpha mask", fx.bmp(2, 2, 32, bytes(16), compression=3,
                             masks=PLAIN_MASKS + (0xFF000000,),
                             header=fx.V4_BYTES),
     ("FF000000", "toolkit", "alpha", None, None, None, None)),
    ("compression 6", fx.bmp(2, 2, 32, bytes(16), compression=6,
                             masks=PLAIN_MASKS + (0xFF000000,)),
     ("FF000000", "toolkit", "alpha bit fields", None, None, None, None)),
    ("10-bit fields", fx.bmp(2, 2, 32, bytes(16), compression=3,
                             masks=(0x3FF00000, 0xFFC00, 0x3FF)),
     (None, "toolkit", "masks the reader does not take", None, None, None,
      None)),
    ("embedded profile", fx.bmp(2, 2, 24, bytes(16), header=fx.V5_BYTES,
                                profile=b"p" * 29),
     (None, "module", None, "embedded", 29, None, None)),
    ("linked profile", fx.bmp(2, 2, 24, bytes(16), header=fx.V5_BYTES,
                              profile=b"Wide Gamut.icc\0",
                              colour_space=fx.PROFILE_LINKED),
     (None, "module", None, "linked", None, "Wide Gamut.icc", None)),
    ("V5 sRGB", fx.bmp(2, 2, 24, bytes(16), header=fx.V5_BYTES),
     (None, "module", None, None, None, None, None)),
    ("1-bit blue and green", fx.bmp(9, 2, 1, bytes(8),
                                    palette=[(0, 0, 255), (0, 255, 0)]),
     (None, "module", None, None, None, None, "0000FF/00FF00")),
    ("1-bit white and black", fx.bmp(9, 2, 1, bytes(8),
                                     palette=[(255,) * 3, (0,) * 3]),
     (None, "module", None, None, None, None, "FFFFFF/000000")),
]


@pytest.mark.parametrize("data,want", [c[1:] for c in LINE_FACT_CASES],
                         ids=[c[0] for c in LINE_FACT_CASES])
def test_info_names_the_tool_lines_other_facts(data, want, tmp_path):
    got = qzbmp.info(data)
    assert tuple(got[k] for k in LINE_KEYS) == want
    path = tmp_path / "in.bmp"
    path.write_bytes(data)
    tool = tool_info(str(path))
    assert tuple(tool[k] for k in ("alphaMask", "readBy", "readByReason",
                                   "colourProfile", "colourProfileBytes",
                                   "linkedProfile", "bilevelColours")) == want


def bottom_first_files():
    """Files whose rows the module's reader delivers bottom row first, with
    the indices or RGB they hold, top row first."""
    runs = [[(y + x // 5) % 256 for x in range(23)] for y in range(17)]
    rle = fx.bmp(23, 17, 8, fx.rle8(runs), compression=1,
                 palette=fx.grey_palette(256), rows_top_first=False)
    words565 = (numpy.arange(23 * 17, dtype=numpy.uint32).reshape(17, 23) *
                0x9E5 & 0xFFFF)
    bits565 = fx.bmp(23, 17, 16, fx.pack_rows(words565, 16), compression=3,
                     masks=(0xF800, 0x7E0, 0x1F))

    def full_range(field, top):
        return (field * 255 + top // 2) // top

    # Channels scaled to full range, rounded.
    rgb565 = numpy.dstack([full_range(words565 >> 11 & 31, 31),
                           full_range(words565 >> 5 & 63, 63),
                           full_range(words565 & 31, 31)]).astype(numpy.uint8)
    rgb32 = rgb_rows(23, 17, seed=4)
    words32 = (rgb32[:, :, 0].astype(numpy.uint32) << 16 |
               rgb32[:, :, 1].astype(numpy.uint32) << 8 | rgb32[:, :, 2])
    bits32 = fx.bmp(23, 17, 32, fx.pack_rows(words32, 32), compression=3,
                    masks=PLAIN_MASKS)
    return [("RLE8", rle, numpy.array(runs, numpy.uint8)),
            ("5-6-5 bit fields", bits565, rgb565),
            ("32-bit bit fields", bits32, rgb32)]


@pytest.mark.parametrize("name", [c[0] for c in bottom_first_files()])
def test_bottom_first_rows_land_in_their_place(name):
    data, want = {c[0]: c[1:] for c in bottom_first_files()}[name]
    assert qzbmp.info(data)["read_by"] == "module"
    got = qzbmp.read(data)
    assert numpy.array_equal(got, want)
    palette = qzbmp.read_palette(data)
    rgb = want if palette is None else palette[want]
    assert numpy.array_equal(qzbmp.read(data, as_rgb=True), rgb)
    assert numpy.array_equal(numpy.stack([r for _, r in qzbmp.rows(data)]),
                             want)


@pytest.mark.parametrize("name", [c[0] for c in bottom_first_files()])
@pytest.mark.parametrize("strip", [1, 5, 64])
def test_strips_in_any_order_say_where_they_go(name, strip):
    data, want = {c[0]: c[1:] for c in bottom_first_files()}[name]
    got = numpy.zeros_like(want)
    seen = []
    for y, step, block in qzbmp._ready().rows(data, qzbmp._INDICES, strip,
                                              True):
        assert step in (1, -1) and 1 <= len(block) <= strip
        for i, row in enumerate(block):
            seen.append(y + step * i)
            got[y + step * i] = row
    assert sorted(seen) == list(range(want.shape[0]))
    assert numpy.array_equal(got, want)
    if name == "5-6-5 bit fields":
        # The reader's order, bottom row first: no picture kept to reorder.
        assert seen == list(range(want.shape[0]))[::-1]


# The peak resident size of the process: VmHWM starts afresh at exec, where
# getrusage's maximum carries over the parent's.
PEAK_SCRIPT = """
import re, sys
import qzbmp

def peak_bytes():
    with open("/proc/self/status") as f:
        return int(re.search(r"VmHWM:\\s+(\\d+) kB", f.read()).group(1)) * 1024

qzbmp.info(sys.argv[1])
before = peak_bytes()
pixels = qzbmp.read(sys.argv[1])
print((peak_bytes() - before) / pixels.nbytes)
"""


def test_bottom_first_files_decode_without_a_second_copy(tmp_path):
    # 2048 x 2048: the array is 4 MiB of indices or 12 MiB of RGB; a kept
    # copy of the picture beside it would add as much again.
    side = 2048
    runs = fx.rle8([[(y + x // 64) % 256 for x in range(side)]
                    for y in range(side)])
    words = numpy.arange(side * side, dtype=numpy.uint32).reshape(side, side)
    files = {
        "rle8": fx.bmp(side, side, 8, runs, compression=1,
                       palette=fx.grey_palette(256), rows_top_first=False),
        "bits565": fx.bmp(side, side, 16, fx.pack_rows(words & 0xFFFF, 16),
                          compression=3, masks=(0xF800, 0x7E0, 0x1F)),
        "bits32": fx.bmp(side, side, 32, fx.pack_rows(words, 32),
                         compression=3, masks=PLAIN_MASKS),
    }
    for name, data in files.items():
        path = tmp_path / (name + ".bmp")
        path.write_bytes(data)
        out = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, str(path)],
                             capture_output=True, text=True, check=True)
        assert float(out.stdout) < 1.5, name


PILLOW_PEAK_SCRIPT = """
import re, sys
from PIL import Image
import qzbmp.pillow

def peak_bytes():
    with open("/proc/self/status") as f:
        return int(re.search(r"VmHWM:\\s+(\\d+) kB", f.read()).group(1)) * 1024

if sys.argv[2] == "plugin":
    qzbmp.pillow.register()
Image.open(sys.argv[1]).size
before = peak_bytes()
with Image.open(sys.argv[1]) as im:
    im.load()
    print((peak_bytes() - before) / (im.size[0] * im.size[1] * 4))
"""


def test_the_plugin_loads_bottom_first_files_in_pillows_memory(tmp_path):
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        # The sanitizer keeps freed strips in quarantine: resident memory
        # then says nothing of what the plugin holds.
        pytest.skip("resident memory is measured in the plain build")
    # 2048 x 2048 5-6-5: Pillow's image is 16 MiB; a kept picture beside it
    # would add 12 MiB more.
    side = 2048
    words = numpy.arange(side * side, dtype=numpy.uint32).reshape(side, side)
    path = tmp_path / "bits565.bmp"
    path.write_bytes(fx.bmp(side, side, 16, fx.pack_rows(words & 0xFFFF, 16),
                            compression=3, masks=(0xF800, 0x7E0, 0x1F)))
    peaks = {}
    for how in ("alone", "plugin"):
        out = subprocess.run([sys.executable, "-c", PILLOW_PEAK_SCRIPT,
                              str(path), how], capture_output=True,
                             text=True, check=True)
        peaks[how] = float(out.stdout)
    assert peaks["plugin"] < peaks["alone"] + 0.25, peaks
    # Alpha bit fields in a 56-byte header, which Pillow refuses: the
    # plugin's strips fill the image, with no decoded copy beside it, and
    # the alpha check (the first pixel is clear: all are counted) copies
    # nothing either.
    rgba = tmp_path / "rgba56.bmp"
    rgba.write_bytes(fx.bmp(side, side, 32, fx.pack_rows(words * 0x9E3779B1,
                                                         32),
                            compression=3, header=56,
                            masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000)))
    out = subprocess.run([sys.executable, "-c", PILLOW_PEAK_SCRIPT,
                          str(rgba), "plugin"], capture_output=True,
                         text=True, check=True)
    assert float(out.stdout) < 1.25, out.stdout


@pytest.mark.parametrize("path", SAMPLES, ids=SAMPLE_IDS)
def test_read_matches_the_tools_png(path, converted):
    want = converted[path]
    rgb = qzbmp.read(path, as_rgb=True)
    assert rgb.dtype == numpy.uint8 and rgb.shape == want.shape
    assert rgb.flags["C_CONTIGUOUS"] and rgb.flags["WRITEABLE"]
    assert numpy.array_equal(rgb, want)

    plain = qzbmp.read(path)
    palette = qzbmp.read_palette(path)
    if qzbmp.info(path)["bit_count"] > 8:
        assert palette is None
        assert numpy.array_equal(plain, want)
    else:
        # Indices and their colour map give the same picture.
        assert plain.shape == want.shape[:2] and plain.dtype == numpy.uint8
        assert palette.ndim == 2 and palette.shape[1] == 3
        assert int(plain.max()) < len(palette)
        assert numpy.array_equal(palette[plain], want)
    whole = qzbmp.read_all(path)
    assert numpy.array_equal(whole.pixels, plain)
    assert whole.info == qzbmp.info(path)


@pytest.mark.parametrize("path", SAMPLES, ids=SAMPLE_IDS)
def test_rows_come_top_row_first(path, converted):
    want = converted[path]
    seen = list(qzbmp.rows(path, as_rgb=True))
    assert [y for y, _ in seen] == list(range(want.shape[0]))
    assert numpy.array_equal(numpy.stack([r for _, r in seen]), want)
    plain = qzbmp.read(path)
    assert numpy.array_equal(numpy.stack([r for _, r in qzbmp.rows(path)]),
                             plain)


def test_every_source_form_reads_alike(tmp_path):
    path = os.path.join(EXAMPLES, "pal-4bit.bmp")
    data = pathlib.Path(path).read_bytes()
    want = qzbmp.read(path)
    shifted = tmp_path / "shifted"
    shifted.write_bytes(b"junk" + data)
    with open(shifted, "rb") as f:
        f.read(4)
        # A file object gives what its read() returns from where it is.
        assert numpy.array_equal(qzbmp.read(f), want)
    opened = [open(path, "rb"), io.BytesIO(data), io.BufferedReader(
        io.BytesIO(data))]
    for source in (pathlib.Path(path), data, bytearray(data),
                   memoryview(data), numpy.frombuffer(data, numpy.uint8),
                   *opened):
        assert numpy.array_equal(qzbmp.read(source), want), type(source)
    for f in opened:
        f.close()
    with open(path, "rb") as f:
        assert qzbmp.info(f) == qzbmp.info(path)
    with open(path, "rb") as f:
        assert numpy.array_equal(numpy.stack([r for _, r in qzbmp.rows(f)]),
                                 want)


def read_rows(source):
    return numpy.stack([r for _, r in qzbmp.rows(source)])


@pytest.mark.parametrize("name", ["pal-4bit.bmp", "rgb24.bmp", "rle8.bmp"])
@pytest.mark.parametrize("call", [qzbmp.read, read_rows, qzbmp.info],
                         ids=["read", "rows", "info"])
def test_a_fifo_path_reads_as_the_file_does(call, name, tmp_path):
    path = os.path.join(EXAMPLES, name)
    data = pathlib.Path(path).read_bytes()
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # The writer is a thread of this process: the read must let it run.
    writer = threading.Thread(target=fifo.write_bytes, args=(data,))
    writer.start()
    try:
        got = call(str(fifo))
    finally:
        writer.join()
    want = call(path)
    if isinstance(want, dict):
        assert got == want
    else:
        assert numpy.array_equal(got, want)


def test_shared_memory_rewritten_while_it_decodes_gives_one_of_its_versions():
    # 256 × 400 pixels whose bit count another process flips between 24
    # and 1 (the pixel bytes fit 24-bit rows), in memory both map.
    width, height = 256, 400
    pixels = bytes(i * 7 & 255 for i in range(fx.row_bytes(width, 24) *
                                              height))
    data = bytearray(fx.bmp(width, height, 24, pixels))
    versions = []
    for bits in (1, 24):
        data[28] = bits
        versions.append(qzbmp.read(bytes(data)))
    shared = mmap.mmap(-1, len(data))
    shared[:] = data
    pid = os.fork()
    if pid == 0:
        try:
            while True:
                shared[28] = 25 - shared[28]
        finally:
            os._exit(0)
    try:
        for _ in range(400):
            got = qzbmp.read(shared)
            assert any(got.shape == want.shape and numpy.array_equal(got, want)
                       for want in versions)
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)


def cut(name, length):
    data = pathlib.Path(EXAMPLES, name).read_bytes()
    return data[:length if length >= 0 else len(data) + length]


BROKEN = [
    ("empty", b""),
    ("not a bitmap", b"GIF89a" + bytes(100)),
    ("inside the file header", cut("rgb24.bmp", 10)),
    ("inside the info header", cut("rgb24.bmp", 30)),
    ("inside the colour table", cut("pal-8bit.bmp", 300)),
    ("inside the pixels", cut("rgb24.bmp", 3000)),
    ("one byte short", cut("rgb24.bmp", -1)),
    ("inside the runs", cut("rle8.bmp", 200)),
]


@pytest.mark.parametrize("data", [d for _, d in BROKEN],
                         ids=[n for n, _ in BROKEN])
def test_broken_bitmaps_raise_the_tools_reason(data, tmp_path):
    path = tmp_path / "broken.bmp"
    path.write_bytes(data)
    reason = tool_failure(str(path), tmp_path)
    for source in (str(path), data, io.BytesIO(data)):
        with pytest.raises(qzbmp.Error) as caught:
            qzbmp.read(source)
        assert isinstance(caught.value, ValueError)
        assert str(caught.value) == reason
        if not isinstance(source, io.BytesIO):
            with pytest.raises(qzbmp.Error) as caught:
                list(qzbmp.rows(source))
            assert str(caught.value) == reason


def os_error_cases(tmp_path):
    (tmp_path / "folder").mkdir()
    return [
        ("absent.bmp", FileNotFoundError, errno.ENOENT),
        ("folder", IsADirectoryError, errno.EISDIR),
        ("absent/inside.bmp", FileNotFoundError, errno.ENOENT),
    ]


@pytest.mark.parametrize("call", ["info", "read", "rows"])
def test_os_errors_are_the_matching_subclass(call, tmp_path):
    for name, kind, code in os_error_cases(tmp_path):
        path = tmp_path / name
        for given in (str(path), path):
            with pytest.raises(kind) as caught:
                result = getattr(qzbmp, call)(given)
                if call == "rows":
                    next(result)
            error = caught.value
            assert not isinstance(error, qzbmp.Error)
            assert error.errno == code, name
            assert error.strerror == os.strerror(code)
            assert error.filename == str(path)


def test_sources_of_no_kind_are_type_errors(tmp_path):
    text = tmp_path / "text.bmp"
    text.write_bytes(cut("rgb24.bmp", 0))
    with open(text, "r") as f:
        with pytest.raises(TypeError, match="binary"):
            qzbmp.read(f)
    for wrong in (3, None, ["x.bmp"]):
        with pytest.raises(TypeError, match="path"):
            qzbmp.read(wrong)


def rgba_file(alpha):
    """A 3 x 2 32-bit V4 bitmap with an alpha mask, and its RGBA pixels."""
    rgba = numpy.dstack([rgb_rows(3, 2, seed=7),
                         numpy.zeros((2, 3), numpy.uint8)])
    if alpha == "ramp":
        rgba[:, :, 3] = numpy.arange(6, dtype=numpy.uint8).reshape(2, 3) * 40
    words = (rgba[:, :, 3].astype(numpy.uint32) << 24 |
             rgba[:, :, 0].astype(numpy.uint32) << 16 |
             rgba[:, :, 1].astype(numpy.uint32) << 8 | rgba[:, :, 2])
    data = fx.bmp(3, 2, 32, fx.pack_rows(words, 32), compression=3,
                  masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000),
                  header=fx.V4_BYTES)
    return data, rgba


def test_alpha_comes_as_a_fourth_channel():
    data, rgba = rgba_file("ramp")
    got = qzbmp.read(data)
    assert got.shape == (2, 3, 4)
    assert numpy.array_equal(got, rgba)
    assert qzbmp.read_palette(data) is None
    assert numpy.array_equal(qzbmp.read(data, as_rgb=True), rgba[:, :, :3])
    assert numpy.array_equal(numpy.stack([r for _, r in qzbmp.rows(data)]),
                             rgba)
    assert qzbmp.read_all(data).kind == "rgba"
    # Writers that set the mask and store zeros mean an opaque picture.
    zeros, opaque = rgba_file(0)
    assert numpy.array_equal(qzbmp.read(zeros), opaque[:, :, :3])


ONE_BIT = [
    # (colours of the table, Pillow's mode, with the plugin too)
    ([(0, 0, 0), (255, 255, 255)], "1"),
    ([(255, 255, 255), (0, 0, 0)], "P"),
    ([(200, 0, 0), (0, 0, 90)], "P"),
]


def one_bit_file(colours):
    bits = numpy.array([[0, 1, 1, 0, 1, 0, 0, 1, 1], [1, 1, 0, 0, 0, 1, 1, 0,
                                                      0]])
    return fx.bmp(9, 2, 1, fx.pack_rows(bits, 1), palette=colours), bits


@pytest.mark.parametrize("colours", [c for c, _ in ONE_BIT],
                         ids=["black-white", "white-black", "coloured"])
def test_one_bit_colours_come_from_read_palette(colours):
    data, bits = one_bit_file(colours)
    want = numpy.array(colours, numpy.uint8)[bits]
    indices = qzbmp.read(data)
    assert set(numpy.unique(indices)) <= {0, 1}
    assert numpy.array_equal(qzbmp.read_palette(data)[indices], want)
    assert numpy.array_equal(qzbmp.read(data, as_rgb=True), want)


def io_read_bytes():
    with open("/proc/self/io") as f:
        return int(re.search(r"rchar: (\d+)", f.read()).group(1))


def test_rows_of_uncompressed_files_come_before_the_rest_is_read(tmp_path):
    # 2048 x 4096 24-bit, 24 MiB of pixels; a sparse file reads as zeros.
    width, height = 2048, 4096
    big = tmp_path / "big.bmp"
    head = fx.bmp(width, height, 24, b"")
    with open(big, "wb") as f:
        f.write(head)
        f.truncate(len(head) + fx.row_bytes(width, 24) * height)
    before = io_read_bytes()
    it = qzbmp.rows(big)
    y, row = next(it)
    taken = io_read_bytes() - before
    assert y == 0 and row.shape == (width, 3)
    assert taken < 4 * 2**20, "%d bytes read for the first row" % taken
    # Dropping the iterator stops its thread.
    del it
    # A run-length file is decoded whole first, and still reads alike.
    runs = [[i % 7] * 12 for i in range(40)]
    data = fx.bmp(12, 40, 8, fx.rle8(runs), compression=1,
                  palette=fx.grey_palette(8), rows_top_first=False)
    got = [r for _, r in qzbmp.rows(data)]
    assert numpy.array_equal(numpy.stack(got), numpy.array(runs))


def test_threads_reading_at_once_get_their_own_pictures():
    # Large enough (>= 256 KiB) that each decode runs without the GIL.
    from concurrent.futures import ThreadPoolExecutor
    files = []
    for seed in range(6):
        rgb = rgb_rows(320, 300, seed=seed)
        files.append((fx.bmp(320, 300, 24, fx.pack_rows(rgb, 24)), rgb))
    assert all(len(data) >= 256 * 1024 for data, _ in files)
    with ThreadPoolExecutor(6) as pool:
        for _ in range(3):
            got = list(pool.map(lambda f: qzbmp.read(f[0]), files))
            for (_, want), pixels in zip(files, got):
                assert numpy.array_equal(pixels, want)


def test_read_all_carries_the_embedded_profile():
    picture = qzbmp.read_all(v5_with_profile())
    assert picture.icc_profile == b"an ICC profile, as stored"
    assert picture.kind == "rgb" and picture.palette is None
    assert qzbmp.read_all(os.path.join(EXAMPLES, "rgb24.bmp")).icc_profile \
        is None


def test_the_package_namespace_lists_no_module_file():
    names = [m.name for m in pkgutil.iter_modules(qzbmp.__path__)]
    assert "libqzbmprd80" not in names and "pillow" in names
    assert not hasattr(qzbmp, "libqzbmprd80")
    package = os.path.dirname(qzbmp.__file__)
    assert os.path.isfile(os.path.join(package, "py.typed"))
    assert os.path.isfile(os.path.join(package, "_qzbmp.pyi"))
    for name in qzbmp.__all__:
        if name != "Source":
            assert getattr(qzbmp, name).__doc__, name


# --- Pillow -------------------------------------------------------------


@pytest.fixture
def pillow():
    before = list(Image.ID)
    qzbmp.pillow.register()
    yield
    qzbmp.pillow.unregister()
    assert Image.ID == before


def outcome(data):
    """What Image.open and load make of data: (class, mode, size, RGBA
    pixels) or the exception's type."""
    try:
        with Image.open(io.BytesIO(data)) as im:
            kind = type(im)
            mode = im.mode
            im.load()
            return kind, mode, im.size, numpy.asarray(im.convert("RGBA"))
    except Exception as error:  # noqa: BLE001: any failure is the outcome
        return type(error)


def same(a, b):
    if isinstance(a, type) or isinstance(b, type):
        return a == b
    return a[1:3] == b[1:3] and numpy.array_equal(a[3], b[3])


def v5_with_profile():
    rgb = rgb_rows(4, 3, seed=3)
    return fx.bmp(4, 3, 16, fx.pack_rows(
        (rgb[:, :, 0].astype(numpy.uint16) >> 3) << 10, 16),
        header=fx.V5_BYTES, profile=b"an ICC profile, as stored")


def pillow_alone_mode(path):
    """The mode Pillow's own reader opens path with, or None."""
    try:
        with BmpImagePlugin.BmpImageFile(path) as im:
            return im.mode
    except (OSError, SyntaxError):
        return None


@pytest.mark.parametrize("path", SAMPLES, ids=SAMPLE_IDS)
def test_pillow_reads_every_sample_as_the_tool_does(path, converted, pillow):
    kept = qzbmp.read_all(path).info
    with Image.open(path) as im:
        assert im.format == "BMP"
        assert im.size == (converted[path].shape[1], converted[path].shape[0])
        ours = im.reader == "qzbmp"
        # Uncompressed files and 32-bit bit fields Pillow reads itself stay
        # with its reader.
        plain = (kept["compression_code"] == 0 and
                 kept["bit_count"] in (1, 4, 8, 24, 32)) or (
                     kept["compression_code"] == 3 and
                     kept["bit_count"] == 32 and
                     pillow_alone_mode(path) is not None)
        assert ours != plain
        # Pillow's mode wherever Pillow opens the file.
        assert im.mode == (pillow_alone_mode(path) or {
            "grey1": "1", "indexed": "P", "rgb": "RGB"}[kept["pixel_kind"]])
        if kept["bit_count"] == 16:
            # The module scales 5- and 6-bit channels to full range with
            # rounding, Pillow's reader truncates.
            assert numpy.array_equal(numpy.asarray(im.convert("RGB")),
                                     qzbmp.read(path, as_rgb=True))
        else:
            assert numpy.array_equal(numpy.asarray(im.convert("RGB")),
                                     converted[path])


def test_pillow_open_reads_headers_only(pillow):
    rgb = rgb_rows(300, 200, seed=5)
    words = ((rgb[:, :, 0].astype(numpy.uint16) >> 3) << 10 |
             (rgb[:, :, 1].astype(numpy.uint16) >> 3) << 5 |
             rgb[:, :, 2] >> 3)
    data = fx.bmp(300, 200, 16, fx.pack_rows(words, 16))
    assert len(data) > 100000

    class Counting(io.BytesIO):
        taken = 0

        def read(self, *args):
            out = super().read(*args)
            Counting.taken += len(out)
            return out

    im = Image.open(Counting(data))
    assert im.reader == "qzbmp"
    assert (im.size, im.mode) == ((300, 200), "RGB")
    assert Counting.taken <= 65536 + 16
    im.load()
    assert numpy.array_equal(numpy.asarray(im), qzbmp.read(data))


def test_pillow_modes_follow_the_picture(pillow):
    for colours, mode in ONE_BIT:
        data, bits = one_bit_file(colours)
        with Image.open(io.BytesIO(data)) as im:
            assert im.mode == mode, colours
            assert numpy.array_equal(numpy.asarray(im.convert("RGB")),
                                     qzbmp.read(data, as_rgb=True))
            with BmpImagePlugin.BmpImageFile(io.BytesIO(data)) as alone:
                # Same dtype, shape and values: indices stay as stored.
                mine, theirs = numpy.asarray(im), numpy.asarray(alone)
                assert (mine.dtype, mine.shape) == (theirs.dtype,
                                                    theirs.shape)
                assert numpy.array_equal(mine, theirs)
    data, rgba = rgba_file("ramp")
    with Image.open(io.BytesIO(data)) as im:
        assert im.reader == "pillow"
        assert im.mode == "RGBA"
        assert numpy.array_equal(numpy.asarray(im), rgba)
    zeros, opaque = rgba_file(0)
    with Image.open(io.BytesIO(zeros)) as im:
        im.load()
        assert numpy.array_equal(numpy.asarray(im.convert("RGB")),
                                 opaque[:, :, :3])
        assert (numpy.asarray(im)[:, :, 3] == 255).all()
    with Image.open(io.BytesIO(v5_with_profile())) as im:
        im.load()
        assert im.info["icc_profile"] == b"an ICC profile, as stored"
        assert im.info["dpi"] == pytest.approx((72.0, 72.0), abs=0.01)


def rle_cut(length):
    runs = [[(x // 3 + y) % 5 for x in range(20)] for y in range(16)]
    data = fx.bmp(20, 16, 8, fx.rle8(runs), compression=1,
                  palette=fx.grey_palette(5), rows_top_first=False)
    return data[:length]


FALLBACK = [
    ("uncompressed cut", cut("rgb24.bmp", 3000)),
    ("one byte short", cut("rgb24.bmp", -1)),
    ("4-bit cut", cut("pal-4bit.bmp", 500)),
    ("16-bit cut", cut("rgb565.bmp", 1500)),
    ("run-length cut in the runs", rle_cut(200)),
    ("run-length without its end", rle_cut(-2)),
    ("run-length sample cut", cut("rle8.bmp", 200)),
    ("colour table cut", cut("pal-8bit.bmp", 300)),
    ("24-bit bit fields", fx.bmp(2, 2, 24, bytes(16), compression=3,
                                 masks=(0xFF0000, 0xFF00, 0xFF))),
    ("not a bitmap", b"BM" + bytes(60)),
]


@pytest.mark.parametrize("data", [d for _, d in FALLBACK],
                         ids=[n for n, _ in FALLBACK])
@pytest.mark.parametrize("truncated", [False, True])
def test_pillow_reads_what_it_read_before(data, truncated, monkeypatch):
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", truncated)
    qzbmp.pillow.unregister()
    alone = outcome(data)
    qzbmp.pillow.register()
    try:
        with_plugin = outcome(data)
    finally:
        qzbmp.pillow.unregister()
    if isinstance(alone, type):
        # Pillow failed alone: the plugin may read it, or fail alike.
        assert isinstance(with_plugin, tuple) or with_plugin == alone
    else:
        assert same(with_plugin, alone)


def test_pillow_falls_back_at_load_for_runs_that_stop_early(pillow):
    data = rle_cut(200)
    with pytest.raises(qzbmp.Error):
        qzbmp.read(data)
    qzbmp.pillow.unregister()
    with pytest.raises(Exception) as own:
        Image.open(io.BytesIO(data)).load()
    qzbmp.pillow.register()
    with Image.open(io.BytesIO(data)) as im:
        # The headers were fine: the module's image, then Pillow's reader
        # and its verdict on the pixels.
        assert im.reader == "qzbmp"
        with pytest.raises(type(own.value)) as caught:
            im.load()
        assert str(caught.value) == str(own.value)


def test_register_is_opt_in_and_reversible(tmp_path):
    data = fx.bmp(3, 2, 16, bytes(16))
    assert not qzbmp.pillow.registered()
    before = (list(Image.ID), dict(Image.OPEN), dict(Image.DECODERS))
    with Image.open(io.BytesIO(data)) as im:
        assert type(im) is BmpImagePlugin.BmpImageFile
    qzbmp.pillow.register()
    qzbmp.pillow.register()
    assert qzbmp.pillow.registered()
    assert Image.ID.index("QZBMP") == Image.ID.index("BMP") - 1
    with Image.open(io.BytesIO(data)) as im:
        assert isinstance(im, qzbmp.pillow.QzbmpImageFile)
    qzbmp.pillow.unregister()
    assert not qzbmp.pillow.registered()
    assert (list(Image.ID), dict(Image.OPEN), dict(Image.DECODERS)) == before
    with Image.open(io.BytesIO(data)) as im:
        assert type(im) is BmpImagePlugin.BmpImageFile


def test_pillow_still_saves_bitmaps_with_its_writer(pillow, tmp_path):
    picture = Image.new("RGB", (5, 3), (10, 200, 30))
    out = tmp_path / "pillow.bmp"
    picture.save(out)
    assert numpy.array_equal(qzbmp.read(str(out)), numpy.asarray(picture))
    with Image.open(out) as im:
        assert im.format == "BMP"
        assert numpy.array_equal(numpy.asarray(im), numpy.asarray(picture))


# Errors: the kind of each failure, as Pillow users and worker pools meet it.
ERROR_KINDS = [
    ("not a bitmap", b"GIF89a" + bytes(100), qzbmp.NotABitmapError),
    ("empty", b"", qzbmp.NotABitmapError),
    ("inside the info header", cut("rgb24.bmp", 30), qzbmp.RefusedError),
    ("inside the colour table", cut("pal-8bit.bmp", 300), qzbmp.RefusedError),
    ("inside the pixels", cut("rgb24.bmp", 3000), qzbmp.TruncatedError),
    ("inside the runs", cut("rle8.bmp", 200), qzbmp.TruncatedError),
]


@pytest.mark.parametrize("data,kind", [(d, k) for _, d, k in ERROR_KINDS],
                         ids=[n for n, _, _ in ERROR_KINDS])
def test_errors_are_os_and_value_errors_that_pickle(data, kind, tmp_path):
    import pickle
    path = tmp_path / "broken.bmp"
    path.write_bytes(data)
    for source, name in ((str(path), str(path)), (data, None)):
        with pytest.raises(kind) as caught:
            qzbmp.read(source)
        error = caught.value
        assert isinstance(error, OSError) and isinstance(error, ValueError)
        assert str(error) == error.reason and error.reason
        assert error.filename == name
        assert [k for k in (qzbmp.NotABitmapError, qzbmp.RefusedError,
                            qzbmp.TruncatedError)
                if isinstance(error, k)] == [kind]
        back = pickle.loads(pickle.dumps(error))
        assert type(back) is kind
        assert (str(back), back.reason, back.filename) == (
            str(error), error.reason, error.filename)
    # What Pillow users catch around image code catches ours.
    try:
        qzbmp.read(data)
    except OSError as caught_as_os_error:
        assert isinstance(caught_as_os_error, kind)


def test_the_core_package_never_imports_pillow():
    script = ("import sys, qzbmp; qzbmp.read(sys.argv[1]); "
              "qzbmp.info(sys.argv[1]); list(qzbmp.rows(sys.argv[1])); "
              "assert 'PIL' not in sys.modules, 'PIL imported'")
    subprocess.run([sys.executable, "-c", script,
                    os.path.join(EXAMPLES, "rgb24.bmp")], check=True)


def test_the_pillow_module_without_pillow_says_what_to_install():
    # A None entry makes the import of PIL fail as an absent one does.
    script = ("import sys; sys.modules['PIL'] = None\n"
              "try:\n    import qzbmp.pillow\n"
              "except ImportError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", script], check=True,
                         capture_output=True, text=True).stdout
    assert "needs Pillow" in out and "python3-pil" in out, out


class CountingFile(io.BytesIO):
    """A seekable file object that counts the bytes its read() gives."""

    def __init__(self, data, at=0):
        super().__init__(data)
        self.seek(at)
        self.taken = 0

    def read(self, *args):
        out = super().read(*args)
        self.taken += len(out)
        return out


class PipeLike(io.RawIOBase):
    """A readable object that cannot seek."""

    def __init__(self, data):
        self.data = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, buffer):
        got = self.data.read(len(buffer))
        buffer[:len(got)] = got
        return len(got)


def file_object_cases():
    rgb = rgb_rows(40, 30, seed=11)
    words = ((rgb[:, :, 0].astype(numpy.uint16) >> 3) << 11 |
             (rgb[:, :, 1].astype(numpy.uint16) >> 2) << 5 |
             rgb[:, :, 2] >> 3)
    runs = [[(x // 3 + y) % 5 for x in range(20)] for y in range(16)]
    return [
        # (name, file bytes, whether read() stops where the pixels end)
        ("24-bit", pathlib.Path(EXAMPLES, "rgb24.bmp").read_bytes(), True),
        ("8-bit", pathlib.Path(EXAMPLES, "pal-8bit.bmp").read_bytes(), True),
        ("5-6-5 bit fields", fx.bmp(40, 30, 16, fx.pack_rows(words, 16),
                                    compression=3,
                                    masks=(0xF800, 0x7E0, 0x1F)), True),
        ("run-length", fx.bmp(20, 16, 8, fx.rle8(runs), compression=1,
                              palette=fx.grey_palette(5),
                              rows_top_first=False), False),
        ("V5 with a profile", v5_with_profile(), False),
    ]


@pytest.mark.parametrize("case", file_object_cases(),
                         ids=[c[0] for c in file_object_cases()])
def test_file_objects_are_read_as_far_as_needed(case):
    name, data, stops = case
    want = qzbmp.read_all(data)
    # Bytes before the bitmap and after its end belong to someone else.
    lead, tail = b"lead", b"tail" * 1000
    f = CountingFile(lead + data + tail, len(lead))
    facts = qzbmp.info(f)
    assert f.tell() == len(lead)
    headers = f.taken
    assert headers < 2048
    assert facts["file_bytes"] == len(data) + len(tail)
    # The object is usable after info(): read() gives the picture.
    got = qzbmp.read_all(f)
    assert numpy.array_equal(got.pixels, want.pixels)
    assert got.icc_profile == want.icc_profile
    assert got.info["file_bytes"] == len(data) + len(tail)
    if stops:
        assert f.tell() == len(lead) + facts["pixel_bytes_needed"]
        # The headers again, then the file up to its pixels' end.
        assert f.taken == 2 * headers + facts["pixel_bytes_needed"]
    else:
        assert f.tell() == len(lead + data + tail)
    rows = numpy.array([row for _, row in qzbmp.rows(
        CountingFile(lead + data + tail, len(lead)))])
    assert numpy.array_equal(rows, want.pixels)
    # An object that cannot seek is read to its end, once.
    assert numpy.array_equal(qzbmp.read(PipeLike(data + tail)), want.pixels)


def test_a_file_object_that_raises_gives_its_own_error():
    class Failing(io.BytesIO):
        def read(self, *args):
            raise PermissionError(errno.EACCES, "no reading here")

    with pytest.raises(PermissionError, match="no reading here"):
        qzbmp.info(Failing(b"BM" + bytes(100)))


def parser_cases():
    rgb = rgb_rows(37, 23, seed=13)
    words = ((rgb[:, :, 0].astype(numpy.uint16) >> 3) << 11 |
             (rgb[:, :, 1].astype(numpy.uint16) >> 2) << 5 |
             rgb[:, :, 2] >> 3)
    runs = [[(x // 3 + y) % 5 for x in range(20)] for y in range(16)]
    cases = [(n, one_bit_file(c)[0]) for n, c in zip(
        ("1-bit black-white", "1-bit white-black", "1-bit coloured"),
        (c for c, _ in ONE_BIT))]
    cases += [
        ("4-bit", pathlib.Path(EXAMPLES, "pal-4bit.bmp").read_bytes()),
        ("8-bit", pathlib.Path(EXAMPLES, "pal-8bit.bmp").read_bytes()),
        ("24-bit", pathlib.Path(EXAMPLES, "rgb24.bmp").read_bytes()),
        ("5-6-5 bit fields", fx.bmp(37, 23, 16, fx.pack_rows(words, 16),
                                    compression=3,
                                    masks=(0xF800, 0x7E0, 0x1F))),
        ("5-5-5", fx.bmp(37, 23, 16, fx.pack_rows(words & 0x7FFF, 16))),
        ("32-bit alpha", rgba_file("ramp")[0]),
        ("2-bit", fx.bmp(5, 3, 2, bytes(12), palette=[(1, 2, 3)] * 4)),
        ("run-length", fx.bmp(20, 16, 8, fx.rle8(runs), compression=1,
                              palette=fx.grey_palette(5),
                              rows_top_first=False)),
        ("V5 with a profile", v5_with_profile()),
    ]
    return cases


def parsed(data, chunk):
    """(mode, array, info) of ImageFile.Parser fed data in chunks, or the
    exception's type."""
    parser = ImageFile.Parser()
    try:
        for at in range(0, len(data), chunk):
            parser.feed(data[at:at + chunk])
        with parser.close() as im:
            return im.mode, numpy.asarray(im), dict(im.info)
    except Exception as error:  # noqa: BLE001: any failure is the outcome
        return type(error)


@pytest.mark.parametrize("data", [d for _, d in parser_cases()],
                         ids=[n for n, _ in parser_cases()])
@pytest.mark.parametrize("chunk", [1 << 30, 64])
def test_the_pillow_parser_reads_what_it_read_before(data, chunk):
    qzbmp.pillow.unregister()
    alone = parsed(data, chunk)
    qzbmp.pillow.register()
    try:
        with_plugin = parsed(data, chunk)
        with Image.open(io.BytesIO(data)) as im:
            opened = im.mode, numpy.asarray(im), dict(im.info)
    finally:
        qzbmp.pillow.unregister()
    # Pillow's own Parser fails on run-length files (its decoder reads a
    # file the Parser does not give it); with the plugin every case reads.
    assert isinstance(with_plugin, tuple), with_plugin
    mode, pixels, info = with_plugin
    # The plugin's picture, or (fed in pieces) Pillow's reader's own.
    assert any(isinstance(other, tuple) and mode == other[0] and
               pixels.dtype == other[1].dtype and
               numpy.array_equal(pixels, other[1])
               for other in (opened, alone))
    if isinstance(alone, tuple):
        assert mode == alone[0]
        assert pixels.shape == alone[1].shape
    if "icc_profile" in opened[2] and chunk > len(data):
        assert info["icc_profile"] == opened[2]["icc_profile"]


def test_pillow_gives_the_profile_and_dpi_of_files_it_decodes(pillow):
    # A 24-bit V5 file: Pillow's reader decodes it, the profile comes too.
    rgb = rgb_rows(4, 3, seed=17)
    data = fx.bmp(4, 3, 24, fx.pack_rows(rgb, 24),
                  header=fx.V5_BYTES, profile=b"a 24-bit picture's profile",
                  ppm=3780)
    with Image.open(io.BytesIO(data)) as im:
        assert im.reader == "pillow"
        assert im.info["icc_profile"] == b"a 24-bit picture's profile"
        assert im.info["dpi"] == pytest.approx((96.0, 96.0), abs=0.02)
        assert numpy.array_equal(numpy.asarray(im), rgb)
    with Image.open(io.BytesIO(v5_with_profile())) as im:
        assert im.reader == "qzbmp"
        assert im.info["icc_profile"] == b"an ICC profile, as stored"


def test_pillow_modes_match_pillows_for_files_it_reads(pillow):
    rgb = rgb_rows(6, 4, seed=19)
    alpha = (numpy.arange(24, dtype=numpy.uint16).reshape(4, 6) & 1) << 15
    words = ((rgb[:, :, 0].astype(numpy.uint16) >> 3) << 10 |
             (rgb[:, :, 1].astype(numpy.uint16) >> 3) << 5 |
             rgb[:, :, 2] >> 3) | alpha
    # 16-bit bit fields with an alpha bit: Pillow reads RGB, three channels.
    data = fx.bmp(6, 4, 16, fx.pack_rows(words, 16), compression=3,
                  masks=(0x7C00, 0x3E0, 0x1F, 0x8000), header=fx.V4_BYTES)
    qzbmp.pillow.unregister()
    with Image.open(io.BytesIO(data)) as im:
        alone = im.mode, numpy.asarray(im)
    qzbmp.pillow.register()
    with Image.open(io.BytesIO(data)) as im:
        assert im.reader == "qzbmp"
        mine = im.mode, numpy.asarray(im)
    assert mine[0] == alone[0] == "RGB"
    assert mine[1].shape == alone[1].shape == (4, 6, 3)
    assert numpy.array_equal(mine[1], qzbmp.read(data, as_rgb=True))


def pool_files(tmp_path):
    paths = []
    for i in range(24):
        rgb = rgb_rows(31 + i, 17, seed=100 + i)
        path = tmp_path / ("f%02d.bmp" % i)
        path.write_bytes(fx.bmp(31 + i, 17, 24,
                                fx.pack_rows(rgb, 24)))
        paths.append(str(path))
    return paths


def test_a_process_pool_reads_what_a_serial_loop_does(tmp_path):
    import concurrent.futures
    import multiprocessing
    paths = pool_files(tmp_path)
    broken = tmp_path / "broken.bmp"
    broken.write_bytes(cut("rgb24.bmp", 3000))
    serial = [qzbmp.read(p) for p in paths]
    with concurrent.futures.ProcessPoolExecutor(
            2, mp_context=multiprocessing.get_context("spawn")) as pool:
        pooled = list(pool.map(qzbmp.read, paths, chunksize=4))
        failed = pool.submit(qzbmp.read, str(broken)).exception()
    assert len(pooled) == len(serial)
    for a, b in zip(pooled, serial):
        assert a.dtype == b.dtype and numpy.array_equal(a, b)
    assert type(failed) is qzbmp.TruncatedError
    assert failed.filename == str(broken) and failed.reason


def test_a_dask_cluster_reads_what_a_serial_loop_does(tmp_path):
    distributed = pytest.importorskip("distributed")
    dask = pytest.importorskip("dask")
    import dask.array
    import dask.bag
    paths = pool_files(tmp_path)
    serial = [qzbmp.read(p) for p in paths]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1,
                                  processes=True, dashboard_address=None,
                                  host="127.0.0.1") as cluster, \
            distributed.Client(cluster) as client:
        mapped = client.gather(client.map(qzbmp.read, paths))
        bagged = dask.bag.from_sequence(paths, npartitions=4).map(
            qzbmp.read).compute()
        shapes = dask.compute(*[dask.delayed(qzbmp.info)(p) for p in paths])
        # The README's lazy stack of same-sized files.
        same = [p for p in paths if qzbmp.info(p)["width"] == 31]
        stack = dask.array.stack([
            dask.array.from_delayed(dask.delayed(qzbmp.read)(p, as_rgb=True),
                                    (17, 31, 3), dtype="uint8")
            for p in same * 3])
        stacked = stack.compute()
    assert numpy.array_equal(stacked, numpy.stack(
        [qzbmp.read(p, as_rgb=True) for p in same * 3]))
    for got in (mapped, bagged):
        assert len(got) == len(serial)
        for a, b in zip(got, serial):
            assert numpy.array_equal(a, b)
    assert [(s["height"], s["width"]) for s in shapes] == [
        a.shape[:2] for a in serial]


TYPED_USER = '''
import io
import pickle
from typing import List

import numpy
import qzbmp
import qzbmp.pillow
from PIL import Image


def sizes(paths: List[str]) -> List[int]:
    out = []
    for path in paths:
        try:
            pixels: qzbmp.Pixels = qzbmp.read(path, as_rgb=True)
        except qzbmp.TruncatedError as error:
            print(error.reason, error.filename)
            continue
        except OSError:
            continue
        out.append(int(pixels.shape[0]) * int(pixels.shape[1]))
    return out


facts = qzbmp.info(io.BytesIO(b"BM"))
picture = qzbmp.read_all(b"BM")
palette = picture.palette
if palette is not None:
    print(numpy.asarray(palette)[0], picture.kind, picture.icc_profile)
for y, row in qzbmp.rows("a.bmp"):
    print(y, row.dtype)
qzbmp.pillow.register()
with Image.open("a.bmp") as im:
    print(im.size)
error: qzbmp.Error = pickle.loads(pickle.dumps(qzbmp.RefusedError("no")))
print(sizes(["a.bmp"]), facts["width"], error.reason)
'''


def test_the_package_and_a_user_script_type_check_strictly(tmp_path):
    pytest.importorskip("mypy")
    script = tmp_path / "user.py"
    script.write_text(TYPED_USER)
    package = os.path.dirname(os.path.dirname(qzbmp.__file__))
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    for target in (["-p", "qzbmp"], [str(script)]):
        out = subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--config-file",
             os.path.join(here, "pyproject.toml"), "--cache-dir",
             str(tmp_path / "cache"), *target],
            capture_output=True, text=True, cwd=str(tmp_path),
            env=dict(os.environ, MYPYPATH=package))
        assert out.returncode == 0, out.stdout + out.stderr
        assert "Success" in out.stdout


def embedded_file(kind):
    """A bitmap holding a picture Pillow wrote, and the pixels Pillow reads
    back from that picture."""
    rng = numpy.random.default_rng(5)
    mode = "RGBA" if kind == "png-rgba" else "RGB"
    pixels = rng.integers(0, 256, (6, 9, len(mode)), dtype=numpy.uint8)
    if kind == "jpeg":
        pixels = numpy.clip(numpy.arange(9 * 6 * 3).reshape(6, 9, 3) * 3, 0,
                            255).astype(numpy.uint8)
    out = io.BytesIO()
    Image.fromarray(pixels, mode).save(out, "JPEG" if kind == "jpeg" else
                                       "PNG")
    inner = out.getvalue()
    want = numpy.asarray(Image.open(io.BytesIO(inner)).convert(mode))
    return fx.bmp(9, 6, 0, inner, compression=4 if kind == "jpeg" else 5,
                  header=124, rows_top_first=False), want


@pytest.mark.parametrize("kind", ["png-rgb", "png-rgba", "jpeg"])
def test_pictures_inside_read_as_their_own_pixels(kind):
    data, want = embedded_file(kind)
    assert numpy.array_equal(qzbmp.read(data), want)
    assert numpy.array_equal(numpy.stack([r for _, r in qzbmp.rows(data)]),
                             want)
    assert qzbmp.info(data)["read_by_reason"] == (
        "JPEG inside the bitmap" if kind == "jpeg" else "PNG inside the bitmap")


def test_wide_pixels_read_as_srgb_bytes():
    # 0, 1.0 and 0.5 in 16-bit fixed point (8192 is 1.0), blue first.
    stored = struct.pack("<12h", 0, 0, 0, 8192, 8192, 8192, 8192, 4096,
                         4096, 0, 0, 0)
    data = fx.bmp(3, 1, 64, stored, rows_top_first=False)
    assert qzbmp.read(data).tolist() == [[[0, 0, 0, 255], [255, 255, 255, 128],
                                          [0, 0, 188, 0]]]
