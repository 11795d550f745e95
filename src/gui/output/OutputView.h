// The Test Output page's text: a virtual list that asks for the lines it draws, so tens of
// megabytes of output cost the window only what is on screen. It keeps the page's text in an
// OutputBuffer, plus the live preview of a running child. Lines can be selected, copied
// (Ctrl+C), searched (Ctrl+F) and the whole text saved.
#pragma once

#include <wx/fdrepdlg.h>
#include <wx/listctrl.h>

#include <string>
#include <string_view>

#include "core/run/process/OutputBuffer.h"

class OutputView : public wxListCtrl {
  public:
    explicit OutputView(wxWindow* parent, wxWindowID id = wxID_ANY);
    ~OutputView() override;

    void AppendText(std::string_view text);
    void AppendRange(const OutputRange& range);
    void Clear();
    // Called before a test's (or command's) output is added: when the output already on the page
    // is over the limits, its oldest lines are dropped, and a first line says how much went. The
    // running test's lines are never dropped, as they are not on the page yet.
    void MakeRoomForNextOutput();
    // Older output kept, in bytes and lines; past either, it is cut to three quarters of both.
    void SetOlderOutputLimits(size_t bytes, size_t lines);
    size_t DroppedBytes() const { return m_droppedBytes; }
    // The preview of one running child (another child's lines wait for their end).
    void ShowLive(const void* source, const OutputRange& lines);
    void EndLive(const void* source);

    size_t LineCount() const;
    // The bytes of a line without its line end.
    std::string LineText(size_t line) const;
    // Whether the line has no bytes but its line end (cheap, however long the line).
    bool LineIsEmpty(size_t line) const;
    // The line with its line end, as copied and saved.
    std::string LineWithEnd(size_t line) const;
    // Everything shown: the page's text, then the preview.
    std::string AllText() const;

    void SelectLines(size_t first, size_t last);
    // The bytes of the selected lines, each with its line end as in the output.
    std::string SelectedText() const;
    // Puts SelectedText() on the clipboard; false when there is no selection or no clipboard.
    bool CopySelection();
    // Writes every byte shown; false when the file cannot be written completely.
    bool SaveTo(const std::string& path) const;
    // Selects and shows the next line containing text, starting after the focused line;
    // false (and a bell) when no line contains it.
    bool Find(const std::string& text, bool forward, bool matchCase);
    void ShowFindDialog();

  protected:
    wxString OnGetItemText(long item, long column) const override;

  private:
    void LinesChanged(size_t before);
    // The buffer and line within it for a line of the view.
    const OutputBuffer& BufferOf(size_t line, size_t& local) const;
    void OnKeyDown(wxKeyEvent& event);
    void OnFind(wxFindDialogEvent& event);
    void OnFindClose(wxFindDialogEvent& event);
    void OnSize(wxSizeEvent& event);
    void FitColumn();

    OutputBuffer m_text;
    OutputBuffer m_live;
    // The last preview after its child ended, until the child's final text arrives.
    OutputBuffer m_previewed;
    const void* m_liveSource = nullptr;
    // Enough for hundreds of ordinary tests; weeks of tests would otherwise grow without end.
    size_t m_maxOlderBytes = 8u << 20;
    size_t m_maxOlderLines = 100000;
    // Bytes dropped since the page was last cleared; when non-zero, line 0 is the note saying so.
    size_t m_droppedBytes = 0;
    int m_charWidth = 8;
    wxFindReplaceData m_findData;
    wxFindReplaceDialog* m_findDialog = nullptr;
};
