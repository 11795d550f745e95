// Where a hand-edited XML file first goes wrong, in the terms a person fixing it needs.
#pragma once

#include <string>

struct XmlMistake {
    bool found = false;
    int line = 0;    // 1-based
    int column = 0;  // 1-based, in characters (UTF-8 sequences count once)
    std::string what;      // what is there, e.g. "</mastr>"
    std::string expected;  // what should have been there, e.g. "</master>"
    int opened_line = 0;   // for a closing tag: the line of the element it should close
};

// The XML reader names the line where the unclosed element began, which for a misspelt closing
// tag is often many lines above the typo; this walks the text itself and stops at the first
// closing tag that does not match, the first unterminated tag or attribute, or the end of a file
// that leaves an element open. It does not validate anything else: call it once the reader has
// already refused the text.
XmlMistake LocateXmlMistake(const std::string& text);

// 1-based character column of byte offset `offset` within its line.
int ColumnAt(const std::string& text, size_t offset);
