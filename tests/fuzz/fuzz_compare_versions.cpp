// Version numbers from the version service: the current and the latest version, one per line.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "core/update/CompareVersions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInitialise();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t newline = text.find('\n');
    const std::string current = text.substr(0, newline);
    const std::string latest = newline == std::string::npos ? std::string() : text.substr(newline + 1);
    try {
        const int c = CompareVersions(current, latest);
        if (c < -1 || c > 1) std::abort();
        // A version that reads without error is equal to itself.
        if (CompareVersions(current, current) != 0) std::abort();
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
