// Bytes a child or the agent wrote, made fit to draw in a list line.
#pragma once

#include <wx/string.h>

#include <string>

// Output is mostly UTF-8; anything else still shows, byte by byte.
wxString DecodeOutputBytes(const std::string& bytes);

// The decoded text with tabs expanded to stops of 8 and other control characters drawn as
// blanks (they would draw as boxes or move the pen), cut after maxChars characters.
wxString TextForDrawing(const std::string& bytes, size_t maxChars);

// Puts the decoded text on the clipboard; false when there is nothing to copy or no clipboard.
bool CopyOutputToClipboard(const std::string& bytes);
