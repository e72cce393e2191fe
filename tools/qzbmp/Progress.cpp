#include "tools/qzbmp/Progress.h"

#include <cstdio>
#include <cstring>

#include "host/files/OutputFile.h"
#include "tools/qzbmp/TextEscape.h"

namespace qzbmptool {
namespace {

constexpr size_t kBarWidth = 30;

// The bar of done of total: '#' for the part done, '.' for the rest.
void fillBar(char (&bar)[kBarWidth + 1], uint64_t done, uint64_t total) {
  const uint64_t filled = total ? done * kBarWidth / total : kBarWidth;
  for (size_t i = 0; i < kBarWidth; ++i)
    bar[i] = i < filled ? '#' : '.';
  bar[kBarWidth] = '\0';
}

}  // namespace

ProgressLine::~ProgressLine() {
  finish();
}

void ProgressLine::batch(size_t done, size_t total, const std::string& name) {
  if (!shown)
    return;
  inBatch = true;
  filesDone = done;
  filesTotal = total;
  rowsTotal = 0;
  const size_t slash = name.rfind('/');
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  if (base.size() > 30) {
    size_t cut = 27;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80)
      --cut;
    base.replace(cut, std::string::npos, "...");
  }
  fileName = escapeControls(base);
  draw();
}

bool ProgressLine::startRows(uint32_t width, uint32_t height) {
  if (!shown || uint64_t{width} * height < kRowProgressMinPixels)
    return false;
  rowsDone = 0;
  rowsTotal = height;
  draw();
  return true;
}

void ProgressLine::rows(uint32_t done) {
  if (!shown || rowsTotal == 0)
    return;
  rowsDone = done;
  draw();
}

void ProgressLine::draw() {
  // Open before the first byte is out: a signal that comes while the line
  // is written still ends it.
  open = true;
  qzhost::setErrorLineOpen(true);
  char bar[kBarWidth + 1];
  char rowsText[48] = "";
  // The buffer holds any two counts: the text is never cut.
  if (rowsTotal != 0)
    // NOLINTNEXTLINE(cert-err33-c)
    std::snprintf(rowsText, sizeof rowsText, "%s%u/%u rows", inBatch ? " " : "",
                  rowsDone, rowsTotal);
  if (inBatch) {
    fillBar(bar, filesDone, filesTotal);
    // NOLINTNEXTLINE(cert-err33-c): the progress line is best effort.
    std::fprintf(stderr, "\r\033[K[%s] %zu/%zu %s%s", bar, filesDone,
                 filesTotal, fileName.c_str(), rowsText);
  } else {
    fillBar(bar, rowsDone, rowsTotal);
    // NOLINTNEXTLINE(cert-err33-c): the progress line is best effort.
    std::fprintf(stderr, "\r\033[K[%s] %s", bar, rowsText);
  }
  // NOLINTNEXTLINE(cert-err33-c): the progress line is best effort.
  std::fflush(stderr);
}

void ProgressLine::finish() {
  if (!open)
    return;
  // NOLINTNEXTLINE(cert-err33-c): the progress line is best effort.
  std::fputs("\n", stderr);
  open = false;
  qzhost::setErrorLineOpen(false);
}

void ProgressLine::clear() {
  if (!open)
    return;
  // NOLINTNEXTLINE(cert-err33-c): the progress line is best effort.
  std::fputs("\r\033[K", stderr);
  open = false;
  qzhost::setErrorLineOpen(false);
}

bool RowCounter::begin(uint32_t width,
                       uint32_t height,
                       qzhost::PixelKind kind,
                       const std::vector<uint8_t>& palette,
                       const qzhost::PictureMeta& meta) {
  done = 0;
  total = height;
  if (line != nullptr && height > 0) {
    step = height / kRowProgressSteps;
    if (step == 0)
      step = 1;
    nextDraw = step;
  }
  return inner.begin(width, height, kind, palette, meta);
}

void RowCounter::drawRows() {
  line->rows(done);
  // The last row is always drawn; nothing after it.
  if (done >= total)
    nextDraw = UINT32_MAX;
  else
    nextDraw = total - done < step ? total : done + step;
}

}  // namespace qzbmptool
