// The body of the build-check answer, read as the idle check reads it: the JSON object, then the
// build record when the answer carries one.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "core/server/TandrelIntegration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInitialise();
    const std::string body(reinterpret_cast<const char*>(data), size);
    BuildCheckResult answer = ReadBuildCheckAnswer(body);
    if (!answer.data.is_object()) std::abort();
    if (answer.ok == answer.data.contains("error")) std::abort();
    // The cycle logs the answer in this form; it must survive any bytes the server sent.
    (void)answer.data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!answer.ok) return 0;
    BuildAssignment build;
    try {
        ReadBuildAssignment(answer.data, build);
    } catch (const nlohmann::json::exception&) {
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
