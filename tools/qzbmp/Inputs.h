// Opening the inputs: regular files are read where they lie; pipes and
// devices are read into memory first, since the reader seeks.
#ifndef TOOLS_QZBMP_INPUTS_H_
#define TOOLS_QZBMP_INPUTS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "host/files/OutputFile.h"
#include "host/files/ReadStream.h"

namespace qzbmptool {

enum class InputUse {
  // The headers only: a pipe or device is read to limitBytes at most, and
  // a longer one is kept as a start whose length is not known.
  kHeaders,
  // Everything: a pipe or device longer than limitBytes fails.
  kWhole,
};

// Opens FILE, or standard input for "-"; identity names a regular input
// file, which no output may overwrite. Null with error when it cannot.
std::unique_ptr<qzhost::ReadStream> openInput(const std::string& name,
                                              InputUse use,
                                              uint64_t limitBytes,
                                              qzhost::FileIdentity& identity,
                                              std::string& error);

// "4 GiB", "1 MiB", "300 KiB" when exact, else the bytes.
std::string bytesText(uint64_t bytes);

}  // namespace qzbmptool

#endif  // TOOLS_QZBMP_INPUTS_H_
