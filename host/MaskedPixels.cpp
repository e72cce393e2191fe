#include "host/MaskedPixels.h"
