// `qzbmp convert`: one IN to one OUT, or a batch of FILEs into a directory
// converted N at a time, results reported in input order.
#ifndef TOOLS_QZBMP_BATCHCONVERT_H_
#define TOOLS_QZBMP_BATCHCONVERT_H_

#include "host/files/ModuleLoader.h"
#include "tools/qzbmp/Options.h"

namespace qzbmptool {

// Converts as the options say; the exit status.
int runConvert(const qzhost::ModuleLoader& module, const Options& given);

}  // namespace qzbmptool

#endif  // TOOLS_QZBMP_BATCHCONVERT_H_
