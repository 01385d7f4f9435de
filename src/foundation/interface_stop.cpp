/*
 * Allocates the stop event on the heap, so static destruction skips it.
 */
#include "foundation/interface_stop.h"

platform::CEvent& g_interfaceStopEvent = *new platform::CEvent(true, false);
