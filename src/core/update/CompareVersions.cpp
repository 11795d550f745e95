/*
 * Turns each version text into a list of number texts and compares the two lists from left to
 * right; the first unequal pair decides. Parts are converted to numbers as the loop reaches them,
 * so 2.x against 1.0 returns 1 without reading the x. Errors quote the whole version as it was
 * passed in, before its letters became dots.
 */
#include "core/update/CompareVersions.h"

#include <stdexcept>
#include <vector>

namespace {

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement containing `from` cannot loop
    // forever.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Empty parts between dots and before a leading dot stay; a trailing dot adds none.
std::vector<std::string> Parts(std::string version) {
    ReplaceAll(version, "a", ".");
    ReplaceAll(version, "b", ".");
    ReplaceAll(version, "rc", ".");
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < version.size()) {
        size_t dot = version.find('.', start);
        if (dot == std::string::npos) dot = version.size();
        parts.push_back(version.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

// std::stoi's reading, with a text that names the version instead of "stoi".
int ReadPart(const std::string& part, const std::string& version) {
    try {
        return std::stoi(part);
    } catch (const std::out_of_range&) {
        throw std::out_of_range("version part \"" + part + "\" of \"" + version + "\" is out of range");
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("version part \"" + part + "\" of \"" + version + "\" is not a number");
    }
}

}  // namespace

int CompareVersions(const std::string& current, const std::string& latest) {
    const std::vector<std::string> mine = Parts(current);
    const std::vector<std::string> theirs = Parts(latest);
    for (size_t i = 0; i < mine.size(); ++i) {
        const int x = ReadPart(mine[i], current);
        // For 1.2.0 against 1.2 the last pair is 0 and -1, giving 1; 1.2 against 1.2.0 gives 0.
        const int y = i < theirs.size() ? ReadPart(theirs[i], latest) : -1;
        if (x > y) return 1;
        if (x < y) return -1;
    }
    return 0;
}
