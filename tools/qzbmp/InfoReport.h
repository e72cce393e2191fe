// `qzbmp info`: the toolkit's info record of each FILE as a text line or
// as JSON.
#ifndef TOOLS_QZBMP_INFOREPORT_H_
#define TOOLS_QZBMP_INFOREPORT_H_

#include <string>

#include "host/files/ModuleLoader.h"
#include "host/reading/BitmapDecoder.h"
#include "tools/qzbmp/Options.h"

namespace qzbmptool {

// "NAME: 47 x 32, 8-bit palette (256 entries), ..." without a newline.
std::string infoLine(const std::string& name, const qzhost::BitmapInfo& info);
// {"file": NAME, "width": 47, ...} on one line.
std::string infoJson(const std::string& name, const qzhost::BitmapInfo& info);

// Reports every file; the exit status.
int runInfo(const qzhost::ModuleLoader& module, const Options& options);

}  // namespace qzbmptool

#endif  // TOOLS_QZBMP_INFOREPORT_H_
