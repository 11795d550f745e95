// The MD5 digest a downloaded release is checked against.
#pragma once

#include <atomic>
#include <string>

// 32 lower-case hex digits.
std::string Md5Hex(const std::string& bytes);
// The file's bytes; an empty path or a file that cannot be read counts as no bytes. Returns an
// empty text when *cancel became true while reading (a large file takes seconds).
std::string Md5HexOfFile(const std::string& path, const std::atomic<bool>* cancel = nullptr);
// Exact comparison (case matters); an empty expected digest never matches.
bool DigestMatches(const std::string& actual, const std::string& expected);
