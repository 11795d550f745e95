// The window on a machine whose only locales are C and C.UTF-8 (no locale of the chosen language,
// as on a fresh server): every label and button still has its text, in every language. The
// layout tests elsewhere generate the languages' locales and would not see a text the toolkit
// could not convert. Screenshots of every page are kept in <build>/test-artifacts/c-utf8/.
#include <wx/aui/auibook.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/filename.h>
#include <wx/notebook.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>

#include <clocale>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/config/AppPaths.h"
#include "core/config/Translations.h"
#include "gui/DashboardPanel.h"
#include "gui/StatsListCtrl.h"
#include "gui/TestOutputPanel.h"
#include "gui_test_support.h"

using namespace guitest;

namespace {

struct OnlyCLanguage {
    const char* name;
    const char* code;            // as the About page writes it to locale.txt
    const char* saveOutputText;  // the Test Output page's save button in that language
};

const OnlyCLanguage kOnlyC[] = {
    {"en", "en", "Save output…"},
    {"zh_CN", "zh_CN", "保存输出…"},
    {"zh_TW", "zh_TW", "儲存輸出…"},
    {"ja", "jp", "出力を保存…"},
};

// Controls whose text is data filled in later (empty until then), not a label of the window:
// the running build and test, and the tool versions Detect finds. The command table's check
// boxes stand under column headers and have no text of their own.
bool IsDataOrTableCell(const std::string& name) {
    static const std::set<std::string> data = {"ID_STATIC_BUILD", "ID_STATIC_TEST"};
    auto endsWith = [&](const char* tail) {
        const std::string t = tail;
        return name.size() >= t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
    };
    return data.count(name) || endsWith("_VERSION") || name.rfind("ID_CHECKBOX_ENABLED_", 0) == 0 ||
           name.rfind("ID_CHECKBOX_RUN_IN_BACKGROUND_", 0) == 0 || name.rfind("ID_CHECKBOX_RUN_BEFORE_TEST_", 0) == 0;
}

void CollectLabelled(wxWindow* window, std::vector<wxWindow*>& into) {
    for (wxWindow* child : window->GetChildren()) {
        if (dynamic_cast<wxButton*>(child) || dynamic_cast<wxCheckBox*>(child) ||
            dynamic_cast<wxRadioButton*>(child) || dynamic_cast<wxStaticText*>(child))
            into.push_back(child);
        CollectLabelled(child, into);
    }
}

class OnlyCUtf8 : public MainFrameTest, public ::testing::WithParamInterface<OnlyCLanguage> {
  protected:
    void SetUp() override {
        m_oldLocale = std::setlocale(LC_ALL, nullptr);
        // What a process starts with when the language's locale does not exist.
        std::setlocale(LC_ALL, "C");
        m_locpath = std::make_unique<testsupport::ScopedEnv>("LOCPATH", m_noLocales.path().c_str());
        m_configDir = std::make_unique<testsupport::ScopedEnv>("TANDREL_AGENT_CONFIG_DIR", m_config.path().c_str());
        testsupport::WriteFile(m_config / "locale.txt", GetParam().code);
        m_locale = LoadUiTranslations();
    }
    void TearDown() override {
        MainFrameTest::TearDown();
        m_locale.reset();
        m_configDir.reset();
        m_locpath.reset();
        std::setlocale(LC_ALL, m_oldLocale.c_str());
    }

