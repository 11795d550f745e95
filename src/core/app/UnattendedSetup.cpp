/*
 * Applies a server URL, an agent name and environment entries to the agent's XML configuration
 * from the command line. RunConfigureAction starts a console wxWidgets, works out the paths, hands
 * them to ConfigureAgentFile and prints the outcome it gets back. ConfigureAgentFile goes one way:
 * check the values, load or create the document, edit it in memory while noting the changes, then
 * write it once at the end. Because the edits stay in memory until that write, a refused value
 * leaves the file as it was. When an existing file already holds what was asked for, the write is
 * skipped and just the file mode is set.
 */
#include "core/app/UnattendedSetup.h"

#include "core/config/LocateXmlMistake.h"

#include <tinyxml2.h>
#include <wx/app.h>
#include <wx/init.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "core/config/AtomicFile.h"
#include "core/config/AppPaths.h"
#include "core/config/ControlCharacters.h"
#include "core/log/Console.h"
#include "core/settings/SettingsForm.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

constexpr int kWritten = 0;
constexpr int kFileUnusable = 1;
constexpr int kInvalidValue = 2;

// Returns the first child of that name, or appends an empty one at the end of the parent. The
// result is not null, so calls can be nested to reach an inner element. A new element belongs to
// the document, which frees it.
XMLElement* ChildOrCreate(XMLDocument& doc, XMLElement* parent, const char* name) {
    XMLElement* e = parent->FirstChildElement(name);
    if (!e) {
        e = doc.NewElement(name);
        parent->InsertEndChild(e);
    }
    return e;
}

// Accepts null, so a missing element and an empty one both read as an empty string.
std::string TextOf(const XMLElement* e) {
    const char* t = e ? e->GetText() : nullptr;
    return t ? t : "";
}

std::string Shown(const std::string& text) { return text.empty() ? "(none)" : text; }

// An unattended set-up has nobody to notice a URL that no request can use until the first
// poll fails; the scheme and a host are checked here on top of the page's rules.
bool IsUsableServerUrl(const std::string& url) {
    for (const char* scheme : {"http://", "https://"}) {
        const size_t n = std::strlen(scheme);
        // The size test comes first because url[n] needs a character after the scheme; a bare
        // scheme is refused.
        if (url.size() > n && url.compare(0, n, scheme) == 0) {
            const char first = url[n];
            // A host has to begin right after the scheme: a port such as ':8080' or a path such as
            // '/x' in that place means that no host was given. White space anywhere in the URL
            // refuses it too.
            return first != '/' && first != ':' && first != '?' && first != '#' &&
                   url.find_first_of(" \t\r\n") == std::string::npos;
        }
    }
    return false;
}

bool ReadWholeFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    content = text.str();
    return true;
}

}  // namespace

