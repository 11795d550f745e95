// While a command the agent waits for holds the main thread, windows are repainted, and the
// worker threads' events wait until the command has ended (so the build cycle is not re-entered).
#include <gtest/gtest.h>
#include <wx/dcclient.h>
#include <wx/frame.h>
#include <wx/app.h>
#include <wx/panel.h>

#include <cstdlib>
#include <vector>

#include "core/run/process/SyncCommand.h"
#include "gui/widgets/RepaintWhileWaiting.h"
#include "support/TestSupport.h"

TEST(RepaintWhileWaiting, OnlyPaintingHappensDuringTheWait) {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "waiting", wxDefaultPosition, wxSize(300, 200));
    auto* panel = new wxPanel(frame);
    int paints = 0;
    panel->Bind(wxEVT_PAINT, [&](wxPaintEvent&) {
        wxPaintDC dc(panel);
        ++paints;
    });
    frame->Show();
    testsupport::RunLoopFor(300);

    wxEvtHandler receiver;
    int threadEvents = 0;
    receiver.Bind(wxEVT_THREAD, [&](wxThreadEvent&) { ++threadEvents; });

    ExecutionEnv env;
    const char* path = std::getenv("PATH");
    env.vars["PATH"] = path ? path : "/usr/bin:/bin";
    std::vector<std::string> out, err;

    // As in the program: the command runs inside a handler, with the main loop active.
    struct Seen {
        bool done = false;
        int paints = 0, threadEvents = 0;
    } during;
    RepaintWindowsWhileCommandsRun();
    wxTheApp->CallAfter([&] {
        paints = 0;
        panel->Refresh();
        wxQueueEvent(&receiver, new wxThreadEvent(wxEVT_THREAD));
        EXPECT_EQ(RunCommandSync("sleep 0.5", env, out, err), 0);
        during = {true, paints, threadEvents};
    });
    ASSERT_TRUE(testsupport::RunLoopUntil([&] { return during.done; }, 5000));
    StopRepaintingWhileCommandsRun();

    EXPECT_GT(during.paints, 0) << "the window was not repainted during the wait";
    EXPECT_EQ(during.threadEvents, 0) << "a queued event was handled in the middle of the wait";

    EXPECT_TRUE(testsupport::RunLoopUntil([&] { return threadEvents == 1; }, 5000));
    frame->Destroy();
    testsupport::RunLoopFor(50);
}
