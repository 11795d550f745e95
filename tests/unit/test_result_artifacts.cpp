// Screenshots zip, CDATA stripping, results-folder clean-up and archive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/datetime.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/zipstrm.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/results/ResultArtifacts.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CaptureStdout;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Collects what reaches the activity log while it is alive.
class LogCapture : public wxLog {
  public:
    LogCapture() : m_previous(wxLog::SetActiveTarget(this)) {}
    ~LogCapture() override { wxLog::SetActiveTarget(m_previous); }
    std::vector<std::string> errors, messages;

  protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
        (level == wxLOG_Error ? errors : messages).push_back(msg.utf8_string());
    }

  private:
    wxLog* m_previous;
};

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

struct ZipEntry {
    std::string data;
    wxDateTime time;
    int method;
};

std::map<std::string, ZipEntry> ReadZip(const std::string& path) {
    const std::string bytes = ReadFile(path);
    wxMemoryInputStream raw(bytes.data(), bytes.size());
    wxZipInputStream zip(raw, wxConvUTF8);
    std::map<std::string, ZipEntry> entries;
    for (std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry()); entry; entry.reset(zip.GetNextEntry())) {
        std::string data;
        char buf[4096];
        while (zip.Read(buf, sizeof buf).LastRead() > 0) data.append(buf, zip.LastRead());
        entries[entry->GetName().utf8_string()] = {data, entry->GetDateTime(), entry->GetMethod()};
    }
    EXPECT_EQ(zip.GetLastError(), wxSTREAM_EOF) << "zip " << path << " is damaged";
    return entries;
}

TEST(StripCdataSections, Table) {
    struct Row {
        const char* name;
        std::string in, want;
    };
    const std::vector<Row> rows = {
        {"no section", "<a>text</a>", "<a>text</a>"},
        {"empty document", "", ""},
        {"one section, markers included", "<f><![CDATA[trace <x> ]]></f>", "<f></f>"},
        {"two sections", "<o><![CDATA[out]]></o><e><![CDATA[err]]></e>", "<o></o><e></e>"},
        {"empty section", "a<![CDATA[]]>b", "ab"},
        {"adjacent sections", "<![CDATA[1]]><![CDATA[2]]>", ""},
        {"closing marker ends at the first ]]>", "<![CDATA[a]]>b]]>", "b]]>"},
        {"opening marker inside a section is content", "<![CDATA[a<![CDATA[b]]>c]]>", "c]]>"},
        {"closing marker before any opening stays", "x]]>y<![CDATA[z]]>", "x]]>y"},
        {"unclosed marker leaves the rest unchanged", "a<![CDATA[x]]>b<![CDATA[never closed",
         "ab<![CDATA[never closed"},
        {"opening marker's own brackets do not close it", "<![CDATA[]]", "<![CDATA[]]"},
        {"truncated opening marker", "a<![CDATA", "a<![CDATA"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(StripCdataSections(row.in), row.want);
    }
}

// Big JUnit files carry thousands of captured outputs; stripping must stay linear.
TEST(StripCdataSections, TwentyMegabytesWithThousandsOfSectionsIsFast) {
    const std::string section = "<system-out><![CDATA[" + std::string(4000, 'x') + "]]></system-out>\n";
    std::string doc = "<testsuite>";
    size_t sections = 0;
    while (doc.size() < 20u * 1024 * 1024) {
        doc += section;
        ++sections;
    }
    doc += "</testsuite>";
    const auto start = std::chrono::steady_clock::now();
    const std::string stripped = StripCdataSections(doc);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(stripped.size(), std::string("<testsuite></testsuite>").size() +
                                   sections * std::string("<system-out></system-out>\n").size());
    // Generous for sanitizer builds on a busy machine; erase-and-rescan takes minutes here.
    EXPECT_LT(ms, 3000) << sections << " sections";
    RecordProperty("strip_20mb_ms", static_cast<int>(ms));
}

TEST(ZipScreenshots, PacksOnlyLowerCasePngFilesDirectlyInTheFolder) {
    TempDir dir;
    const std::string shots = dir / "screenshots";
    fs::create_directories(shots + "/sub");
    fs::create_directories(shots + "/folder.png");
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, 'A');
    WriteFile(shots + "/a.png", png);
    WriteFile(shots + "/\xc3\xa9t\xc3\xa9.png", "utf8 name");
    WriteFile(shots + "/b.PNG", "upper");
    WriteFile(shots + "/c.jpg", "jpeg");
    WriteFile(shots + "/.hidden.png", "hidden");
    WriteFile(shots + "/sub/d.png", "nested");
    const std::string zipPath = dir / "screenshots.zip";
    WriteFile(zipPath, "an old archive that must be replaced");

    const std::vector<std::string> listed = ListScreenshots(shots);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
              (std::set<std::string>{shots + "/a.png", shots + "/\xc3\xa9t\xc3\xa9.png"}));

    const wxDateTime before = wxDateTime::Now().Subtract(wxTimeSpan::Seconds(2));
    ASSERT_TRUE(ZipScreenshots(shots, zipPath));
    const wxDateTime after = wxDateTime::Now().Add(wxTimeSpan::Seconds(2));

    const auto entries = ReadZip(zipPath);
    ASSERT_EQ(entries.size(), 2u);
    ASSERT_EQ(entries.count("a.png"), 1u);
    EXPECT_EQ(entries.at("a.png").data, png);
    EXPECT_EQ(entries.at("a.png").method, wxZIP_METHOD_DEFLATE);
    EXPECT_TRUE(entries.at("a.png").time.IsBetween(before, after))
        << entries.at("a.png").time.FormatISOCombined();
    ASSERT_EQ(entries.count("\xc3\xa9t\xc3\xa9.png"), 1u);
    EXPECT_EQ(entries.at("\xc3\xa9t\xc3\xa9.png").data, "utf8 name");
}

