/*
 * Holds the table of supported test frameworks and the lookups that work on it. A script path is
 * matched to a table entry by extension, required text or build syntax. The entry's templates then
 * name the values they need, and CommandValueOf computes each from the inputs of one run.
 * WorkingFolderFor and ExtraEnvironment answer from the same entry where the test runs and which
 * variables it needs. The table is built once and only read afterwards, so the lookups share it by
 * pointer.
 */
#include "core/run/Framework.h"

#include <cctype>
#include "core/text/Trim.h"

namespace {

using V = CommandValue;

CommandArgument Arg(CommandValue value) { return {value, {}}; }
CommandArgument Fixed(const char* text) { return {V::Fixed, text}; }

std::string FileNamePart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only the last extension goes: "login.spec.ts" becomes "login.spec".
std::string WithoutLastExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// The search goes on from the cut, not from the start. The text to remove must not be empty: an
// empty one is found at every position and the loop would not end.
std::string RemoveAll(std::string text, const std::string& what) {
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos))
        text.erase(pos, what.size());
    return text;
}

// The order of the entries is the order in which FrameworkForScript tries them. In each entry the
// argument list must have one element per %s of its template, in the same order, for both the
// build and the plain command.
std::vector<Framework> MakeTable() {
    std::vector<Framework> table;

    Framework rspec;
    rspec.id = "rspec";
    rspec.displayName = "RSpec";
    rspec.extension = "rb";
    // Narrows the extension match: "models/user.rb" has the right extension but lacks this text,
    // so no framework takes it.
    rspec.pathMustContain = "_spec.rb";
    rspec.buildTemplate = "rspec -r %s -f Tandrel::RSpecFormatter --out %s %s";
    rspec.buildArguments = {Arg(V::FormatterScript), Arg(V::ResultFile), Arg(V::ScriptPath)};
    rspec.plainTemplate = "rspec -r %s -f Tandrel::RSpecFormatter %s";
    rspec.plainArguments = {Arg(V::FormatterScript), Arg(V::ScriptPath)};
    // Filled by position in the field order of ToolCheck: 6, 5 and 7 are from, count and minChars.
    // Swapping those fields in the struct would still compile, but the version would be read from
    // the wrong place.
    rspec.detection = {"rspec", "RSpec:", "rspec --version", true, "rspec", VersionRule::SliceShowVersion,
                       6, 5, 7, {}, "RSpec => ", " ? "};
    table.push_back(rspec);

    Framework cucumber;
    cucumber.id = "cucumber";
    cucumber.displayName = "Cucumber";
    cucumber.extension = "feature";
    cucumber.buildTemplate = "cucumber -f junit -o %s %s";
    cucumber.buildArguments = {Arg(V::ResultFolder), Arg(V::ScriptPath)};
    cucumber.plainTemplate = "cucumber %s";
    cucumber.plainArguments = {Arg(V::ScriptPath)};
    // The command runs one level above the script's folder: for "/work/features/login.feature"
    // that is "/work".
    cucumber.workingFolder = WorkingFolder::ParentOfScriptDir;
    cucumber.resultPlace = ResultPlace::FolderOnCommand;
    // The command can name only the folder, so the XML file gets its expected name after the run.
    cucumber.afterRun = AfterRun::MoveFirstTestMadeXml;
    cucumber.detection = {"cucumber", "Cucumber:", "cucumber --version", true, "cucumber", VersionRule::Slice,
                          0, 6, 0, {}, "Cucumber => ", " ? "};
    table.push_back(cucumber);

    Framework mocha;
    mocha.id = "mocha";
    mocha.displayName = "Mocha";
    mocha.extension = "js";
    mocha.buildTemplate = "mocha --reporter mocha-junit-reporter --reporter-options mochaFile=%s %s";
    mocha.buildArguments = {Arg(V::ResultFile), Arg(V::ScriptPath)};
    mocha.plainTemplate = "mocha --reporter mocha-junit-reporter  %s";
    mocha.plainArguments = {Arg(V::ScriptPath)};
    mocha.detection = {"mocha", "Mocha:", "mocha --version", true, "mocha", VersionRule::WholeOutput,
                       0, 0, 0, {}, "Mocha => ", " ? "};
    table.push_back(mocha);

    Framework pytest;
    pytest.id = "pytest";
    pytest.displayName = "pytest";
    pytest.extension = "py";
    pytest.buildTemplate = "pytest --junit-xml=%s %s";
    pytest.buildArguments = {Arg(V::ResultFile), Arg(V::ScriptPath)};
    pytest.plainTemplate = "pytest %s";
    pytest.plainArguments = {Arg(V::ScriptPath)};
    pytest.detection = {"pytest", "pytest:", "pytest --version", true, "pytest", VersionRule::MarkedLine,
                        0, 0, 0, {"pytest"}, "", " ? "};
    table.push_back(pytest);

    Framework playwright;
    playwright.id = "playwright";
    playwright.displayName = "Playwright";
    playwright.extension = "ts";
    playwright.buildTemplate = "npx playwright test --headed --reporter=junit %s";
    playwright.buildArguments = {Arg(V::ScriptNameWithoutExtension)};
    // The build command does not mention the result file, so both kinds of run can share one
    // command line.
    playwright.plainTemplate = playwright.buildTemplate;
    playwright.plainArguments = playwright.buildArguments;
    playwright.workingFolder = WorkingFolder::ParentOfScriptDir;
    // Goes together with resultVariable below: ExtraEnvironment returns nothing unless this place
    // is chosen and the variable has a name.
    playwright.resultPlace = ResultPlace::NamedInEnvironment;
    playwright.resultVariable = "PLAYWRIGHT_JUNIT_OUTPUT_NAME";
    // --no-install: asked for a missing Playwright, npx would fetch it and report the fresh copy.
    playwright.detection = {"playwright", "Playwright (npx):", "npx --no-install playwright --version", true,
                            "npx", VersionRule::MarkedLine, 0, 0, 0, {"Version "}, "", " ? "};
    table.push_back(playwright);

    Framework dotnet;
    dotnet.id = "dotnet";
    dotnet.displayName = "dotnet test";
    dotnet.extension = "cs";
    // The assembly comes from the agent's environment, and the filter is fixed: the handed-out
    // script only selects the framework.
    dotnet.buildTemplate = "dotnet test %s --logger 'junit;LogFilePath=%s'  --filter %s";
    // CommandValueOf returns the same unescaped path for both result-file values. The separate
    // value only records that this %s stands between single quotes, so quoting has to be settled
    // where the template is filled.
    dotnet.buildArguments = {Arg(V::TestAssembly), Arg(V::ResultFileInSingleQuotes),
                             Fixed("FieldSamples.TextFieldTest")};
    dotnet.plainTemplate = "dotnet test %s --filter %s";
    dotnet.plainArguments = {Arg(V::TestAssembly), Fixed("FieldSamples.TextFieldTest")};
    // Asking the version sends nothing home and shows no first-run banner.
    dotnet.detection = {"dotnet", ".NET SDK (dotnet test):",
                        "DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 dotnet --version", true, "dotnet",
                        VersionRule::FirstLineVersion, 0, 0, 0, {}, "", " ? "};
    table.push_back(dotnet);

    Framework ant;
    ant.id = "ant";
    ant.displayName = "Ant";
    ant.extension = "class";
    ant.buildTemplate = "%s -buildfile %s runTest -DTestName=%s";
    // For the script "/work/LoginTest.class" and the spec file "LoginTest.class" this gives
    // "-buildfile /work/build.xml" and "-DTestName=LoginTest".
    ant.buildArguments = {Fixed("ant"), Arg(V::BuildFileBesideScript), Arg(V::SpecFileWithoutClass)};
    ant.plainTemplate = ant.buildTemplate;
    ant.plainArguments = ant.buildArguments;
    ant.resultPlace = ResultPlace::WrittenByBuildFile;
    // "Apache Ant(TM) version 1.10.13 compiled on January 1 1970"
    ant.detection = {"ant", "Ant (Java):", "ant -version", true, "ant", VersionRule::WordAfterMarker,
                     0, 0, 0, {"version "}, "", " ? "};
    table.push_back(ant);

    return table;
}

}  // namespace

