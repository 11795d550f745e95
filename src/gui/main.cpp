// The program's entry point.
#include "gui/TandrelApp.h"

wxIMPLEMENT_APP(TandrelApp);
