// Who may look at the status page. On a loopback listener everyone on this machine may, as with
// /healthz and /metrics. On any other address the page, /api/* and /screen.png show what a test
// prints and what its browser shows, so they need the configured token: as a bearer header (for
// scripts) or once in the address (for a person), after which a cookie carries it. /healthz and
// /metrics reveal no settings and stay open.
#pragma once

#include <string>

class StatusAccess {
  public:
    struct Request {
        std::string path;
        std::string authorization;  // the Authorization header
        std::string cookie;         // the Cookie header
        std::string queryToken;     // ?token=
    };

    struct Decision {
        int status = 200;          // 200: serve the path
        std::string message;       // the sentence of a refusal
        std::string setCookie;     // a Set-Cookie value to send along
        bool redirectHome = false; // answer 303 to "/" (the token leaves the address bar)
    };

    static constexpr const char* kCookieName = "tandrel_status";

    // "127.0.0.1", "127.x.y.z", "::1", "localhost": a listener only this machine reaches.
    static bool IsLoopbackHost(const std::string& host);
    // The paths the token guards.
    static bool IsGuardedPath(const std::string& path);
    static Decision Decide(bool loopbackListener, const std::string& token, const Request& request);

    // Equal without a timing difference that would tell how much of a guess was right: both
    // sides are hashed first, so even the length does not show.
    static bool TokensEqual(const std::string& given, const std::string& token);
    // The cookie carries a digest of the token, not the token, and needs no quoting.
    static std::string CookieValueFor(const std::string& token);
};
