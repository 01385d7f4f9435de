#include "foundation/interface_stop.h"

platform::CEvent g_interfaceStopEvent(true, false);
