/*
 * Walks XML text once from the start and reports the first place where its tags stop fitting
 * together. Walker jumps from one '<' to the next, skips declarations, comments and CDATA
 * sections, and keeps a stack of the open elements. A closing tag must match the top of that
 * stack, and the stack must be empty at the end. Helpers work on byte offsets, which At turns into
 * a line and a character column when a mistake is reported.
 */
#include "core/config/LocateXmlMistake.h"

#include <cstring>
#include <vector>

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Deliberately loose: a name is whatever runs up to a delimiter, so characters that XML forbids in
// names are not reported.
bool IsNameChar(char c) { return !IsSpace(c) && c != '>' && c != '/' && c != '=' && c != '<' && c != '\0'; }

// An element still waiting for its closing tag; the line becomes opened_line when that tag is
// wrong or absent.
struct Open {
    std::string name;
    int line;
};

// Keeps a reference to the text, which must outlive the walker. Run starts from an empty stack, so
// a walker is meant for one run.
class Walker {
public:
    explicit Walker(const std::string& text) : m_text(text) {}

    XmlMistake Run() {
        size_t first = 0;
        while (first < m_text.size() && IsSpace(m_text[first])) ++first;
        if (first == m_text.size()) return At(0, "an empty file", "<config>");
        size_t i = 0;
        // At the top of each round, i is just past the last complete piece of markup. Text between
        // tags is skipped without being looked at.
        while (i < m_text.size()) {
            size_t lt = m_text.find('<', i);
            if (lt == std::string::npos) break;
            // The order matters: comments and CDATA sections also start with "<!", and the general
            // case would end them at the first '>', even one inside their content.
            if (Starts(lt, "<?")) {
                if (!SkipPast(lt, "?>", i)) return At(lt, "an unterminated <?", "?>");
            } else if (Starts(lt, "<!--")) {
                if (!SkipPast(lt, "-->", i)) return At(lt, "an unterminated comment", "-->");
            } else if (Starts(lt, "<![CDATA[")) {
                if (!SkipPast(lt, "]]>", i)) return At(lt, "an unterminated CDATA section", "]]>");
            } else if (Starts(lt, "<!")) {
                if (!SkipPast(lt, ">", i)) return At(lt, "an unterminated <!", ">");
            } else if (Starts(lt, "</")) {
                size_t p = lt + 2;
                std::string name = Name(p);
                while (p < m_text.size() && IsSpace(m_text[p])) ++p;
                const std::string tag = "</" + name + ">";
                if (m_open.empty()) return At(lt, tag, "no closing tag (no element is open here)");
                // The name is compared before the '>' is looked for, so "</mastr" at the end of
                // the text is reported as the wrong name and not as an unterminated tag.
                if (name != m_open.back().name) {
                    XmlMistake m = At(lt, tag, "</" + m_open.back().name + ">");
                    m.opened_line = m_open.back().line;
                    return m;
                }
                // The substr drops the '>' that was added to tag, so the message shows "</name"
                // without it.
                if (p >= m_text.size() || m_text[p] != '>') return At(p, "an unterminated " + tag.substr(0, tag.size() - 1), ">");
                m_open.pop_back();
                i = p + 1;
            } else {
                size_t p = lt + 1;
                std::string name = Name(p);
                if (name.empty()) return At(lt, "a lone <", "an element name or &lt;");
                XmlMistake bad;
                if (!Attributes(p, bad)) return bad;
                // An element closed by "/>" has no closing tag to wait for, so it is not put on
                // the stack.
                if (m_text.compare(p, 2, "/>") == 0) {
                    i = p + 2;
                } else {
                    m_open.push_back({name, LineAt(lt)});
                    i = p + 1;
                }
            }
        }
        // The innermost open element is named, since its closing tag is the one due first.
        if (!m_open.empty()) {
            XmlMistake m = At(m_text.size(), "the end of the file", "</" + m_open.back().name + ">");
            m.opened_line = m_open.back().line;
            return m;
        }
        // A default XmlMistake has found set to false: the walk met no mistake of the kinds it
        // looks for.
        return {};
    }

private:
    bool Starts(size_t at, const char* s) const { return m_text.compare(at, std::strlen(s), s) == 0; }