// The limits decide what one result carries; every screenshot left out is named in a warning.
TEST(ZipScreenshots, LimitsLeaveOutWhatTheyMustAndSaySo) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, size_t>> files;  // name, size, in the order given
        ScreenshotLimits limits;
        std::vector<std::string> packed, tooLarge, overTotal;
    } rows[] = {
        {"all fit", {{"a.png", 100}, {"b.png", 200}}, {1000, 1000}, {"a.png", "b.png"}, {}, {}},
        {"one over the per-file limit", {{"a.png", 100}, {"big.png", 600}, {"c.png", 50}}, {500, 1000},
         {"a.png", "c.png"}, {"big.png"}, {}},
        {"total reached; a smaller one later still fits",
         {{"a.png", 400}, {"b.png", 400}, {"c.png", 300}, {"d.png", 200}}, {1000, 1000},
         {"a.png", "b.png", "d.png"}, {}, {"c.png"}},
        {"exactly the total", {{"a.png", 500}, {"b.png", 500}}, {1000, 1000}, {"a.png", "b.png"}, {}, {}},
        {"cap of zero: nothing", {{"a.png", 1}}, {1000, 0}, {}, {}, {"a.png"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        std::vector<std::string> paths;
        for (const auto& [name, size] : row.files) {
            WriteFile(dir / name, std::string(size, 'x'));
            paths.push_back(dir / name);
        }
        const std::string zipPath = dir / "screenshots.zip";
        WriteFile(zipPath, "the last test's zip");
        std::vector<std::string> warnings;
        const ScreenshotZip zip =
            PackScreenshots(paths, zipPath, row.limits, [&](const std::string& w) { warnings.push_back(w); });
        ASSERT_TRUE(zip.ok) << zip.error;
        auto names = [&](const std::vector<std::string>& ps) {
            std::vector<std::string> out;
            for (const auto& p : ps) out.push_back(p.substr(p.rfind('/') + 1));
            return out;
        };
        EXPECT_EQ(names(zip.packed), row.packed);
        EXPECT_EQ(names(zip.tooLarge), row.tooLarge);
        EXPECT_EQ(names(zip.overTotal), row.overTotal);
        if (row.packed.empty()) {
            EXPECT_FALSE(fs::exists(zipPath)) << "an old zip must not go out with this result";
        } else {
            const auto entries = ReadZip(zipPath);
            EXPECT_EQ(entries.size(), row.packed.size());
        }
        // One warning per screenshot too large, one naming all those over the total.
        EXPECT_EQ(warnings.size(), row.tooLarge.size() + (row.overTotal.empty() ? 0 : 1))
            << testing::PrintToString(warnings);
        for (const std::string& name : row.tooLarge) {
            const bool named = std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
                return w.find(name) != std::string::npos && w.find("over the limit") != std::string::npos;
            });
            EXPECT_TRUE(named) << name;
        }
        for (const std::string& name : row.overTotal)
            EXPECT_NE(warnings.back().find(name), std::string::npos) << warnings.back();
        for (const std::string& w : warnings) EXPECT_EQ(w.find("the last test"), std::string::npos);
    }
}

