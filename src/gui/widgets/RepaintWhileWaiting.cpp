/*
 * Sets and clears a wait hook that lets the active event loop, if any, process UI-category events.
 */
#include "gui/widgets/RepaintWhileWaiting.h"

#include <wx/evtloop.h>

#include "core/run/process/SyncCommand.h"

void RepaintWindowsWhileCommandsRun() {
    SetSyncCommandWaitHook([] {
        if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->YieldFor(wxEVT_CATEGORY_UI);
    });
}

void StopRepaintingWhileCommandsRun() { SetSyncCommandWaitHook({}); }
