/* Loads each bitmap named on the command line through gdk-pixbuf, as a
 * whole file and through a GdkPixbufLoader fed 7 bytes at a time, and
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

static void loadWhole(const char* path) {
  GError* error = NULL;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path, &error);
  show("whole", pixbuf, error);
  if (pixbuf != NULL)
    g_object_unref(pixbuf);
  g_clear_error(&error);
}

static void loadIncrementally(const char* path) {
  gchar* bytes = NULL;
  gsize byteCount = 0;
  GError* error = NULL;
  if (!g_file_get_contents(path, &bytes, &byteCount, &error)) {
    show("incremental", NULL, error);
    g_clear_error(&error);
    return;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("qzbmp", &error);
  if (loader == NULL) {
    show("incremental", NULL, error);
    g_clear_error(&error);
    g_free(bytes);
    return;
  }
  gboolean fed = TRUE;
  for (gsize at = 0; fed && at < byteCount; at += 7) {
    const gsize n = byteCount - at < 7 ? byteCount - at : 7;
    fed = gdk_pixbuf_loader_write(loader, (const guchar*)bytes + at, n, &error);
  }
  gdk_pixbuf_loader_close(loader, error == NULL ? &error : NULL);
  /* A picture cut short still shows the rows that arrived. */
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  show("incremental", pixbuf, error);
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
    loadWhole(argv[i]);
    loadIncrementally(argv[i]);
    printf("\n");
    fflush(stdout);
  }
  close(devNull);
  return 0;
}
