// A PNG picture of a whole X display, for the status page's view of the agent's virtual screen.
// libX11 and libpng are loaded the first time a picture is asked for, not with the program: an
// agent nobody watches (and the idle window) never maps them. Any thread; grabs are serialised,
// and a picture younger than a second is served again instead of grabbing anew, so several
// watchers cost one grab.
#pragma once

#include <cstdint>
#include <string>

class ScreenGrab {
  public:
    struct Picture {
        std::string png;  // empty when the grab failed
        int width = 0;
        int height = 0;
        std::string error;  // why not, in words
    };

    // display: ":N".
    static Picture Grab(const std::string& display);
    // The display's pixels as RGB rows (3 bytes a pixel), encoded as PNG; empty on failure.
    static std::string EncodePng(const unsigned char* rgb, int width, int height, std::string& error);

  private:
    static Picture GrabNow(const std::string& display);
};
