/*
 * Decides whether a request for the status page is served, refused or answered with a cookie.
 * Decide asks in a fixed order (listener and path, configured token, bearer header, query token,
 * cookie), and the first check that settles the matter returns. No state is kept: the cookie's
 * value is recomputed from the token on each request, so a changed token makes earlier cookies
 * useless.
 */
#include "core/status/StatusAccess.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdio>
#include "core/text/Trim.h"

namespace {

// Returns the 32 raw bytes of the hash, which may include NUL, hence the explicit length.
std::string Digest(const std::string& text) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    const std::string salted = "tandrel-status-token:" + text;
    SHA256(reinterpret_cast<const unsigned char*>(salted.data()), salted.size(), out);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const char ch : bytes) {
        const unsigned char c = static_cast<unsigned char>(ch);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The value of one cookie in a Cookie header, empty when it is not there.
std::string CookieValue(const std::string& header, const std::string& name) {
    size_t pos = 0;
    // The last pair sets end to header.size(), so pos goes one past it and the loop stops. "a=1;
    // b=2" yields "a=1" and, once trimmed, "b=2".
    while (pos <= header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        const std::string pair = Trim(header.substr(pos, end - pos), " \t");
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
        pos = end + 1;
    }
    return "";
}

}  // namespace

bool StatusAccess::IsLoopbackHost(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

bool StatusAccess::IsGuardedPath(const std::string& path) {
    return path == "/" || path == "/screen.png" || path == "/api" || path.rfind("/api/", 0) == 0;
}

bool StatusAccess::TokensEqual(const std::string& given, const std::string& token) {
    // An unset token matches nothing, not even an empty guess, whose digest would be equal.
    if (token.empty()) return false;
    const std::string a = Digest(given);
    const std::string b = Digest(token);
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string StatusAccess::CookieValueFor(const std::string& token) { return Hex(Digest("cookie:" + token)); }

StatusAccess::Decision StatusAccess::Decide(bool loopbackListener, const std::string& token, const Request& request) {
    Decision decision;
    if (loopbackListener || !IsGuardedPath(request.path)) return decision;
    if (token.empty()) {
        decision.status = 403;
        decision.message =
            "This page is only served to other machines with a token: set <status_token> under <agent> in "
            "agent-config.xml, or start the agent with --status-token, then open /?token=<token>.";
        return decision;
    }
    const std::string bearerPrefix = "Bearer ";
    // A wrong bearer token is not refused at once: the query token and the cookie still get their
    // turn.
    if (request.authorization.rfind(bearerPrefix, 0) == 0 &&
        TokensEqual(Trim(request.authorization.substr(bearerPrefix.size()), " \t"), token))
        return decision;
    if (!request.queryToken.empty() && TokensEqual(request.queryToken, token)) {
        // The cookie has no Max-Age or Expires, so it lasts as long as the browser session.
        // Guarded paths other than "/" are served directly, with the cookie set but no redirect.
        decision.setCookie = std::string(kCookieName) + "=" + CookieValueFor(token) +
                             "; Path=/; HttpOnly; SameSite=Strict";
        decision.redirectHome = request.path == "/";
        return decision;
    }
    const std::string fromCookie = CookieValue(request.cookie, kCookieName);
    if (!fromCookie.empty()) {
        const std::string expected = CookieValueFor(token);
        // CRYPTO_memcmp reads expected.size() bytes from both sides, so the lengths must agree
        // first.
        if (fromCookie.size() == expected.size() &&
            CRYPTO_memcmp(fromCookie.data(), expected.data(), expected.size()) == 0)
            return decision;
    }
    decision.status = 401;
    decision.message = "This page needs the agent's status token: open /?token=<token> once, or send "
                       "'Authorization: Bearer <token>'.";
    return decision;
}
