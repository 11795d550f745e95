// The MD5 digest a downloaded release is checked against.
#pragma once

#include <string>

// 32 lower-case hex digits.
std::string Md5Hex(const std::string& bytes);
// The file's bytes; an empty path or a file that cannot be read counts as no bytes.
std::string Md5HexOfFile(const std::string& path);
// Exact comparison (case matters); an empty expected digest never matches.
bool DigestMatches(const std::string& actual, const std::string& expected);
