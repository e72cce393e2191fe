"""The qzbmp package against the qzbmp tool: every sample through info,
read and rows, compared with what `qzbmp info --json` says and with the PNG
`qzbmp convert` writes (read back with Pillow); broken input against the
tool's reason; the Pillow hook against the same PNGs.

Environment: QZBMP_MODULE (the module), QZBMP_TOOL (the qzbmp program),
QZBMP_EXAMPLES (the sample directory), PYTHONPATH holding the package.
"""
import glob
import io
import json
import os
import pathlib
import subprocess

import numpy
import pytest
from PIL import Image

import qzbmp
import qzbmp.pillow

TOOL = os.environ["QZBMP_TOOL"]
SAMPLES = sorted(glob.glob(os.path.join(os.environ["QZBMP_EXAMPLES"],
                                        "*.bmp")))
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
        # The bitmaps have no alpha: the package hands out RGB.
        assert (rgba[:, :, 3] == 255).all()
        pictures[path] = rgba[:, :, :3]
    return pictures


@pytest.mark.parametrize("path", SAMPLES, ids=SAMPLE_IDS)
def test_info_matches_the_tool(path):
    want = tool_info(path)
    got = qzbmp.info(path)
    assert "error" not in want
    missing = [k for k in want if k != "file" and k not in got]
    assert not missing, "info() lacks %s" % missing
    for key, value in want.items():
        if key == "file":
            continue
        if isinstance(value, float):
            assert round(got[key], 2) == pytest.approx(value), key
        else:
            assert got[key] == value, key
    with open(path, "rb") as f:
        assert qzbmp.info(f.read()) == got


@pytest.mark.parametrize("path", SAMPLES, ids=SAMPLE_IDS)
def test_read_matches_the_tools_png(path, converted):
    want = converted[path]
    rgb = qzbmp.read(path, as_rgb=True)
    assert rgb.dtype == numpy.uint8 and rgb.shape == want.shape
    assert numpy.array_equal(rgb, want)

    plain = qzbmp.read(path)
    palette = qzbmp.read_palette(path)
    if qzbmp.info(path)["bitCount"] > 8:
        assert palette is None
        assert numpy.array_equal(plain, want)
    else:
        # Indices and their colour map give the same picture.
        assert plain.shape == want.shape[:2] and plain.dtype == numpy.uint8
        assert palette.ndim == 2 and palette.shape[1] == 3
        assert int(plain.max()) < len(palette)
        assert numpy.array_equal(palette[plain], want)


@pytest.mark.parametrize("path", SAMPLES, ids=SAMPLE_IDS)
def test_rows_come_top_row_first(path, converted):
    want = converted[path]
    seen = list(qzbmp.rows(path, as_rgb=True))
    assert [y for y, _ in seen] == list(range(want.shape[0]))
    assert numpy.array_equal(numpy.stack([r for _, r in seen]), want)
    plain = qzbmp.read(path)
    assert numpy.array_equal(numpy.stack([r for _, r in qzbmp.rows(path)]),
                             plain)


def test_every_source_form_reads_alike():
    path = SAMPLES[0]
    data = pathlib.Path(path).read_bytes()
    want = qzbmp.read(path)
    for source in (pathlib.Path(path), data, bytearray(data),
                   memoryview(data), numpy.frombuffer(data, numpy.uint8)):
        assert numpy.array_equal(qzbmp.read(source), want), type(source)


def cut(name, length):
    data = pathlib.Path(os.environ["QZBMP_EXAMPLES"], name).read_bytes()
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
    for source in (str(path), data):
        with pytest.raises(qzbmp.Error) as caught:
            qzbmp.read(source)
        assert isinstance(caught.value, ValueError)
        assert str(caught.value) == reason
        with pytest.raises(qzbmp.Error):
            list(qzbmp.rows(source))


def test_a_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(OSError) as caught:
        qzbmp.read(str(tmp_path / "absent.bmp"))
    assert not isinstance(caught.value, qzbmp.Error)
    assert "absent.bmp" in str(caught.value)


@pytest.fixture(scope="module")
def pillow():
    qzbmp.pillow.register()


@pytest.mark.parametrize("path", SAMPLES, ids=SAMPLE_IDS)
def test_pillow_opens_bitmaps_through_the_module(path, converted, pillow):
    with Image.open(path) as im:
        assert isinstance(im, qzbmp.pillow.QzbmpImageFile)
        assert im.format == "BMP"
        assert im.size == (converted[path].shape[1], converted[path].shape[0])
        assert im.mode == ("RGB" if qzbmp.info(path)["bitCount"] > 8 else "P")
        assert numpy.array_equal(numpy.asarray(im.convert("RGB")),
                                 converted[path])


def test_pillow_reports_the_reason_and_still_saves_bitmaps(pillow, tmp_path):
    data = cut("rgb24.bmp", 3000)
    with pytest.raises(qzbmp.Error) as caught:
        qzbmp.read(data)
    with pytest.raises(OSError) as raised:
        Image.open(io.BytesIO(data)).load()
    assert str(raised.value) == str(caught.value)
    # Writing stays with Pillow's own BMP writer; reading it back goes
    # through the module.
    picture = Image.new("RGB", (5, 3), (10, 200, 30))
    out = tmp_path / "pillow.bmp"
    picture.save(out)
    assert numpy.array_equal(qzbmp.read(str(out)), numpy.asarray(picture))
