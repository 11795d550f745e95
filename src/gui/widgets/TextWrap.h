// Breaking text into rows for a person to read: at the blanks between words, and between the
// characters of scripts written without blanks (Chinese, Japanese), never inside a word that fits
// a row of its own.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <functional>
#include <vector>

// Where each row starts (the first is 0) when the text is laid out in rows of `columns`
// characters of equal width. A blank at a break stays at the end of its row; a word longer than
// a row is cut where the row ends.
std::vector<size_t> WordWrapRowStarts(const wxString& text, size_t columns);

// The text with line ends inserted so that no row is wider than `width` as `measure` gives it.
// Existing line ends are kept.
wxString WrapToWidth(const wxString& text, int width, const std::function<int(const wxString&)>& measure);
