// Server text on its way into log lines, load-error text bounds, and the spec guard's rules.
#include <gtest/gtest.h>

#include "core/log/LogText.h"
#include "core/run/SpecPathGuard.h"

namespace {

TEST(CutForLog, EscapesControlsAndCutsAtACharacterBoundary) {
    const std::string ellipsis = "\xE2\x80\xA6";
    struct Row {
        const char* name;
        std::string in;
        size_t limit;
        std::string want;
    } rows[] = {
        {"plain", "OK", 1024, "OK"},
        {"forged line", "bad\r\n[BUILD]: New build #666", 1024, "bad\\r\\n[BUILD]: New build #666"},
        {"tab, bell, DEL",
         "a\tb\x07"
         "c\x7F",
         1024, "a\\tb\\x07c\\x7F"},
        {"unicode line breaks",
         "a\xC2\x85"
         "b\xE2\x80\xA8"
         "c\xE2\x80\xA9",
         1024, "a\\u{0085}b\\u{2028}c\\u{2029}"},
        {"cut", std::string(2000, 'x'), 1024, std::string(1024, 'x') + ellipsis + " (2000 bytes)"},
        // "é" is two bytes: the cut never splits it, so the line stays valid UTF-8.
        {"cut before a split character", "abc\xC3\xA9", 4, "abc" + ellipsis + " (5 bytes)"},
        {"escape not split", "ab\n", 3, "ab" + ellipsis + " (3 bytes)"},
        {"invalid UTF-8 kept",
         "a\xFF"
         "b",
         1024,
         "a\xFF"
         "b"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CutForLog(row.in, row.limit), row.want);
    }
}

TEST(KeepHeadAndTail, KeepsBothEndsAndSaysWhatWasCut) {
    EXPECT_EQ(KeepHeadAndTail("short", 2, 3), "short");
    EXPECT_EQ(KeepHeadAndTail("HHHHmiddleTTTT", 4, 4), "HHHH\n\xE2\x80\xA6 6 bytes cut \xE2\x80\xA6\nTTTT");
    // Boundaries move back to the start of a character: "é" stays whole on either side.
    EXPECT_EQ(KeepHeadAndTail("a\xC3\xA9xxxxx\xC3\xA9", 2, 2),
              "a\n\xE2\x80\xA6 7 bytes cut \xE2\x80\xA6\n\xC3\xA9");
}

TEST(SpecDerivedArguments, EveryFrameworkAndTheOptionRule) {
    TestRun run;
    run.build_id = 7;
    struct Row {
        std::string script, specFile;
        std::vector<std::string> want;
        bool refused;
    } rows[] = {
        {"/c/spec/a_spec.rb", "a_spec.rb", {"/c/spec/a_spec.rb"}, false},
        {"/c/spec/f.feature", "f.feature", {"/c/spec/f.feature"}, false},
        {"/c/spec/t.py", "t.py", {"/c/spec/t.py"}, false},
        {"/c/spec/m.js", "m.js", {"/c/spec/m.js"}, false},
        {"/c/spec/--output=..ts", "--output=..ts", {"--output=."}, true},
        {"/c/spec/x/Foo.class", "x/Foo.class", {"/c/spec/x/build.xml", "x/Foo"}, false},
        {"/c/spec/-Foo.class", "-Foo.class", {"/c/spec/build.xml", "-Foo"}, true},
        {"/c/spec/a.cs", "--a.cs", {}, false},
        // A relative script path (never from a build, but the rule holds for any caller).
        {"-k.py", "-k.py", {"-k.py"}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script);
        run.script_path = row.script;
        run.spec_file = row.specFile;
        EXPECT_EQ(SpecDerivedArguments(row.script, run), row.want);
        EXPECT_EQ(RefuseSpec(run, "/c").find("would be read as an option") != std::string::npos, row.refused);
    }
}

TEST(IsInsideFolder, FoldsDotsAndWholeNamesOnly) {
    EXPECT_TRUE(IsInsideFolder("/c/spec/a.py", "/c"));
    EXPECT_TRUE(IsInsideFolder("/c/spec/../a.py", "/c/"));
    EXPECT_FALSE(IsInsideFolder("/c/spec/../../etc/passwd", "/c"));
    EXPECT_FALSE(IsInsideFolder("/cc/a.py", "/c")) << "a sibling with the same prefix is outside";
}

}  // namespace

// A text too large to hold, cut from its two ends, comes out as the whole text would.
TEST(KeepHeadAndTail, PartsOfATextCutAsTheWholeWouldBe) {
    const std::string whole = "HHHH\xC3\xA9" + std::string(40, 'm') + "\xC3\xA9TTTT";
    for (size_t head : {3u, 4u, 5u}) {
        for (size_t tail : {4u, 5u, 6u}) {
            SCOPED_TRACE("head " + std::to_string(head) + ", tail " + std::to_string(tail));
            const std::string first = whole.substr(0, head + 8);
            const std::string last = whole.substr(whole.size() - tail - 8);
            const size_t unread = whole.size() - first.size() - last.size();
            EXPECT_EQ(KeepHeadAndTailOfParts(first, unread, last, head, tail), KeepHeadAndTail(whole, head, tail));
        }
    }
}
