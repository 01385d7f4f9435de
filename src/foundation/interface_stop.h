#pragma once
// The process-wide interface stop event: manual reset, clear until the
// processor link stops. Nobody blocks on it; it is only tested without waiting
// (or waited on with a short time-out where a hold must end early).

#include "platform/event.h"

// Never destroyed: detached sender threads test it until the process is gone.
extern platform::CEvent& g_interfaceStopEvent;
