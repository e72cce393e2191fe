// Tag numbers and value codes of the reader's getTag and setTag.
#ifndef QZFILER_INTERFACES_TAGS_H_
#define QZFILER_INTERFACES_TAGS_H_

namespace qztag {

// Tags 256 to 320 carry the TIFF meanings and value codes.
constexpr unsigned ImageWidth = 256;                 // int: pixels per row
constexpr unsigned ImageLength = 257;                // int: rows
constexpr unsigned BitsPerSample = 258;              // int: 1 or 8
constexpr unsigned Compression = 259;                // pointer: const char*
constexpr unsigned PhotometricInterpretation = 262;  // int: kPhotometric*
constexpr unsigned Orientation = 274;                // int: always 0
constexpr unsigned SamplesPerPixel = 277;            // int: 1 or 3
constexpr unsigned XResolution = 282;                // float: pixels per cm
constexpr unsigned YResolution = 283;                // float: pixels per cm
constexpr unsigned ResolutionUnit = 296;             // int: 3, centimetre
constexpr unsigned ColorMap = 320;  // pointer: 256 entries of blue, green, red
// The host's own numbers.
constexpr unsigned PrivateTag16650 = 16650;     // int: always 2
constexpr unsigned RawTransferTag = 16885;      // setTag only, value 2
constexpr unsigned DecodedRowBytesTag = 16888;  // int: compressed images only

// Every tag getTag answers, in number order (DecodedRowBytesTag only for
// compressed images).
constexpr unsigned kQueryTags[] = {
    ImageWidth,
    ImageLength,
    BitsPerSample,
    Compression,
    PhotometricInterpretation,
    Orientation,
    SamplesPerPixel,
    XResolution,
    YResolution,
    ResolutionUnit,
    ColorMap,
    PrivateTag16650,
    DecodedRowBytesTag,
};

// PhotometricInterpretation values.
constexpr int kPhotometricWhiteIsZero = 0;
constexpr int kPhotometricBlackIsZero = 1;
constexpr int kPhotometricRgb = 2;
constexpr int kPhotometricPalette = 3;

// ResolutionUnit value.
constexpr int kResolutionUnitCentimetre = 3;

// The value of RawTransferTag that requests raw transfer.
constexpr int kRawTransferRequest = 2;

}  // namespace qztag

#endif  // QZFILER_INTERFACES_TAGS_H_
