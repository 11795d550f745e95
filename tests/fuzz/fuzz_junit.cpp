// JUnit result files as the test frameworks leave them, and the CDATA stripping applied to large
// documents before they are posted.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "core/results/JUnitResult.h"
#include "core/results/ResultArtifacts.h"

// Runs the same bytes through the CDATA stripping and the result reader, and aborts when a
// relation between input and output does not hold.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInitialise();
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    const std::string stripped = StripCdataSections(bytes);
    if (stripped.size() > bytes.size()) std::abort();
    if (bytes.find("<![CDATA[") == std::string::npos && stripped != bytes) std::abort();

    const std::string path = WriteScratchFile("result.xml", data, size);
    try {
        const JUnitReading reading = ReadJUnitResult(path, "printed output");
        if (reading.parsed != reading.result.has_value()) std::abort();
        // A document that loaded must be handed back byte for byte.
        if (!reading.loadError && reading.document != bytes) std::abort();
        if (reading.result) {
            const TestRunResult& r = *reading.result;
            // Negative test counts are exempt, since even 0 failures would exceed a count of -1.
            if (r.failed > r.tests && r.tests >= 0) std::abort();
            // An empty run is not a pass: 0 tests with 0 failures must give passed == false.
            if (r.passed != (r.failed == 0 && r.tests > 0)) std::abort();
            if (r.timestamp.empty()) std::abort();
        }
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
