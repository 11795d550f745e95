// The window at its default size in each of the four languages: every dashboard header and the
// widest value each column shows fit their column, every control of every Settings tab lies
// inside the visible page (or the page scrolls and shows its scrollbar), the tab captions fit,
// and translated values read translated. Screenshots of the five pages in each language are
// kept in <build>/test-artifacts/languages/.
#include <sys/stat.h>
#include <wx/aui/auibook.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/notebook.h>
#include <wx/scrolwin.h>
#include <wx/xrc/xmlres.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/config/AppPaths.h"
#include "gui/AboutPanel.h"
#include "gui/dashboard/DashboardPanel.h"
#include "gui/settings/EnvVarDialog.h"
#include "gui/widgets/OneFontTabArt.h"
#include "gui/settings/SettingsPanel.h"
#include "gui/dashboard/StatsListCtrl.h"
#include "gui_test_support.h"

using namespace guitest;

namespace {

struct Language {
    const char* name;  // artifact names and test names
    wxLanguage language;
    const char* systemLocale;  // generated for the test when localedef is there
};

const Language kLanguages[] = {
    {"en", wxLANGUAGE_ENGLISH_US, "en_US"},
    {"zh_CN", wxLANGUAGE_CHINESE_CHINA, "zh_CN"},
    {"zh_TW", wxLANGUAGE_CHINESE_TAIWAN, "zh_TW"},
    {"ja", wxLANGUAGE_JAPANESE, "ja_JP"},
};

// The system locales exist only when generated: into a private folder, once per build tree.
void GenerateLocale(const std::string& folder, const std::string& name) {
    const std::string target = folder + "/" + name + ".UTF-8";
    struct stat st;
    if (stat(target.c_str(), &st) == 0) return;
    wxFileName::Mkdir(folder, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
    const std::string command = "localedef -i " + name + " -f UTF-8 '" + target + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "note: could not generate the %s locale\n", name.c_str());
}

class LanguageLayout : public MainFrameTest, public ::testing::WithParamInterface<Language> {
  protected:
    void SetUp() override {
        const Language& lang = GetParam();
        const std::string locales = std::string(TANDREL_ARTIFACTS_DIR) + "/../test-locales";
        GenerateLocale(locales, lang.systemLocale);
        m_locpath = std::make_unique<testsupport::ScopedEnv>("LOCPATH", locales.c_str());
        m_locale = std::make_unique<wxLocale>();
        {
            wxLogNull quiet;  // without the generated locale the catalogs still load
            m_locale->Init(lang.language, wxLOCALE_LOAD_DEFAULT);
        }
        wxLocale::AddCatalogLookupPathPrefix(wxString::FromUTF8(GetResourcesDir() + "/locale"));
        m_locale->AddCatalog("tandrel_agent");
        if (lang.language != wxLANGUAGE_ENGLISH_US) {
            ASSERT_NE(wxGetTranslation("Dashboard"), "Dashboard") << "no catalog for " << lang.name;
        }
        CreateFrame(false);
        testsupport::RunLoopFor(100);
    }
    void TearDown() override {
        MainFrameTest::TearDown();
        m_locale.reset();
        m_locpath.reset();
    }

    // Every control of every Settings tab lies inside the visible page, or the page scrolls.
    void CheckEverySettingsControl(const std::string& shotPrefix);

    void Screenshot(const std::string& page) {
        SaveScreenshot(Frame(), std::string("languages/") + GetParam().name + "-" + page + ".png");
    }

    std::unique_ptr<testsupport::ScopedEnv> m_locpath;
    std::unique_ptr<wxLocale> m_locale;
};

// Every window below root that a user works with (labels included), with the rectangle it
// takes in root's client coordinates.
void CollectControls(wxWindow* window, std::vector<wxWindow*>& into) {
    for (wxWindow* child : window->GetChildren()) {
        if (!child->IsShown()) continue;
        if (dynamic_cast<wxPanel*>(child) == nullptr || dynamic_cast<wxScrolledWindow*>(child) != nullptr) {
            if (dynamic_cast<wxScrolledWindow*>(child) == nullptr) into.push_back(child);
        }
        CollectControls(child, into);
    }
}

std::string Describe(wxWindow* control) {
    wxString label = control->GetLabel();
    return wxString(control->GetClassInfo()->GetClassName()).utf8_string() + " '" +
           control->GetName().utf8_string() + "' \"" + label.utf8_string() + "\"";
}

}  // namespace

