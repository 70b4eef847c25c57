// The route record is plain data; this unit anchors it in the routing library.
#include "routing/UserNameRouteData.h"
