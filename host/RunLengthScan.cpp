#include "host/RunLengthScan.h"
