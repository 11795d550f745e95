/*
 * Defines the event types that the header declares, once for the whole program.
 */
#include "core/cycle/CycleEvents.h"

wxDEFINE_EVENT(EVT_STATUS_MESSAGE, wxThreadEvent);
wxDEFINE_EVENT(EVT_SERVER_ONLINE, wxThreadEvent);
wxDEFINE_EVENT(EVT_START_TEST_EXECUTION, wxThreadEvent);
wxDEFINE_EVENT(EVT_NEW_BUILD, wxThreadEvent);
wxDEFINE_EVENT(EVT_LOG_LINE, wxThreadEvent);
