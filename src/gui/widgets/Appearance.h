// The system appearance, asked at the moment of drawing.
#pragma once

#include <wx/settings.h>

inline bool IsDarkAppearance() { return wxSystemSettings::GetAppearance().IsDark(); }
