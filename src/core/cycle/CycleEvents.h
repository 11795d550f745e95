// The custom events (thread events: their string is copied safely across threads) by which the worker threads reach the GUI thread. Each carries its payload
// as the event string and is handled on the GUI thread in posting order.
#pragma once

#include <wx/event.h>

wxDECLARE_EVENT(EVT_STATUS_MESSAGE, wxThreadEvent);
wxDECLARE_EVENT(EVT_SERVER_ONLINE, wxThreadEvent);
wxDECLARE_EVENT(EVT_START_TEST_EXECUTION, wxThreadEvent);
wxDECLARE_EVENT(EVT_NEW_BUILD, wxThreadEvent);
wxDECLARE_EVENT(EVT_LOG_LINE, wxThreadEvent);
