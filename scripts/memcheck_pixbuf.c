/* Loads each bitmap named on the command line through gdk-pixbuf, as a
 * whole file and in pieces of 7 bytes through a GdkPixbufLoader of the
 * loader's own type (gdk-pixbuf's own loader keeps .bmp), and
 * writes every pixel it got to /dev/null: the write makes valgrind check
 * each byte, so pixels the loader left unset are reported even when
 * nothing branches on them. Built and run by scripts/memcheck.sh, with
 * GDK_PIXBUF_MODULE_FILE naming a cache that holds the built loader.
 * Exits 0 whatever the loader thinks of the files. */
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <unistd.h>

static int devNull = -1;

static void show(const char* how, GdkPixbuf* pixbuf, GError* error) {
  if (pixbuf == NULL) {
    printf(" %s: refused (%s)", how, error != NULL ? error->message : "?");
    return;
  }
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int rowBytes =
      gdk_pixbuf_get_width(pixbuf) * gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < height; ++y)
    if (write(devNull, pixels + (size_t)y * stride, (size_t)rowBytes) < 0)
      perror("write");
  printf(" %s: %dx%d", how, gdk_pixbuf_get_width(pixbuf), height);
}

/* Feeds the file to a loader of this one's type, piece bytes at a time. */
static void load(const char* how, const char* path, gsize piece) {
  gchar* bytes = NULL;
  gsize byteCount = 0;
  GError* error = NULL;
  if (!g_file_get_contents(path, &bytes, &byteCount, &error)) {
    show(how, NULL, error);
    g_clear_error(&error);
    return;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("qzbmp", &error);
  if (loader == NULL) {
    show(how, NULL, error);
    g_clear_error(&error);
    g_free(bytes);
    return;
  }
  gboolean fed = TRUE;
  for (gsize at = 0; fed && at < byteCount; at += piece) {
    const gsize n = byteCount - at < piece ? byteCount - at : piece;
    fed = gdk_pixbuf_loader_write(loader, (const guchar*)bytes + at, n, &error);
  }
  const gboolean closed =
      gdk_pixbuf_loader_close(loader, error == NULL ? &error : NULL);
  GdkPixbuf* pixbuf =
      fed && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : NULL;
  show(how, pixbuf, error);
  g_clear_error(&error);
  g_object_unref(loader);
  g_free(bytes);
}

int main(int argc, char** argv) {
  devNull = open("/dev/null", O_WRONLY);
  if (devNull < 0) {
    perror("/dev/null");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    printf("%s:", argv[i]);
    fflush(stdout);
    load("whole", argv[i], G_MAXSIZE);
    load("incremental", argv[i], 7);
    printf("\n");
    fflush(stdout);
  }
  close(devNull);
  return 0;
}
