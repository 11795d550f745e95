// The user guide that ships with the program (help/index.html in the resources folder).
#pragma once

#include <string>

// "file://…/help/index.html", with "#section" when a section is named. Links of the program
// point here rather than at a web site, so that help works offline and matches this version.
std::string HelpGuideUrl(const std::string& section = "");