TEST_P(LanguageLayout, DashboardColumnsShowTheirHeadersAndWidestValues) {
    StatsListCtrl* stats = Frame()->Dashboard()->Stats();
    ASSERT_NE(stats, nullptr);
    // Widest values of each column: an ISO time with a zone, a long spec path, a count with
    // failures, a failed result, a long duration.
    testsupport::ScopedEnv zone("TZ", "UTC0");
    tzset();
    Frame()->AddStatsRow("2024-12-31T23:59:59+10:00", "spec/checkout/payment_spec.rb", 12345, 678, false,
                         "12345.678");
    Frame()->AddStatsRow("2024-12-31T23:59:58+10:00", "spec/a_spec.rb", 10, 0, true, "0.5");
    testsupport::RunLoopFor(50);

    for (int column = 0; column < stats->GetColumnCount(); ++column) {
        wxListItem header;
        header.SetMask(wxLIST_MASK_TEXT);
        stats->GetColumn(column, header);
        const int width = stats->GetColumnWidth(column);
        int needed = stats->GetTextExtent(header.GetText()).GetWidth();
        for (int row = 0; row < stats->GetItemCount(); ++row)
            needed = std::max(needed, stats->GetTextExtent(stats->GetItemText(row, column)).GetWidth());
        EXPECT_GE(width, needed + 8) << "column " << column << " \"" << header.GetText().utf8_string()
                                     << "\"";
    }
    // The columns fit the list as it is shown at the default size: no horizontal scrolling.
    int total = 0;
    for (int column = 0; column < stats->GetColumnCount(); ++column) total += stats->GetColumnWidth(column);
    EXPECT_LE(total, stats->GetClientSize().GetWidth());
    // The time of day shows in local time and the result reads in the language.
    EXPECT_EQ(stats->GetItemText(0, 0), " 2024-12-31 13:59:59");
    EXPECT_EQ(stats->GetItemText(0, 3), wxGETTEXT_IN_CONTEXT("test result", "Failed"));
    EXPECT_EQ(stats->GetItemText(1, 3), wxGETTEXT_IN_CONTEXT("test result", "OK"));
    if (GetParam().language != wxLANGUAGE_ENGLISH_US) {
        EXPECT_NE(stats->GetItemText(0, 3), "Failed") << "the result is not translated";
    }
    Screenshot("1-dashboard");
}

TEST_P(LanguageLayout, EverySettingsControlLiesInsideTheVisiblePage) { CheckEverySettingsControl("2-settings-"); }

// Values as long as a lab gives them, in a script whose glyphs are taller than Latin ones: the
// rows must not grow until the last ones fall off the page.
TEST_P(LanguageLayout, SettingsStayWholeWithLongValuesInTheirScript) {
    Frame()->Destroy();
    ASSERT_TRUE(WaitUntilFrameDeleted(5000));
    std::string xml = ConfigXml(false);
    const std::string name = "\xE6\xA4\x9C\xE8\xA8\xBC\xE7\x94\xA8\xE3\x82\xA8\xE3\x83\xBC\xE3\x82\xB8"
                             "\xE3\x82\xA7\xE3\x83\xB3\xE3\x83\x88\xE7\xAC\xAC\xE4\xB8\x83\xE5\x8F\xB7"
                             "\xE6\xA9\x9F";  // 検証用エージェント第七号機
    std::string longName;
    for (int i = 0; i < 6; ++i) longName += name;
    xml.replace(xml.find("GuiTestAgent"), std::string("GuiTestAgent").size(), longName);
    const std::string results = "<test_results_dir archive=\"true\">";
    xml.replace(xml.find(results), results.size(), results + ConfigDir() + "/" + longName + "/" + longName);
    testsupport::WriteFile(ConfigDir() + "/agent-config.xml", xml);
    OpenFrame();
    testsupport::RunLoopFor(100);
    CheckEverySettingsControl("6-long-values-settings-");
    Frame()->PageBook()->SetSelection(0);
    testsupport::RunLoopFor(50);
    Screenshot("6-long-values-dashboard");
}