// Plain ASCII ranges are compared, so the result does not depend on the locale. 'API_KEY2' passes;
// '2KEY', 'API-KEY' and an empty name do not.
bool IsValidVariableName(const std::string& name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<AppEnvAssignment> ParseAppEnv(const std::string& text, std::string& why) {
    const size_t colon = text.find(':');
    // The '=' is looked for after the colon, so later ':' and '=' characters belong to the value.
    // 'Shop:MODE=a:b=c' gives the application 'Shop', the name 'MODE' and the value 'a:b=c'.
    const size_t equals = colon == std::string::npos ? std::string::npos : text.find('=', colon + 1);
    if (colon == std::string::npos || equals == std::string::npos) {
        // The text is cut at its first '=', so what follows it, which may be a secret value, is
        // not repeated in the message. Without any '=' the whole text is shown.
        why = "--app-env '" + text.substr(0, text.find('=')) + "…' is not APP:VAR=VALUE";
        return std::nullopt;
    }
    AppEnvAssignment a;
    a.app = TrimTrailingWhiteSpace(TrimLeadingWhiteSpace(text.substr(0, colon)));
    a.name = TrimTrailingWhiteSpace(TrimLeadingWhiteSpace(text.substr(colon + 1, equals - colon - 1)));
    a.value = TrimTrailingWhiteSpace(TrimLeadingWhiteSpace(text.substr(equals + 1)));
    if (a.app.empty()) {
        why = "--app-env " + a.name + ": the application name is empty";
        return std::nullopt;
    }
    if (!IsValidVariableName(a.name)) {
        why = "--app-env " + a.app + ": '" + a.name +
              "' is not a variable name (letters, digits and _, not starting with a digit)";
        return std::nullopt;
    }
    return a;
}

ConfigureOutcome ConfigureAgentFile(const std::string& path, const ConfigureRequest& request,
                                    const std::string& samplePath, const std::string& defaultResultsDir) {
    ConfigureOutcome outcome;
    // Shared exit for every failure: it sets the status and the reason and drops the changes noted
    // so far, so a caller cannot report edits that were not written.
    auto refuse = [&](int status, const std::string& why) {
        outcome.exitStatus = status;
        outcome.error = why;
        outcome.changes.clear();
        return outcome;
    };

    // Every value checked before the file is read, so an invalid one never half-applies.
    // Blanks around a pasted URL are no part of it; a control character inside one is refused
    // as such before any other rule looks at it.
    const std::string url = TrimTrailingWhiteSpace(TrimLeadingWhiteSpace(request.server));
    if (std::string why = ControlCharacterProblem("--server", url); !why.empty()) return refuse(kInvalidValue, why);
    if (std::string why = ControlCharacterProblem("--name", CleanAgentName(request.name)); !why.empty())
        return refuse(kInvalidValue, why);
    const std::string name = CleanAgentName(request.name);
    std::vector<AppEnvAssignment> assignments;
    for (const std::string& text : request.appEnv) {
        std::string why;
        std::optional<AppEnvAssignment> a = ParseAppEnv(text, why);
        if (!a) return refuse(kInvalidValue, why);
        why = ControlCharacterProblem("The application name of --app-env", a->app);
        if (why.empty()) why = ControlCharacterProblem("The value of --app-env for " + a->name, a->value, true);
        if (!why.empty()) return refuse(kInvalidValue, why);
        assignments.push_back(*a);
    }

    // Entities are decoded, and white space inside element text is kept as written, so values this
    // action does not touch come back out unchanged.
    XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    std::string before;
    const bool existed = FileExists(path);
    if (existed) {
        if (!ReadWholeFile(path, before)) return refuse(kFileUnusable, "cannot read " + path);
        // Both tests are needed: a text holding nothing but a comment parses without an error and
        // still has no root element to work on.
        if (doc.Parse(before.c_str(), before.size()) != tinyxml2::XML_SUCCESS || !doc.RootElement()) {
            // The place to fix, as the headless start names it: the parser's own text gives the
            // line where an element began, often far above the typo.
            std::string where;
            if (const XmlMistake m = LocateXmlMistake(before); m.found) {
                where = "line " + std::to_string(m.line) + ", column " + std::to_string(m.column) + ": " + m.what +
                        " where " + m.expected + " was expected";
                if (m.opened_line > 0) where += " (the element opened on line " + std::to_string(m.opened_line) + ")";
            } else {
                where = "line " + std::to_string(doc.ErrorLineNum() > 0 ? doc.ErrorLineNum() : 1) + ": " +
                        (doc.RootElement() || doc.ErrorID() != tinyxml2::XML_SUCCESS ? doc.ErrorName()
                                                                                      : "no root element");
            }
            return refuse(kFileUnusable, "cannot read " + path + " as XML, " + where + "; it was left as it is");
        }
    } else {
        std::string sample;
        // When the sample parses, the document now holds it and this branch has nothing left to
        // do. Any other case goes to the else branch.
        if (!samplePath.empty() && ReadWholeFile(samplePath, sample) &&
            doc.Parse(sample.c_str(), sample.size()) == tinyxml2::XML_SUCCESS && doc.RootElement()) {
        } else {
            // Clear removes whatever a failed parse of the sample left behind before the minimal
            // document is built.
            doc.Clear();
            doc.InsertEndChild(doc.NewDeclaration());
            doc.InsertEndChild(doc.NewElement("config"));
        }
    }
    XMLElement* root = doc.RootElement();
    XMLElement* agent = ChildOrCreate(doc, root, "agent");

    std::string resultsDir = TextOf(agent->FirstChildElement("test_results_dir"));
    // The folder is needed here just for the form check below; it is not written to the file.
    // AgentConfig::ReadFields uses the same limit of two characters, so the two have to change
    // together.
    if (resultsDir.size() <= 2) resultsDir = defaultResultsDir;  // what the agent itself would use
    SettingsCheck check = CheckSettingsForm(url, name, resultsDir);
    if (!check.messages.empty()) {
        std::string text;
        for (const std::string& m : check.messages) text += (text.empty() ? "" : " ") + m;
        return refuse(kInvalidValue, text);
    }
    if (!IsUsableServerUrl(url))
        return refuse(kInvalidValue, "Server URL '" + url + "' must start with http:// or https:// and name a host.");

    XMLElement* urlElement = ChildOrCreate(doc, ChildOrCreate(doc, root, "master"), "url");
    // Values that came from the sample were not in use before, so for a new file the old value is
    // reported as '(none)'.
    const std::string oldUrl = existed ? TextOf(urlElement) : std::string();
    if (oldUrl != url) outcome.changes.push_back("server URL: " + Shown(oldUrl) + " -> " + url);
    urlElement->SetText(url.c_str());

    XMLElement* nameElement = ChildOrCreate(doc, agent, "name");
    const std::string oldName = existed ? TextOf(nameElement) : std::string();
    if (oldName != name) outcome.changes.push_back("agent name: " + Shown(oldName) + " -> " + name);
    nameElement->SetText(name.c_str());

    XMLElement* envs = ChildOrCreate(doc, root, "environment_variables");
    for (const AppEnvAssignment& a : assignments) {
        XMLElement* found = nullptr;
        int count = 0;
        // The loop runs to the end instead of stopping at a match: count must cover all the
        // entries, and if an application and name occur twice, the last such entry is the one
        // updated.
        for (XMLElement* e = envs->FirstChildElement("entry"); e; e = e->NextSiblingElement("entry"), ++count) {
            const char* app = e->Attribute("app_name");
            const char* var = e->Attribute("name");
            if (app && var && a.app == app && a.name == var) found = e;
        }
        // Values are never printed: they are often tokens.
        const std::string what = "environment " + a.app + ":" + a.name;
        if (!found) {
            found = doc.NewElement("entry");
            found->SetAttribute("app_name", a.app.c_str());
            found->SetAttribute("name", a.name.c_str());
            // Positions start at 0, so the number of entries already there is the next one: after
            // three entries the new one gets 3.
            found->SetAttribute("position", count);
            envs->InsertEndChild(found);
            outcome.changes.push_back(what + ": added");
        } else {
            const char* old = found->Attribute("value");
            // An entry without a value attribute counts as changed, even if the new value is
            // empty.
            if (!old || a.value != old) outcome.changes.push_back(what + ": value changed");
        }
        found->SetAttribute("value", a.value.c_str());
    }

    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    // CStrSize counts the terminating null as well, which must not end up in the file.
    const std::string after(printer.CStr(), printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0);
    std::string error;
    // A new file has to be written in any case, hence the test for existed. For an existing one
    // the text is left alone, so its layout is not rewritten for nothing.
    if (existed && outcome.changes.empty()) {
        // The file already says all of it; it may still be readable by others, and it holds tokens.
        if (!EnsureFileMode(ResolveLinkTarget(path), 0600, error)) return refuse(kFileUnusable, error);
        return outcome;
    }
    if (!WriteFileAtomically(path, after, 0600, error)) return refuse(kFileUnusable, error);
    // Put at the front so that the creation is printed before the values set in the new file.
    if (!existed) outcome.changes.insert(outcome.changes.begin(), "created " + path);
    outcome.exitStatus = kWritten;
    return outcome;
}

int RunConfigureAction(const ConfigureRequest& request) {
    // Finding the sample configuration needs wx's paths, which need an application object:
    // a console one, never a display.
    wxApp::SetInitializerFunction([]() -> wxAppConsole* { return new wxAppConsole; });
    char program[] = "tandrel-agent";
    char* argv[] = {program, nullptr};
    int argc = 1;
    // Has to stay alive until the paths below are found: its destructor shuts wxWidgets down
    // again.
    wxInitializer toolkit(argc, argv);
    if (!toolkit.IsOk()) {
        PrintErr("tandrel-agent: cannot start wxWidgets\n");
        return 1;
    }
    const std::string dir = GetConfigDir();
    const std::string path = dir + "/agent-config.xml";
    ConfigureOutcome outcome =
        ConfigureAgentFile(path, request, GetResourcePath("sample-config-mac.xml"), dir + "/agent-test-results");
    if (outcome.exitStatus != 0) {
        PrintErr("tandrel-agent: --configure: " + outcome.error + "\n");
        return outcome.exitStatus;
    }
    // Reached with status 0 and no changes just when an existing file already held all the
    // requested values.
    if (outcome.changes.empty()) PrintOut(path + ": nothing to change\n");
    for (const std::string& line : outcome.changes) PrintOut(line + "\n");
    return 0;
}