// A full disk (here: the file size limit) while zipping leaves no zip at all, not a broken one.
TEST(ZipScreenshots, AWriteFailureLeavesNoZipAndSaysSo) {
    TempDir dir;
    // Random bytes do not compress: the zip must grow past the limit.
    std::string noise(3 << 20, '\0');
    uint32_t x = 12345;
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    WriteFile(dir / "a.png", noise);
    const std::string zipPath = dir / "screenshots.zip";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {1 << 20, 1 << 20};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::vector<std::string> warnings;
        const ScreenshotZip zip = PackScreenshots({dir / "a.png"}, zipPath, ScreenshotLimits(),
                                                  [&](const std::string& w) { warnings.push_back(w); });
        const bool said = warnings.size() == 1 && warnings[0].find("could not be written") != std::string::npos;
        _exit(!zip.ok && !zip.error.empty() && said ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failure was not reported";
    EXPECT_FALSE(fs::exists(zipPath));
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST(ZipScreenshots, ReportsAnArchiveThatCannotBeWritten) {
    TempDir dir;
    WriteFile(dir / "a.png", "png");
    EXPECT_FALSE(ZipScreenshots(dir.path(), dir / "no-such-folder/screenshots.zip"));
}

TEST(RemoveDirectory, RefusesShortPathsAndMissingFolders) {
    const std::string refusal1 =
        "You asked RemoveDirectory() to delete a possible root directory.                       "
        "This is disabled by default.  If you really need to delete \"";
    const std::string refusal2 = "\" please alter the RemoveDirectory() definition.";
    TempDir dir;
    const std::string missing = dir / "never-made";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"/", refusal1 + "/" + refusal2},
        {"/tm", refusal1 + "/tm" + refusal2},
        {missing, missing + " does not exist.  Could not remove directory."},
    };
    for (const auto& [path, message] : rows) {
        SCOPED_TRACE(path);
        LogCapture log;
        EXPECT_FALSE(RemoveDirectory(path));
        EXPECT_EQ(log.errors, std::vector<std::string>{message});
    }
    EXPECT_TRUE(fs::exists("/tmp"));
}

TEST(RemoveDirectory, RemovesTheTreeButNeverFollowsLinks) {
    TempDir dir;
    const std::string outside = dir / "outside";
    fs::create_directories(outside + "/keep");
    WriteFile(outside + "/keep/precious.txt", "still here");
    WriteFile(outside + "/target.txt", "also here");

    const std::string tree = dir / "screenshots";
    fs::create_directories(tree + "/nested/.deeper");
    WriteFile(tree + "/a.png", "1");
    WriteFile(tree + "/.hidden", "2");
    WriteFile(tree + "/nested/.deeper/b", "3");
    fs::create_directory_symlink(outside, tree + "/link-to-folder");
    fs::create_directory_symlink(outside, tree + "/nested/link-to-folder");
    fs::create_symlink(outside + "/target.txt", tree + "/link-to-file");
    fs::create_symlink(dir / "nowhere", tree + "/dangling");

    LogCapture log;
    EXPECT_TRUE(RemoveDirectory(tree + "/"));
    EXPECT_EQ(log.errors, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(ReadFile(outside + "/keep/precious.txt"), "still here");
    EXPECT_EQ(ReadFile(outside + "/target.txt"), "also here");
}

TEST(RemoveDirectory, ReportsWhatCouldNotBeRemovedAndGoesOn) {
    if (geteuid() == 0) GTEST_SKIP() << "root removes files from read-only folders";
    TempDir dir;
    const std::string tree = dir / "shots";
    fs::create_directories(tree + "/locked");
    WriteFile(tree + "/locked/stuck.png", "x");
    WriteFile(tree + "/free.png", "y");
    ASSERT_EQ(chmod((tree + "/locked").c_str(), 0555), 0);

    LogCapture log;
    EXPECT_FALSE(RemoveDirectory(tree));
    chmod((tree + "/locked").c_str(), 0755);
    EXPECT_EQ(log.errors, (std::vector<std::string>{"Could not remove file \"" + tree + "/locked/stuck.png\"",
                                                    "Could not remove directory " + tree + "/locked/",
                                                    "Could not remove directory " + tree + "/"}));
    EXPECT_FALSE(fs::exists(tree + "/free.png"));
}

// A results folder after one test: result, zip, other files, and things that must stay.
struct ResultsFolder {
    TempDir dir;
    std::string results = dir / "results";
    std::string shots = results + "/screenshots";

    ResultsFolder() {
        fs::create_directories(shots);
        fs::create_directories(results + "/cache.d");
        WriteFile(shots + "/a.png", "png");
        WriteFile(results + "/SPEC.result.xml", "<testsuite/>");
        WriteFile(results + "/screenshots.zip", "zip");
        WriteFile(results + "/notes.txt", "notes");
        WriteFile(results + "/README", "no dot");
        WriteFile(results + "/.hidden.xml", "hidden");
    }
    std::set<std::string> Listed() const {
        return {results + "/SPEC.result.xml", results + "/screenshots.zip", results + "/notes.txt"};
    }
};

std::set<std::string> LinesAfter(const std::string& prefix, const std::vector<std::string>& lines) {
    std::set<std::string> rest;
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0) rest.insert(line.substr(prefix.size()));
    return rest;
}