void LanguageLayout::CheckEverySettingsControl(const std::string& shotPrefix) {
    Frame()->PageBook()->SetSelection(1);
    testsupport::RunLoopFor(50);
    auto* notebook = dynamic_cast<wxNotebook*>(
        Frame()->Settings()->FindWindow(wxXmlResource::GetXRCID("ID_NOTEBOOK_SETTINGS")));
    ASSERT_NE(notebook, nullptr);
    for (size_t tab = 0; tab < notebook->GetPageCount(); ++tab) {
        notebook->SetSelection(tab);
        testsupport::RunLoopFor(80);
        wxWindow* page = notebook->GetPage(tab);
        SCOPED_TRACE("tab \"" + notebook->GetPageText(tab).utf8_string() + "\"");
        auto* scrolled = dynamic_cast<wxScrolledWindow*>(page);
        const bool scrolls =
            scrolled && (scrolled->GetVirtualSize().GetHeight() > scrolled->GetClientSize().GetHeight());
        if (scrolls) {
            EXPECT_TRUE(scrolled->HasScrollbar(wxVERTICAL))
                << "the page is taller than shown but has no scrollbar";
        }
        const wxRect visible(page->GetScreenPosition(), page->GetClientSize());
        std::vector<wxWindow*> controls;
        CollectControls(page, controls);
        ASSERT_FALSE(controls.empty());
        for (wxWindow* control : controls) {
            const wxRect rect(control->GetScreenPosition(), control->GetSize());
            if (!scrolls) {
                EXPECT_TRUE(visible.Contains(rect)) << Describe(control) << " lies outside the page";
            }
            // Controls of one page never overlap each other (labels inside a control excepted).
            for (wxWindow* other : controls) {
                if (other == control || other->GetParent() == control || control->GetParent() == other)
                    continue;
                if (other < control) continue;
                const wxRect otherRect(other->GetScreenPosition(), other->GetSize());
                EXPECT_FALSE(rect.Intersects(otherRect))
                    << Describe(control) << " overlaps " << Describe(other);
            }
        }
        Screenshot(shotPrefix + std::to_string(tab + 1));
    }
}

// The environment dialog's hint wraps in every script, so the dialog stays about as wide as its
// fields; everything in it lies inside it.
TEST_P(LanguageLayout, EnvironmentDialogHintWrapsAndTheDialogStaysNarrow) {
    Frame()->PageBook()->SetSelection(1);
    testsupport::RunLoopFor(50);
    auto* add = dynamic_cast<wxButton*>(Frame()->Settings()->FindWindow(wxXmlResource::GetXRCID("ID_NEW_ENV")));
    ASSERT_NE(add, nullptr);
    Click(add);
    EnvVarDialog* dialog = nullptr;
    for (wxWindow* window : wxTopLevelWindows)
        if (auto* found = dynamic_cast<EnvVarDialog*>(window)) dialog = found;
    ASSERT_NE(dialog, nullptr);
    testsupport::RunLoopUntil([&] { return dialog->IsShownOnScreen(); }, 3000);
    testsupport::RunLoopFor(100);
    EXPECT_LE(dialog->GetSize().GetWidth(), dialog->FromDIP(640)) << "the hint did not wrap";
    const wxRect inside(dialog->GetScreenPosition(), dialog->GetClientSize());
    std::vector<wxWindow*> controls;
    CollectControls(dialog, controls);
    for (wxWindow* control : controls) {
        const wxRect rect(control->GetScreenPosition(), control->GetSize());
        EXPECT_TRUE(inside.Contains(rect)) << Describe(control) << " lies outside the dialog";
    }
    SaveScreenshot(dialog, std::string("languages/") + GetParam().name + "-7-environment-dialog.png");
    Click(dialog->FindWindow(wxID_CANCEL));
    testsupport::RunLoopFor(50);
}

