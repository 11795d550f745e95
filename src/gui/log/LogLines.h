// The Log page's lines, packed: every line's text in one run of bytes and, per line, 16 bytes for
// where it ends, its level and its time stamp (as numbers). A line kept as a string of its own,
// stamp and tag included, cost about three times its text; a page of ten thousand lines would
// grow the window by megabytes over a long build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

class LogLines {
  public:
    // The level words with a presentation of their own; any other word is drawn as "INFO".
    enum class Level : std::uint8_t { Info, Warn, Error, Build, Pass, Fail };
    static Level LevelOf(const std::string& word);
    static const char* WordOf(Level level);

    // One message: the first line gets the stamp and the level's tag; each line break in the
    // text starts a further line without either. Returns the number of lines added.
    size_t AddMessage(const std::string& stamp, const std::string& levelWord, const std::string& text);
    void DropOldest(size_t lines);
    void Clear();

    size_t Size() const { return m_lines.size(); }
    Level LevelAt(size_t line) const;
    // The line as shown: stamp, a blank and tag (first line of a message only), then the text.
    // stampEnd and tagEnd, when given, receive the byte offsets where the stamp and tag end.
    std::string Text(size_t line, size_t* stampEnd = nullptr, size_t* tagEnd = nullptr) const;

  private:
    struct Line {
        std::uint64_t end;   // offset of the line's end in the run of bytes, counted from its first byte ever
        std::uint64_t head;  // the stamp, level and flags, packed (see LogLines.cpp)
    };

    std::deque<char> m_bytes;
    std::uint64_t m_dropped = 0;  // bytes dropped from the front of m_bytes
    std::deque<Line> m_lines;
};