    // Changes next only on success, so after a failure the caller can still report the start of
    // the unterminated piece.
    bool SkipPast(size_t from, const char* end, size_t& next) const {
        size_t e = m_text.find(end, from + 1);
        if (e == std::string::npos) return false;
        next = e + std::strlen(end);
        return true;
    }

    // Moves p past the name. An empty result with p unchanged means that no name starts there.
    std::string Name(size_t& p) const {
        size_t start = p;
        while (p < m_text.size() && IsNameChar(m_text[p])) ++p;
        return m_text.substr(start, p - start);
    }

    // Leaves p on the '>' or "/>" that ends the start tag.
    bool Attributes(size_t& p, XmlMistake& bad) const {
        for (;;) {
            while (p < m_text.size() && IsSpace(m_text[p])) ++p;
            if (p >= m_text.size()) {
                bad = At(p, "the end of the file", "> to end the tag");
                return false;
            }
            // A '/' without a '>' right after it does not end the tag; it falls through to the
            // empty name below and is reported there.
            if (m_text[p] == '>' || m_text.compare(p, 2, "/>") == 0) return true;
            const size_t attrStart = p;
            std::string attr = Name(p);
            if (attr.empty()) {
                bad = At(p, std::string("\"") + m_text[p] + "\"", "an attribute name, > or />");
                return false;
            }
            while (p < m_text.size() && IsSpace(m_text[p])) ++p;
            if (p >= m_text.size() || m_text[p] != '=') {
                bad = At(p, "attribute " + attr + " without a value", "=\"...\"");
                return false;
            }
            ++p;
            while (p < m_text.size() && IsSpace(m_text[p])) ++p;
            if (p >= m_text.size() || (m_text[p] != '"' && m_text[p] != '\'')) {
                bad = At(p, "attribute " + attr + " without quotes", "a value in quotes");
                return false;
            }
            const char quote = m_text[p];
            size_t close = m_text.find(quote, p + 1);
            size_t lt = m_text.find('<', p + 1);
            // XML does not allow a raw '<' in an attribute value, so one before the next quote
            // means the closing quote was forgotten. In <a b="x><c d="y"/> the value opens at
            // offset 5, the next '<' is at 8 and the next quote at 13. The mistake is reported at
            // b, offset 3, and not at the later quote that would seem to close it.
            if (close == std::string::npos || (lt != std::string::npos && lt < close)) {
                bad = At(attrStart, "attribute " + attr + " whose value is not closed", std::string(1, quote));
                return false;
            }
            p = close + 1;
        }
    }

    int LineAt(size_t offset) const {
        int line = 1;
        for (size_t k = 0; k < offset && k < m_text.size(); ++k)
            if (m_text[k] == '\n') ++line;
        return line;
    }

    XmlMistake At(size_t offset, std::string what, std::string expected) const {
        XmlMistake m;
        m.found = true;
        m.line = LineAt(offset);
        m.column = ColumnAt(m_text, offset);
        m.what = std::move(what);
        m.expected = std::move(expected);
        return m;
    }

    const std::string& m_text;
    std::vector<Open> m_open;
};

}  // namespace

// Example: in "ab\ncd" offset 4 is the 'd'. The line feed is found at 2, the line starts at 3, and
// the one character before the offset makes the column 2.
int ColumnAt(const std::string& text, size_t offset) {
    if (offset > text.size()) offset = text.size();
    // The search starts one byte before the offset, so an offset on a line feed belongs to the
    // line it ends. Offset 0 is handled apart because 0 - 1 would wrap round and search the whole
    // text.
    size_t lineStart = offset == 0 ? 0 : text.rfind('\n', offset - 1);
    lineStart = lineStart == std::string::npos ? 0 : (offset == 0 ? 0 : lineStart + 1);
    int column = 1;
    for (size_t k = lineStart; k < offset; ++k)
        if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) ++column;
    return column;
}

XmlMistake LocateXmlMistake(const std::string& text) { return Walker(text).Run(); }
