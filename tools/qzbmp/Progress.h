// The progress line on standard error while that is a terminal: a batch's
// files done of its total and the next file's name, and the rows written
// of a large picture, redrawn in place with \r.
#ifndef TOOLS_QZBMP_PROGRESS_H_
#define TOOLS_QZBMP_PROGRESS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/reading/BitmapDecoder.h"
#include "host/reading/Picture.h"

namespace qzbmptool {

// Pictures of fewer pixels get no rows on the line: at the default level
// they convert in under a second on four cores (about 5 Mi pixels a second
// a core), so a count would only flash.
constexpr uint64_t kRowProgressMinPixels = uint64_t{16} << 20;

// Redraws of the rows a picture's conversion makes at most.
constexpr uint32_t kRowProgressSteps = 200;

class ProgressLine {
 public:
  // shown: whether anything is drawn at all.
  explicit ProgressLine(bool shown) : shown(shown) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  // Ends a line still open.
  ~ProgressLine();

  bool isShown() const { return shown; }
  // A batch's line: files done of total, the next one's name (escaped,
  // cut to about 30 columns); drawn, without rows.
  void batch(size_t done, size_t total, const std::string& name);
  // The rows of a picture of width × height about to be converted, when
  // it is large enough: drawn at 0. True when rows are counted on the line.
  bool startRows(uint32_t width, uint32_t height);
  // Rows written so far; drawn.
  void rows(uint32_t done);
  // The line without rows again (drawn at the next batch() or rows()).
  void endRows() { rowsTotal = 0; }
  // Ends an open line with a newline, its last state left in view.
  void finish();
  // Erases an open line, for a message in its place.
  void clear();

 private:
  void draw();

  const bool shown;
  bool open = false;
  // The batch's part: "" outside a batch.
  size_t filesDone = 0;
  size_t filesTotal = 0;
  std::string fileName;
  bool inBatch = false;
  uint32_t rowsDone = 0;
  uint32_t rowsTotal = 0;
};

// A RowSink that passes every call to another and tells a progress line
// of the rows written, a redraw every 1/kRowProgressSteps of them; with no
// line (null) it only passes the calls on.
class RowCounter : public qzhost::RowSink {
 public:
  RowCounter(qzhost::RowSink& inner, ProgressLine* line)
      : inner(inner), line(line) {}

  bool begin(uint32_t width,
             uint32_t height,
             qzhost::PixelKind kind,
             const std::vector<uint8_t>& palette,
             const qzhost::PictureMeta& meta) override;
  uint8_t* rowBuffer() override { return inner.rowBuffer(); }
  bool rowDone() override {
    if (!inner.rowDone())
      return false;
    if (++done >= nextDraw)
      drawRows();
    return true;
  }
  bool takesRowsInAnyOrder() const override {
    return inner.takesRowsInAnyOrder();
  }
  uint8_t* rowBufferAt(uint32_t y) override { return inner.rowBufferAt(y); }
  bool end() override { return inner.end(); }
  std::string error() const override { return inner.error(); }

 private:
  void drawRows();

  qzhost::RowSink& inner;
  ProgressLine* line;
  uint32_t done = 0;
  uint32_t total = 0;
  uint32_t step = 1;
  // The row count at which the line is drawn next; never with no line.
  uint32_t nextDraw = UINT32_MAX;
};

}  // namespace qzbmptool

#endif  // TOOLS_QZBMP_PROGRESS_H_
