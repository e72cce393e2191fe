// The toolkit's one use of the module's code: its header unit, as built
// with the toolkit, copied into the toolkit's own record.
#include "host/reading/HeaderReading.h"

#include "qzfiler/qzbmprd/BmpHeader.h"

namespace qzhost {
namespace {

// Written as switches, so that a kind or verdict the module adds fails the
// build (-Wswitch) until it has a name here.
HeaderKind kindOf(qzbmp::HeaderKind kind) {
  // There is no default label, because one would silence the warning described above. kInvalid
  // leaves by break, so it shares the return below with a value that matches no enumerator.
  switch (kind) {
    case qzbmp::HeaderKind::kCore:
      return HeaderKind::kCore;
    case qzbmp::HeaderKind::kOs2Short:
      return HeaderKind::kOs2Short;
    case qzbmp::HeaderKind::kInfo:
      return HeaderKind::kInfo;
    case qzbmp::HeaderKind::kV2:
      return HeaderKind::kV2;
    case qzbmp::HeaderKind::kV3:
      return HeaderKind::kV3;
    case qzbmp::HeaderKind::kOs2:
      return HeaderKind::kOs2;
    case qzbmp::HeaderKind::kV4:
      return HeaderKind::kV4;
    case qzbmp::HeaderKind::kV5:
      return HeaderKind::kV5;
    case qzbmp::HeaderKind::kOther:
      return HeaderKind::kOther;
    case qzbmp::HeaderKind::kInvalid:
      break;
  }
  return HeaderKind::kInvalid;
}

// Names the module's verdict in the toolkit's own type, one for one, so callers of readHeaders
// need no module header to tell refusals apart.
HeaderVerdict verdictOf(qzbmp::HeaderResult result) {
  using R = qzbmp::HeaderResult;
  switch (result) {
    case R::kOk:
      return HeaderVerdict::kOk;
    case R::kFileHeaderCut:
      return HeaderVerdict::kFileHeaderCut;
    case R::kBitmapHeaderCut:
      return HeaderVerdict::kBitmapHeaderCut;
    case R::kHeaderSizeInvalid:
      return HeaderVerdict::kHeaderSizeInvalid;
    case R::kWidthZero:
      return HeaderVerdict::kWidthZero;
    case R::kHeightZero:
      return HeaderVerdict::kHeightZero;
    case R::kCompressionUnknown:
      return HeaderVerdict::kCompressionUnknown;
    case R::kBitCountUnsupported:
      return HeaderVerdict::kBitCountUnsupported;
    case R::kTopDownRunLength:
      return HeaderVerdict::kTopDownRunLength;
    case R::kRunLengthDeepPixels:
      return HeaderVerdict::kRunLengthDeepPixels;
    case R::kRunLengthNarrowPixels:
      return HeaderVerdict::kRunLengthNarrowPixels;
    case R::kSizeOverflow:
      return HeaderVerdict::kSizeOverflow;
    case R::kMasksCut:
      return HeaderVerdict::kMasksCut;
    case R::kMasksUnsupported:
      return HeaderVerdict::kMasksUnsupported;
    case R::kAlphaBitFields:
      return HeaderVerdict::kAlphaBitFields;
  }
  // Reached only by a value that is no enumerator. It answers with a refusal and not kOk, so
  // headersReadThrough is false for it and its fields are not taken as complete.
  return HeaderVerdict::kHeaderSizeInvalid;
}

}  // namespace

HeaderVerdict readHeaders(HostStream* stream, BitmapHeaders& out) {
  qzbmp::BmpHeader h;
  // The verdict is held and not acted on here: the fields are copied after a refusal too, so a
  // caller can still report what was read up to that point.
  const HeaderVerdict verdict = verdictOf(qzbmp::readBmpHeader(stream, h));
  // Cleared first, so that a field added to BitmapHeaders but not yet copied below shows its
  // default and not a value from the caller's previous file.
  out = BitmapHeaders();
  out.pixelOffset = h.pixelOffset;
  out.headerSize = h.headerSize;
  out.kind = kindOf(h.kind);
  out.storedWidth = h.storedWidth;
  out.storedHeight = h.storedHeight;
  out.bitCount = h.bitCount;
  out.compression = h.compression;
  out.xPelsPerMeter = h.xPelsPerMeter;
  out.yPelsPerMeter = h.yPelsPerMeter;
  out.width = h.width;
  out.height = h.height;
  out.topDown = h.topDown;
  // The row sizes and pixelEnd are the module's own results, copied and not worked out again, so
  // the toolkit cannot disagree with them.
  out.fileRowBytes = h.fileRowBytes;
  out.outRowBytes = h.outRowBytes;
  out.pixelEnd = h.pixelEnd;
  out.colorEntries = h.colorEntries;
  out.colorEntryBytes = h.colorEntryBytes;
  out.colorTableOffset = h.colorTableOffset;
  out.hasMasks = h.hasMasks;
  out.maskOffset = h.maskOffset;
  out.redMask = h.redMask;
  out.greenMask = h.greenMask;
  out.blueMask = h.blueMask;
  out.alphaMask = h.alphaMask;
  // A 5-5-5 pixel format counts only when the file carries masks; without them both flags stay
  // false. The 5-6-5 flag rests on the pixel format alone.
  out.masks555 = h.hasMasks && h.pixelFormat == qzbmp::PixelFormat::kRgb555;
  out.masks565 = h.pixelFormat == qzbmp::PixelFormat::kRgb565;
  return verdict;
}

bool headersReadThrough(HeaderVerdict verdict) {
  // Two refusals count as read through, because the masks have been read by the time they are
  // given. kMasksCut does not: the stream ended inside the masks, so some are missing.
  return verdict == HeaderVerdict::kOk ||
         verdict == HeaderVerdict::kMasksUnsupported ||
         verdict == HeaderVerdict::kAlphaBitFields;
}

}  // namespace qzhost
