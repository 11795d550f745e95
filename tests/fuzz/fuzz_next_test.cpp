// The next-test answer: '|'-separated pieces, the spec id read from the last one.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "core/cycle/threads/BuildThread.h"
#include "core/server/TandrelIntegration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInitialise();
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> pieces = SplitNextTestAnswer(body);
    // Nothing is lost or invented: the pieces joined again give the answer back.
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) joined += (i ? "|" : "") + pieces[i];
    if (joined != body) std::abort();
    if (pieces.size() != static_cast<size_t>(std::count(body.begin(), body.end(), '|')) + 1) std::abort();
    if (pieces.size() < 2 || pieces.front() == "Invalid" || pieces.back() == "nil") return 0;
    try {
        (void)BuildThread::ParseSpecId(pieces.back());
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
