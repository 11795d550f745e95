#include "core/results/JUnitResult.h"

#include <tinyxml2.h>
#include <wx/datetime.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/log/Console.h"
#include "core/log/LogText.h"

namespace {

// A read error (a folder in the file's place, a device gone) reads as nothing: streaming the
// buffer catches what an iterator over it would throw.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

using tinyxml2::XMLElement;

std::optional<std::string> Attribute(const XMLElement& node, const char* name) {
    const char* value = node.Attribute(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// Like strtol on the start of the value: leading blanks and a sign allowed, trailing text ignored,
// so the "12.0" some frameworks write reads as 12.
int32_t LeadingInt32(const std::string& text, const char* name, const std::string& file) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t firstDigit = i;
    int64_t magnitude = 0;
    bool tooLarge = false;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        if (magnitude > std::numeric_limits<uint32_t>::max()) {
            tooLarge = true;  // keep scanning only to find the end of the digits
            continue;
        }
        magnitude = magnitude * 10 + (text[i] - '0');
    }
    const std::string what = std::string("attribute ") + name + "=\"" + text + "\" in " + file;
    if (i == firstDigit) throw std::invalid_argument(what + " is not a number");
    const int64_t value = negative ? -magnitude : magnitude;
    if (tooLarge || value > std::numeric_limits<int32_t>::max() ||
        value < std::numeric_limits<int32_t>::min())
        throw std::out_of_range(what + " is out of range");
    return static_cast<int32_t>(value);
}

int32_t IntAttribute(const XMLElement& node, const char* name, const std::string& file) {
    return LeadingInt32(Attribute(node, name).value_or(""), name, file);
}

std::string TextAttribute(const XMLElement& node, const char* name) {
    return Attribute(node, name).value_or("");
}

// Several formatters omit `errors` on a lone suite; only a value that is there and unreadable
// is an error.
TestRunResult ReadSuiteRoot(const XMLElement& root, const std::string& file) {
    TestRunResult r;
    r.tests = IntAttribute(root, "tests", file);
    r.failures = IntAttribute(root, "failures", file);
    const auto errors = Attribute(root, "errors");
    r.errors = errors ? LeadingInt32(*errors, "errors", file) : 0;
    r.time = TextAttribute(root, "time");
    r.timestamp = TextAttribute(root, "timestamp");
    return r;
}

// Only the first suite that ran anything counts; later suites are not added up.
TestRunResult ReadFirstNonEmptySuite(const XMLElement& root, const std::string& file) {
    TestRunResult r;
    for (const XMLElement* suite = root.FirstChildElement("testsuite"); suite;
         suite = suite->NextSiblingElement("testsuite")) {
        if (IntAttribute(*suite, "tests", file) < 1) continue;
        r.tests = IntAttribute(*suite, "tests", file);
        r.failures = IntAttribute(*suite, "failures", file);
        r.time = TextAttribute(*suite, "time");
        // Here a missing or unreadable `errors` also drops the timestamp (the processing time is
        // shown instead); kept so that rows stay comparable with existing result histories.
        try {
            r.errors = IntAttribute(*suite, "errors", file);
            r.timestamp = TextAttribute(*suite, "timestamp");
        } catch (const std::logic_error&) {
            r.errors = 0;
            r.timestamp.clear();
        }
        break;
    }
    return r;
}

}  // namespace

std::string LoadErrorDocument(const std::string& text) {
    const nlohmann::json doc = {{"TEST_LOAD_ERROR", KeepHeadAndTail(text, kLoadErrorHeadBytes, kLoadErrorTailBytes)}};
    // A test may print anything; invalid UTF-8 must not cost the report.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

JUnitReading ReadJUnitResult(const std::string& resultFile, const std::string& output) {
    return ReadJUnitDocument(ReadWholeFile(resultFile), resultFile, [&output] { return output; });
}

JUnitReading ReadJUnitResult(const std::string& resultFile, const std::function<std::string()>& outputText) {
    return ReadJUnitDocument(ReadWholeFile(resultFile), resultFile, outputText);
}

JUnitReading ReadJUnitDocument(std::string document, const std::string& resultFile, const std::string& output) {
    return ReadJUnitDocument(std::move(document), resultFile, [&output] { return output; });
}

JUnitReading ReadJUnitDocument(std::string document, const std::string& resultFile,
                               const std::function<std::string()>& outputText) {
    JUnitReading reading;
    reading.document = std::move(document);

    // tinyxml2 rather than a full DOM with wide strings: only a few attributes near the top are
    // read, and result files with captured output run to tens of megabytes.
    tinyxml2::XMLDocument xml;
    bool loaded = !reading.document.empty() &&
                  xml.Parse(reading.document.data(), reading.document.size()) == tinyxml2::XML_SUCCESS &&
                  xml.RootElement();
    if (!loaded) {
        PrintOut("Xml result: Failed to load " + resultFile + "\n");
        reading.level = "WARN";
        reading.message = "Failed to load result xml file " + resultFile;
        return reading;
    }

    const XMLElement& root = *xml.RootElement();
    TestRunResult r = std::string(root.Name()) == "testsuites" ? ReadFirstNonEmptySuite(root, resultFile)
                                                     : ReadSuiteRoot(root, resultFile);
    if (r.timestamp.empty()) r.timestamp = wxDateTime::Now().Format("%Y-%m-%d %H:%M:%S").utf8_string();
    r.failed = static_cast<int32_t>(std::min<int64_t>(r.tests, int64_t{r.failures} + r.errors));
    r.passed = r.failed == 0 && r.tests > 0;

    reading.parsed = true;
    if (r.passed) {
        reading.level = "PASS";
        reading.message = std::to_string(r.tests) + " tests pass OK";
    } else {
        if (r.tests == 0) {
            const std::string output = outputText();
            if (!output.empty()) {
                reading.document = LoadErrorDocument(output);
                reading.loadError = true;
            }
        }
        reading.level = "FAIL";
        reading.message = std::to_string(r.failed) + " out of " + std::to_string(r.tests) + " tests failed";
    }
    reading.result = r;
    return reading;
}
