// The status page: one self-contained HTML document (styles and script inline, nothing fetched
// from elsewhere, so it works in a lab without internet) in the agent's language.
#pragma once

#include <string>

class StatusPage {
  public:
    // Translated through the active catalogs: call on the thread that loaded them, once.
    static std::string Render();
};
