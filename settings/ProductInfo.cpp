// The version text, alone in this file so that a build with another suffix
// (-DSTS_VERSION_SUFFIX=+next, for trying an upgrade) recompiles nothing else.
#include "settings/ProductInfo.h"

#ifndef STS_VERSION_SUFFIX
#define STS_VERSION_SUFFIX ""
#endif

const char *const ProductInfo::kVersionText = "5.4" STS_VERSION_SUFFIX;
