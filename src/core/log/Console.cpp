#include "core/log/Console.h"

#include <cstdio>
#include <mutex>

#include "core/log/Redaction.h"

namespace {
std::mutex g_consoleMutex;
}

void PrintOut(const std::string& raw) {
    const std::string text = Redact(raw);
    std::lock_guard<std::mutex> lock(g_consoleMutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void PrintErr(const std::string& raw) {
    const std::string text = Redact(raw);
    std::lock_guard<std::mutex> lock(g_consoleMutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}
