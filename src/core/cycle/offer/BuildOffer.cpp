/*
 * Turns an offered build into one with local paths, or refuses it with messages. Resolve looks for
 * the checkout first and then for the test folder inside it, and FirstTime silences a refusal that
 * repeats the last one. Refuse then writes the trace, the log lines and both channels. The last
 * refused build and folder are kept between calls without a lock, so Resolve must stay on one
 * thread.
 */
#include "core/cycle/offer/BuildOffer.h"

#include <wx/intl.h>
#include <wx/log.h>

#include "core/config/AppPaths.h"
#include "core/cycle/offer/CheckoutFolder.h"
#include "core/log/Console.h"
#include "core/log/LogText.h"

BuildOffer::BuildOffer(Channels channels) : m_channels(std::move(channels)) {}

std::optional<BuildAssignment> BuildOffer::Resolve(BuildAssignment build, const std::string& state) {
    const std::string checkout = FirstExistingCandidate(build.agent_work_dir);
    // With "/a;/b" and test folder "spec", where only /b exists, this gives "/b/spec". With no
    // checkout found it stays the whole list "/a;/b", which the refusal then shows.
    const std::string folder = checkout.empty() ? build.agent_work_dir : checkout + "/" + build.ui_tests_dir;
    const bool missing = checkout.empty() || !DirectoryExists(folder);
    // The server offers the same build at every poll: a refusal already said stays silent.
    if (missing && !FirstTime(build.build_id, folder)) return std::nullopt;
    PrintTrace("Start build: " + state + "\n");
    if (checkout.empty()) {
        Refuse(build, true, folder, "[INFO] checkout dir " + CutForLog(folder) + " not exists\n");
        return std::nullopt;
    }
    if (missing) {
        Refuse(build, false, folder, "[INFO] spec dir " + CutForLog(folder) + " not exists \n");
        return std::nullopt;
    }
    // Taking a build forgets the last refusal, so if the same folder goes missing later it is
    // reported again.
    m_refusedBuild = 0;
    m_refusedFolder.clear();
    build.agent_work_dir = checkout;
    build.ui_tests_dir = folder;
    return build;
}

bool BuildOffer::FirstTime(int64_t buildId, const std::string& folder) {
    // Just one refusal is remembered: two refused builds offered in turn would each be reported
    // every time. The folder counts too, so a corrected but still missing path gets a new message.
    if (buildId == m_refusedBuild && folder == m_refusedFolder) return false;
    m_refusedBuild = buildId;
    m_refusedFolder = folder;
    return true;
}

void BuildOffer::Refuse(const BuildAssignment& build, bool checkout, const std::string& folder,
                        const std::string& trace) {
    PrintTrace(trace);
    const std::string warning = CutForLog(build.app_name) + "'s " +
                                (checkout ? "checked out directory" : "test directory") + ": " +
                                CutForLog(folder) + " not exists on the agent machine";
    wxLogMessage("[ WARN]: %s, ignore the build.", wxString::FromUTF8(warning));
    m_channels.logDetail("WARN", warning);
    const std::string text = NotTakenText(build, checkout, folder);
    wxLogMessage("[WARN] %s", wxString::FromUTF8(text));
    m_channels.notTaken(build.build_id, text);
}

// A ';' in the folder means no candidate of a list was found, which needs the plural wording; the
// test folder case is decided first, by the flag alone.
std::string BuildOffer::NotTakenText(const BuildAssignment& build, bool checkout, const std::string& folder) {
    const wxString id = wxString::Format("%lld", static_cast<long long>(build.build_id));
    const wxString app = wxString::FromUTF8(CutForLog(build.app_name));
    const wxString where = wxString::FromUTF8(CutForLog(folder));
    wxString text;
    if (!checkout)
        text = wxString::Format(
            _("Build %s of application \"%s\" is not taken: its test folder %s does not exist on "
              "this machine; add it to the checkout there or correct the build's test folder on "
              "the server"),
            id, app, where);
    else if (folder.find(';') != std::string::npos)
        text = wxString::Format(
            _("Build %s of application \"%s\" is not taken: none of its checkout folders %s exists "
              "on this machine; check it out there or correct the build's folder on the server"),
            id, app, where);
    else
        text = wxString::Format(
            _("Build %s of application \"%s\" is not taken: its checkout folder %s does not exist "
              "on this machine; check it out there or correct the build's folder on the server"),
            id, app, where);
    return text.utf8_string();
}