std::string TrimRightWhiteSpace(const std::string& text) { return TrimRight(text); }

// Looks at the file name alone, so a dot in a folder does not count: "/a.b/Makefile" gives an
// empty extension, "Login.RB" gives "rb". The cast to unsigned char is needed because tolower is
// undefined for negative char values.
std::string LowerExtensionOf(const std::string& path) {
    const std::string name = FileNamePart(path);
    const size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

std::string DirectoryPartOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::map<std::string, std::string> Framework::ExtraEnvironment(const std::string& resultFile) const {
    if (resultPlace == ResultPlace::NamedInEnvironment && !resultVariable.empty())
        return {{resultVariable, resultFile}};
    return {};
}

// Built on the first call and constant from then on, so pointers to its elements, as the lookups
// return them, stay valid while the program runs.
const std::vector<Framework>& AllFrameworks() {
    static const std::vector<Framework> table = MakeTable();
    return table;
}

// The extension is compared in lower case but the required text as written: "a_spec.RB" passes the
// first test and fails the second, since it does not contain "_spec.rb".
const Framework* FrameworkForScript(const std::string& scriptPath) {
    const std::string script = TrimRightWhiteSpace(scriptPath);
    const std::string ext = LowerExtensionOf(script);
    for (const Framework& framework : AllFrameworks()) {
        if (framework.extension != ext) continue;
        if (!framework.pathMustContain.empty() && script.find(framework.pathMustContain) == std::string::npos)
            continue;
        return &framework;
    }
    return nullptr;
}

// The Cucumber test comes first so that a feature file keeps its framework in a Playwright build.
// After it the syntax decides even when the name matched nothing, so a script with an unknown
// extension still gets Playwright.
const Framework* FrameworkForTest(const std::string& scriptPath, const std::string& syntaxFramework) {
    const Framework* byName = FrameworkForScript(scriptPath);
    if (byName && byName->id == "cucumber") return byName;
    if (syntaxFramework == "playwrighttest") return FrameworkById("playwright");
    return byName;
}

const Framework* FrameworkById(const std::string& id) {
    for (const Framework& framework : AllFrameworks())
        if (framework.id == id) return &framework;
    return nullptr;
}

// A new CommandValue falls into the default and counts as not spec-derived, so one computed from
// the script or the spec file must be added to the cases here.
bool IsSpecDerived(CommandValue value) {
    switch (value) {
        case V::ScriptPath:
        case V::BuildFileBesideScript:
        case V::SpecFileWithoutClass:
        case V::ScriptNameWithoutExtension:
            return true;
        default:
            return false;
    }
}

std::string CommandValueOf(const CommandArgument& argument, const CommandInputs& in) {
    switch (argument.value) {
        case V::Fixed:
            return argument.text;
        case V::FormatterScript:
            return in.formatterScript;
        case V::ResultFile:
        case V::ResultFileInSingleQuotes:
            return in.resultFile;
        case V::ResultFolder:
            // Derived from the file path, so "/results/r1.xml" gives "/results".
            return DirectoryPartOf(in.resultFile);
        case V::ScriptPath:
            return in.script;
        case V::BuildFileBesideScript: {
            std::string dir = DirectoryPartOf(in.script);
            // A script directly under the root already yields "/", so no second slash is added;
            // "/work/T.class" leads to "/work/build.xml".
            if (dir.empty() || dir.back() != '/') dir += '/';
            return dir + "build.xml";
        }
        case V::SpecFileWithoutClass:
            return RemoveAll(in.specFile, ".class");
        case V::ScriptNameWithoutExtension:
            return WithoutLastExtension(FileNamePart(in.script));
        case V::TestAssembly:
            return in.testAssembly;
    }
    // Reached only for a value outside the enumerators, as each of them returns above.
    return {};
}

// Going up one level takes two calls: the first strips the file name, the second the script's
// folder. The path is trimmed here because it may still carry trailing blanks; checkoutDir is not
// consulted in this case.
std::string WorkingFolderFor(const Framework& framework, const std::string& scriptPath,
                             const std::string& checkoutDir) {
    if (framework.workingFolder == WorkingFolder::ParentOfScriptDir)
        return DirectoryPartOf(DirectoryPartOf(TrimRightWhiteSpace(scriptPath)));
    return checkoutDir;
}
