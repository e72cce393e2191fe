// The host's words for what the module only answers with 0: why a header is
// refused, which rows are missing, what kind of header a file carries. They
// are worked out from the headers as the toolkit reads them, with the
// module's header unit it was built with (HeaderReading.h), so a refusal is
// named by the rule that made it.
#ifndef HOST_REASONS_H_
#define HOST_REASONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "host/reading/HeaderReading.h"
#include "host/reading/Picture.h"

namespace qzhost {

// What is known of the input's length.
struct InputSize {
  uint64_t bytes = 0;
  // False for pipes and devices: bytes says nothing then.
  bool known = false;
};

// Why the header reading refused the headers, naming the field and its value
// ("width is 0", "masks cut off at byte 62", "JPEG inside the bitmap is not
// read"). header holds what was read before the refusal.
std::string headerRefusalText(HeaderVerdict result,
                              const BitmapHeaders& header,
                              const InputSize& size);

// Refusals of the host on headers the reader opens: a width with its top
// bit set (a negative stored width). Empty when there is none.
std::string hostRefusalText(const BitmapHeaders& header);

// Why the reader refused headers the header reading accepted: the file ends
// inside the colour table; empty when the host cannot tell.
std::string colourTableCutText(const BitmapHeaders& header,
                               const InputSize& size);

// "the bottom 3 rows of 64 are missing", "rows 1–12 from the top are
// missing", "rows 1–2 and 9–64 from the top are missing"; missing rows as
// Picture::missingRows gives them, top row 0.
std::string missingRowsText(const std::vector<RowRange>& missing,
                            uint32_t height);

// Uncompressed and bit-field rows the file holds whole, counted from the
// first stored row; height when the size is unknown or the pixels are all
// there. Not meaningful for run-length data.
uint32_t storedRowsPresent(const BitmapHeaders& header, const InputSize& size);
// The picture rows (top row 0) that storedRowsPresent leaves out.
std::vector<RowRange> rowsCutByFileEnd(const BitmapHeaders& header,
                                       const InputSize& size);

// "core", "info", "V2" … "V5", "OS/2 2.x", "OS/2 2.x (short)", or the size.
std::string headerKindName(const BitmapHeaders& header);
// "FF0000/FF00/FF": red, green and blue masks in hex.
std::string maskText(uint32_t red, uint32_t green, uint32_t blue);
// The same followed by "/ALPHA" when alpha is not 0.
std::string maskText(uint32_t red,
                     uint32_t green,
                     uint32_t blue,
                     uint32_t alpha);
// "5-5-5", "5-6-5" for 16-bit pixels, or for other masks their fields
// from the top bit down ("4-4-4-4 (ARGB)", "2-3-1"); empty for other bit
// counts. alphaMask: the alpha mask the file declares, if any.
std::string sixteenBitLayout(const BitmapHeaders& header,
                             uint32_t alphaMask = 0);

}  // namespace qzhost

#endif  // HOST_REASONS_H_