    void Screenshot(const std::string& page) {
        MainFrame* frame = Frame();
        frame->Raise();
        frame->Refresh();
        frame->Update();
        testsupport::RunLoopFor(150);
        const wxSize size = frame->GetSize();
        wxBitmap picture(size);
        {
            wxWindowDC window(frame);
            wxMemoryDC memory(picture);
            memory.Blit(0, 0, size.GetWidth(), size.GetHeight(), &window, 0, 0);
        }
        const std::string folder = std::string(TANDREL_ARTIFACTS_DIR) + "/c-utf8";
        wxFileName::Mkdir(folder, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
        EXPECT_TRUE(picture.SaveFile(folder + "/" + GetParam().name + "-" + page + ".png", wxBITMAP_TYPE_PNG));
    }

    void ExpectNoEmptyLabel(const std::string& where) {
        std::vector<wxWindow*> controls;
        CollectLabelled(Frame(), controls);
        EXPECT_GT(controls.size(), 20u);
        for (wxWindow* control : controls) {
            const std::string name = control->GetName().utf8_string();
            if (IsDataOrTableCell(name)) continue;
            EXPECT_FALSE(control->GetLabel().IsEmpty())
                << where << ": " << control->GetClassInfo()->GetClassName() << " " << name << " has no text";
        }
    }

    std::string m_oldLocale;
    testsupport::TempDir m_noLocales;
    testsupport::TempDir m_config;
    std::unique_ptr<testsupport::ScopedEnv> m_locpath;
    std::unique_ptr<testsupport::ScopedEnv> m_configDir;
    std::unique_ptr<wxLocale> m_locale;
};

}  // namespace

TEST_P(OnlyCUtf8, EveryPageHasAllItsTexts) {
    // The fixture's frame over its own folder: the locale file above stays where it was read.
    MainFrame* frame = CreateFrame(false);
    wxAuiNotebook* book = frame->PageBook();
    // Each check below looks at every page's controls, not only those of the pages opened so far.
    frame->Settings();
    frame->TestOutput();
    frame->Log();
    frame->About();
    const char* pages[] = {"1-dashboard", "2-settings", "3-test-output", "4-log", "5-about"};
    for (size_t page = 0; page < book->GetPageCount() && page < 5; ++page) {
        book->SetSelection(page);
        testsupport::RunLoopFor(50);
        if (page == 1) {
            // Each tab of the Settings page, one picture each.
            std::vector<wxWindow*> all;
            std::function<void(wxWindow*)> findBook = [&](wxWindow* w) {
                for (wxWindow* c : w->GetChildren()) {
                    all.push_back(c);
                    findBook(c);
                }
            };
            findBook(book->GetPage(page));
            for (wxWindow* w : all)
                if (auto* tabs = dynamic_cast<wxNotebook*>(w))
                    for (size_t tab = 0; tab < tabs->GetPageCount(); ++tab) {
                        tabs->SetSelection(tab);
                        testsupport::RunLoopFor(50);
                        Screenshot(std::string(pages[page]) + "-" + std::to_string(tab + 1));
                    }
        } else {
            Screenshot(pages[page]);
        }
        ExpectNoEmptyLabel(pages[page]);
    }
    // After a build with every kind of row: each cell fits its column in this language too.
    book->SetSelection(0);
    frame->AddStatsRow("2026-12-16T04:08:11.123456+00:00", "tests/test_api.py", 12, 0, true, "0.42");
    frame->AddStatsRow("2026-12-16 05:10:00", "spec/features/checkout/international/with_a_long_folder/pays_spec.rb",
                       120, 7, false, "3725.5");
    frame->AddEndedStatsRow("2026-12-16 05:20:00", "spec/slow_spec.rb", 0, 0, "", _("Time limit").utf8_string());
    frame->AddEndedStatsRow("2026-12-16 05:21:00", "spec/partial_spec.rb", 4, 1, "61", _("Stopped").utf8_string());
    testsupport::RunLoopFor(100);
    StatsListCtrl* stats = frame->Dashboard()->Stats();
    for (long row = 0; row < stats->GetItemCount(); ++row)
        for (int column = 0; column < stats->GetColumnCount(); ++column)
            EXPECT_LE(stats->GetTextExtent(stats->GetItemText(row, column)).GetWidth() + 8, stats->GetColumnWidth(column))
                << "row " << row << " column " << column << ": " << stats->GetItemText(row, column).utf8_string();
    Screenshot("1-dashboard-after-a-build");
    ASSERT_NE(frame->TestOutput()->SaveButton(), nullptr);
    EXPECT_EQ(frame->TestOutput()->SaveButton()->GetLabel().utf8_string(), GetParam().saveOutputText);
}

INSTANTIATE_TEST_SUITE_P(Languages, OnlyCUtf8, ::testing::ValuesIn(kOnlyC),
                         [](const ::testing::TestParamInfo<OnlyCLanguage>& info) { return std::string(info.param.name); });
