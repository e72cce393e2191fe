// Recognises bitmaps and makes readers on their streams.
#ifndef QZFILER_QZBMPRD_BMPFILEANALYZER_H_
#define QZFILER_QZBMPRD_BMPFILEANALYZER_H_

#include "qzfiler/interfaces/ImageFileAnalyzer.h"

namespace qzbmp {

// The feature number that bitmap analyzers report as supported.
constexpr int kSupportedFeature = 0x41FD;

class BmpFileAnalyzer final : public ImageFileAnalyzer {
 public:
  int identify(HostStream* stream, const char* formatName) override;
  ImageFileReader* createReader(HostStream* stream) override;
  const char* formatName() override;
  const char* description() override;
  const char* const* extensions() override;
  const char* copyrightNotice() override;
  int supportsFeature(int id, int arg) override;
};

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_BMPFILEANALYZER_H_
