/* Reads FILE through the gdk-pixbuf loader named NAME, found through the
 * loaders.cache GDK_PIXBUF_MODULE_FILE names, and prints "W x H".
 * usage: pixbuf_by_name NAME FILE */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: pixbuf_by_name NAME FILE\n");
    return 2;
  }
  GError* error = NULL;
  gchar* data = NULL;
  gsize dataBytes = 0;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(argv[1], &error);
  if (loader == NULL ||
      !g_file_get_contents(argv[2], &data, &dataBytes, &error) ||
      !gdk_pixbuf_loader_write(loader, (const guchar*)data, dataBytes,
                               &error) ||
      !gdk_pixbuf_loader_close(loader, &error)) {
    fprintf(stderr, "pixbuf_by_name: %s\n", error ? error->message : "failed");
    return 1;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf == NULL) {
    fprintf(stderr, "pixbuf_by_name: no picture\n");
    return 1;
  }
  printf("%d x %d\n", gdk_pixbuf_get_width(pixbuf),
         gdk_pixbuf_get_height(pixbuf));
  g_free(data);
  g_object_unref(loader);
  return 0;
}
