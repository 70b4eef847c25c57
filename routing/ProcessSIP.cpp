// Placeholder until the router lands.
#include "routing/ProcessSIP.h"