TEST_P(LanguageLayout, TabCaptionsFitAndTheOtherPagesAreReadable) {
    wxAuiNotebook* book = Frame()->PageBook();
    for (size_t page = 0; page < book->GetPageCount(); ++page) {
        book->SetSelection(page);
        testsupport::RunLoopFor(50);
        wxAuiTabCtrl* tabs = nullptr;
        int index = 0;
        ASSERT_TRUE(book->FindTab(book->GetPage(page), &tabs, &index));
        // Measured below with the bar's own look, which must draw the selected caption in the
        // font it measures (a bold one drawn wider than measured lost its last glyph).
        auto* look = dynamic_cast<OneFontTabArt*>(tabs->GetArtProvider());
        ASSERT_NE(look, nullptr) << "the tab bar draws with a look of its own making";
        EXPECT_EQ(look->Font(), Frame()->GetFont());
        wxWindowDC dc(tabs);
        int extent = 0;
        const wxSize tabSize =
            tabs->GetArtProvider()->GetTabSize(dc, tabs, book->GetPageText(page), book->GetPageBitmap(page),
                                               true, wxAUI_BUTTON_STATE_HIDDEN, &extent);
        EXPECT_LE(tabSize.GetWidth(),
                  tabs->GetClientSize().GetWidth() / static_cast<int>(book->GetPageCount()) + 60)
            << "tab \"" << book->GetPageText(page).utf8_string() << "\"";
        // The caption is drawn whole when every tab fits the bar at its full width.
        int all = 0;
        for (size_t other = 0; other < book->GetPageCount(); ++other)
            all += tabs->GetArtProvider()
                       ->GetTabSize(dc, tabs, book->GetPageText(other), book->GetPageBitmap(other),
                                    other == page, wxAUI_BUTTON_STATE_HIDDEN, &extent)
                       .GetWidth();
        EXPECT_LE(all, tabs->GetClientSize().GetWidth())
            << "the tabs do not fit with \"" << book->GetPageText(page).utf8_string() << "\" selected";
        if (page == 0) continue;
        static const char* const names[] = {"1-dashboard", "2-settings", "3-test-output", "4-log", "5-about"};
        if (page != 1) Screenshot(names[page]);
    }
    // Language names show in their own script beside the English name.
    Frame()->PageBook()->SetSelection(4);
    auto* choice =
        dynamic_cast<wxChoice*>(Frame()->About()->FindWindow(wxXmlResource::GetXRCID("ID_CHOICE_LOCALE")));
    ASSERT_NE(choice, nullptr);
    ASSERT_EQ(choice->GetCount(), 4u);
    EXPECT_NE(choice->GetString(1).Find(wxString::FromUTF8("简体中文")), wxNOT_FOUND)
        << choice->GetString(1).utf8_string();
    EXPECT_NE(choice->GetString(2).Find(wxString::FromUTF8("繁體中文")), wxNOT_FOUND)
        << choice->GetString(2).utf8_string();
    EXPECT_NE(choice->GetString(3).Find(wxString::FromUTF8("日本語")), wxNOT_FOUND)
        << choice->GetString(3).utf8_string();
    const int needed = choice->GetTextExtent(choice->GetString(1)).GetWidth();
    EXPECT_GE(choice->GetSize().GetWidth(), needed + 20) << "the language names are cut";
}

INSTANTIATE_TEST_SUITE_P(Languages, LanguageLayout, ::testing::ValuesIn(kLanguages),
                         [](const ::testing::TestParamInfo<Language>& info) {
                             return std::string(info.param.name);
                         });
