#!/usr/bin/env python3
"""Which loader a GTK 3 program gets for a bitmap, under each cache a
system can have: gdk-pixbuf's loaders without its bitmap loader and this
one added; gdk-pixbuf's own loaders alone; both, this one listed last (as
a folder scan lists it) and first. Each cache is read by a child program
that opens every bitmap through Gtk.Image.new_from_file,
GdkPixbuf.Pixbuf.new_from_file and a GdkPixbuf.PixbufLoader given no type.
Run under an X server (xvfb-run).

Usage: gtk_choice_test.py QUERY_LOADERS LOADER MODULE EXAMPLES_DIR
QZBMP_ASAN_PRELOAD, when set, is preloaded into the programs that load a
sanitized loader (gdk-pixbuf-query-loaders and the children), their leak
report off: their own allocations are not ours to judge.
"""
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile


def child(paths):
    import gi

    gi.require_version("Gtk", "3.0")
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf, GLib, Gtk

    def digest(pixbuf):
        if pixbuf is None:
            return None
        width, height = pixbuf.get_width(), pixbuf.get_height()
        channels, stride = pixbuf.get_n_channels(), pixbuf.get_rowstride()
        pixels = pixbuf.get_pixels()
        h = hashlib.sha1(("%d %d %d" % (width, height, channels)).encode())
        for y in range(height):
            h.update(pixels[y * stride:y * stride + width * channels])
        return h.hexdigest()

    out = {}
    for path in paths:
        image = Gtk.Image.new_from_file(path)
        shown = (image.get_pixbuf()
                 if image.get_storage_type() == Gtk.ImageType.PIXBUF else None)
        try:
            whole = GdkPixbuf.Pixbuf.new_from_file(path)
        except GLib.Error:
            whole = None
        loader = GdkPixbuf.PixbufLoader()
        fed, data = None, open(path, "rb").read()
        try:
            for at in range(0, len(data), 7):
                loader.write(data[at:at + 7])
            loader.close()
            fed = loader.get_pixbuf()
        except GLib.Error:
            pass
        fmt = loader.get_format()
        out[path] = {
            "image": digest(shown),
            "file": digest(whole),
            "loader": digest(fed),
            "format": fmt.get_name() if fmt is not None else None,
        }
    print(json.dumps(out))


def two_bit_bitmap(path):
    # 13 x 5, 2 bits a pixel, four colours: a kind gdk-pixbuf's own refuses.
    width, height = 13, 5
    row_bytes = ((width * 2 + 31) // 32) * 4
    palette = b"".join(bytes((b, g, r, 0)) for r, g, b in
                       ((0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255)))
    rows = b""
    for y in range(height):
        bits = 0
        for x in range(width):
            bits = (bits << 2) | ((x + y) % 4)
        bits <<= row_bytes * 8 - width * 2
        rows += bits.to_bytes(row_bytes, "big")
    offset = 14 + 40 + len(palette)
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", offset + len(rows), 0, 0, offset))
        f.write(struct.pack("<IiiHHIIiiII", 40, width, height, 1, 2, 0,
                            len(rows), 2835, 2835, 4, 0))
        f.write(palette + rows)


def main():
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2:])
        return 0
    query, loader, module, examples = sys.argv[1:5]
    hosts = dict(os.environ)
    preload = os.environ.get("QZBMP_ASAN_PRELOAD", "")
    if preload:
        hosts.update(LD_PRELOAD=preload, ASAN_OPTIONS="detect_leaks=0")
    scratch = tempfile.mkdtemp(prefix="qzbmp-gtk-")
    own = subprocess.run([query], check=True, capture_output=True,
                         text=True).stdout
    ours = subprocess.run([query, loader], check=True, capture_output=True,
                          text=True, env=hosts).stdout
    entries = own.split("\n\n")
    no_own = "\n\n".join(e for e in entries
                         if "/libpixbufloader-bmp.so\"" not in e)
    assert no_own != own, "gdk-pixbuf's own bitmap loader is not installed"
    caches = {
        "no-own": no_own + "\n\n" + ours,
        "own": own,
        "ours-last": own + "\n" + ours,
        "ours-first": ours + "\n" + own,
    }
    paths = sorted(os.path.join(examples, n) for n in os.listdir(examples)
                   if n.endswith(".bmp"))
    refused_kind = os.path.join(scratch, "pal2.bmp")
    two_bit_bitmap(refused_kind)
    paths.append(refused_kind)
    results = {}
    for name, text in caches.items():
        cache = os.path.join(scratch, name + ".cache")
        with open(cache, "w") as f:
            f.write(text)
        env = dict(hosts, GDK_PIXBUF_MODULE_FILE=cache, QZBMP_MODULE=module)
        run = subprocess.run([sys.executable, __file__, "--child"] + paths,
                             env=env, check=True, capture_output=True,
                             text=True)
        results[name] = json.loads(run.stdout.splitlines()[-1])

    failures = []

    def expect(ok, what):
        if not ok:
            failures.append(what)

    reads = ("image", "file", "loader")
    for path in paths:
        mine, theirs = results["no-own"][path], results["own"][path]
        name = os.path.basename(path)
        # Without gdk-pixbuf's own, this loader reads every bitmap, the same
        # through every path.
        expect(mine["format"] == "qzbmp", "%s: no-own format %s" %
               (name, mine["format"]))
        for how in reads:
            expect(mine[how] is not None and mine[how] == mine["file"],
                   "%s: no-own %s %s" % (name, how, mine[how]))
        for order in ("ours-last", "ours-first"):
            got = results[order][path]
            for how in reads:
                # gdk-pixbuf's own result where it reads the file; where it
                # refuses it, this loader's listed last, a refusal first.
                want = theirs[how]
                if want is None and order == "ours-last":
                    want = mine[how]
                expect(got[how] == want, "%s: %s %s %s, want %s" %
                       (name, order, how, got[how], want))
    expect(results["own"][refused_kind]["file"] is None,
           "gdk-pixbuf's own reads 2-bit pictures now: pick another kind")
    for failure in failures:
        print(failure)
    print("%d bitmaps, %d caches, %d failures" %
          (len(paths), len(caches), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