TEST(ArchiveBuildArtifacts, ArchivingOffDeletesEveryFileWithADot) {
    ResultsFolder f;
    CaptureStdout console;
    EXPECT_TRUE(ArchiveBuildArtifacts(f.results, f.shots, false, 7));
    const std::string text = console.Text();

    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(LinesAfter("Delete file: ", lines), f.Listed());
    EXPECT_EQ(Names(f.results), (std::set<std::string>{"README", ".hidden.xml", "cache.d"}));
}

TEST(ArchiveBuildArtifacts, ArchivingOnKeepsXmlAndZipPerTest) {
    ResultsFolder f;
    const std::string before = wxDateTime::Now().Format("%Y%m%d%H%M%S").utf8_string();
    LogCapture log;
    CaptureStdout console;
    EXPECT_TRUE(ArchiveBuildArtifacts(f.results, f.shots, true, 7));
    EXPECT_EQ(console.Text(), "");
    const std::string after = wxDateTime::Now().Format("%Y%m%d%H%M%S").utf8_string();

    EXPECT_EQ(Names(f.results), (std::set<std::string>{"README", ".hidden.xml", "cache.d", "archive"}));
    const std::set<std::string> archived = Names(f.results + "/archive");
    ASSERT_EQ(archived.size(), 1u);
    const std::string name = *archived.begin();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(000007-(\d{14}))"))) << name;
    EXPECT_LE(before, m[1].str());
    EXPECT_LE(m[1].str(), after);

    const std::string folder = f.results + "/archive/" + name;
    EXPECT_EQ(Names(folder), (std::set<std::string>{"SPEC.result.xml", "screenshots.zip"}));
    EXPECT_EQ(ReadFile(folder + "/SPEC.result.xml"), "<testsuite/>");
    EXPECT_EQ(ReadFile(folder + "/screenshots.zip"), "zip");

    std::set<std::string> wantLog;
    for (const std::string& file : f.Listed()) wantLog.insert(file + " to " + folder);
    EXPECT_EQ(LinesAfter("[DEBUG] Archive file: ", log.messages), wantLog);
    EXPECT_EQ(log.errors, std::vector<std::string>{});
}

TEST(ArchiveBuildArtifacts, FolderNameAlwaysGetsFiveZerosAndASameSecondTestDoesNotOverwrite) {
    TempDir dir;
    WriteFile(dir / "SPEC.result.xml", "second run");
    const std::string stamp = wxDateTime::Now().Format("%Y%m%d%H%M%S").utf8_string();
    // An earlier test of the build finished within this second.
    const std::string sameSecond = dir / ("archive/0000012345-" + stamp);
    fs::create_directories(sameSecond);
    WriteFile(sameSecond + "/SPEC.result.xml", "first run");

    LogCapture quiet;
    EXPECT_TRUE(ArchiveBuildArtifacts(dir.path(), dir / "screenshots", true, 12345));
    EXPECT_EQ(ReadFile(sameSecond + "/SPEC.result.xml"), "first run");
    std::set<std::string> names = Names(dir / "archive");
    ASSERT_EQ(names.size(), 2u);
    bool found = false;
    for (const std::string& name : names) {
        ASSERT_TRUE(std::regex_match(name, std::regex(R"(0000012345-\d{14}(-2)?)"))) << name;
        if (ReadFile(dir / ("archive/" + name + "/SPEC.result.xml")) == "second run") found = true;
    }
    EXPECT_TRUE(found);
}

TEST(ArchiveBuildArtifacts, ReportsAnArchiveFolderThatCannotBeMade) {
    ResultsFolder f;
    WriteFile(f.results + "/archive", "a file where the archive folder belongs");
    EXPECT_FALSE(ArchiveBuildArtifacts(f.results, f.shots, true, 7));
    EXPECT_FALSE(ArchiveBuildArtifacts(f.dir / "missing", f.shots, false, 7));
}

}  // namespace
