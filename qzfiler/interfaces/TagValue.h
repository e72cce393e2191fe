// Value cells exchanged with the host through the reader interface.
#ifndef QZFILER_INTERFACES_TAGVALUE_H_
#define QZFILER_INTERFACES_TAGVALUE_H_

#include <cstdint>

// The value cell of tag queries and settings. Which member is meaningful
// depends on the tag: most tags carry an integer, the resolutions a float,
// the compression name and the colour map a pointer.
union TagValue {
  int32_t intValue;
  float floatValue;
  const void* pointer;
};

// A record of two 32-bit values, returned by value by one reader operation.
struct ValuePair {
  uint32_t first;
  uint32_t second;
};

#endif  // QZFILER_INTERFACES_TAGVALUE_H_
