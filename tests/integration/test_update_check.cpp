// The update check against the fake version service on loopback: what CheckUpdates returns,
// logs and prints for good and broken version documents, the --check-updates command's lines
// and exit status, and the hand-over of a file to the desktop program.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "FakeBuildServer.h"
#include "core/update/DesktopOpen.h"
#include "core/update/UpdateCheck.h"
#include "core/update/UpdateCommand.h"
#include "support/LogRecorder.h"
#include "support/TestSupport.h"

using nlohmann::json;
using testsupport::CaptureStdout;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

json Member(const std::string& version) {
    return {{"version", version}, {"url", "{{server}}/files/tandrel-agent-" + version + ".deb"}};
}

// A document that offers `version` under both product ids of this platform.
json Document(const std::string& version) {
    return {{CheckProductId(), Member(version)}, {DownloadProductId(), Member(version)}};
}

// A loopback address on which nothing listens.
std::string ClosedHost() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot bind a loopback socket");
    close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

class VersionService : public ::testing::Test {
  protected:
    VersionService() : server(json::object()) { server.Start(); }
    std::string Endpoint() const { return server.HostUrl() + "/api/version"; }
    FakeBuildServer server;
};

}  // namespace

TEST_F(VersionService, GoodDocumentNewerThenSame) {
    server.SetVersionDocument(Document("2.3.0"));
    LogRecorder log;
    CaptureStdout out;
    const UpdateCheckResult newer = CheckUpdates(Endpoint());
    EXPECT_EQ(out.Text(), "[INFO] Checking updates on " + Endpoint() + "\n");
    EXPECT_TRUE(newer.newer);
    EXPECT_EQ(newer.latest, "2.3.0");
    EXPECT_EQ(newer.document[DownloadProductId()]["version"], "2.3.0") << "the whole document is kept";
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{"[INFO] Checking updates on " + Endpoint(),
                                        "[INFO] Latest Version 2.3.0", "[INFO] Found a new version!"}));
    ASSERT_EQ(server.RequestCount(FakeBuildServer::Version), 1u);
    EXPECT_EQ(server.Requests(FakeBuildServer::Version)[0]["method"], "GET");

    server.SetVersionDocument(Document("2.2.1"));
    LogRecorder sameLog;
    const UpdateCheckResult same = CheckUpdates(Endpoint());
    EXPECT_FALSE(same.newer);
    EXPECT_EQ(same.latest, "2.2.1");
    EXPECT_TRUE(sameLog.Has("[INFO] You have latest"));
}

TEST_F(VersionService, EveryBrokenAnswerIsAnError) {
    const std::string check = CheckProductId();
    json noUrl = Document("2.3.0");
    noUrl[check].erase("url");
    json urlNumber = Document("2.3.0");
    urlNumber[check]["url"] = 7;
    json versionNumber = Document("2.3.0");
    versionNumber[check]["version"] = 2.3;
    struct Row {
        const char* name;
        json document;  // a string goes out as it is
        std::string errorPart;
    } rows[] = {
        {"not JSON", "<html>maintenance</html>", "is not JSON"},
        {"empty body", "", "no version document"},
        {"no document (404 page)", nullptr, "is not JSON"},
        {"an array", json::array({Document("2.3.0")}), "not a JSON object"},
        {"missing check member", {{DownloadProductId(), Member("2.3.0")}}, "has no \"" + check + "\""},
        {"member not an object", {{check, "2.3.0"}}, "is not an object"},
        {"missing version", {{check, {{"url", "/x.deb"}}}}, "has no \"version\""},
        {"version not a string", versionNumber, "\"version\" of"},
        {"missing url", noUrl, "has no \"url\""},
        {"url not a string", urlNumber, "\"url\" of"},
        {"version abc", {{check, Member("abc")}}, "is not a number"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.SetVersionDocument(row.document);
        LogRecorder log;
        try {
            CheckUpdates(Endpoint());
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(row.errorPart), std::string::npos) << e.what();
        }
        EXPECT_FALSE(log.Contains("Found a new version") || log.Contains("You have latest"));
    }

    const std::string closed = ClosedHost() + "/api/version";
    CaptureStdout out;
    EXPECT_THROW(CheckUpdates(closed), std::runtime_error);
    EXPECT_EQ(out.Text(),
              "curl failed Couldn't connect to server\n[INFO] Checking updates on " + closed + "\n");
}

// The command reads the update host from the configuration folder and answers on `out`.
TEST_F(VersionService, CheckUpdatesCommandLinesAndStatus) {
    TempDir config;
    ScopedEnv env("TANDREL_AGENT_CONFIG_DIR", config.path().c_str());
    auto writeConfig = [&](const std::string& host) {
        WriteFile(config / "agent-config.xml",
                  "<?xml version=\"1.0\"?>\n<config>\n<master><url>http://127.0.0.1:9</url></master>\n"
                  "<update_host>" +
                      host + "</update_host>\n<agent><name>Cli</name></agent>\n</config>\n");
    };
    writeConfig(server.HostUrl());

    struct Row {
        const char* name;
        json document;
        int status;
        std::string want;
    } rows[] = {
        {"newer", Document("2.10.0"), 0,
         "New version 2.10.0 is available, you have 2.2.1.\nYou may get it from " + server.HostUrl() +
             "/tandrel/download\n"},
        {"same", Document("2.2.1"), 0, "You are up to date.\n"},
        {"older", Document("2.2"), 0, "You are up to date.\n"},
        {"broken", "not json", 1,
         "[WARN] failed to check updates. the version document from " + Endpoint() + " is not JSON: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.SetVersionDocument(row.document);
        std::ostringstream out;
        CaptureStdout console;
        EXPECT_EQ(RunCheckUpdatesCommand(out), row.status);
        EXPECT_EQ(out.str().substr(0, row.want.size()), row.want) << out.str();
        EXPECT_NE(console.Text().find("[INFO] Checking updates on " + Endpoint() + "\n"), std::string::npos);
    }

    writeConfig(ClosedHost());
    std::ostringstream out;
    CaptureStdout console;
    EXPECT_EQ(RunCheckUpdatesCommand(out), 1);
    EXPECT_EQ(out.str().rfind("[WARN] failed to check updates. no version document from ", 0), 0u)
        << out.str();
    EXPECT_NE(console.Text().find("curl failed Couldn't connect to server"), std::string::npos);
}

TEST(DesktopOpen, HandsTheFileToXdgOpenWithoutWaiting) {
    TempDir dir;
    WriteFile(dir / "xdg-open",
              "#!/bin/sh\nprintf '%s|' \"$@\" > \"$0.args.tmp\"\nmv \"$0.args.tmp\" \"$0.args\"\n");
    chmod((dir / "xdg-open").c_str(), 0755);
    const std::string file = dir / "release with blanks; $(x).deb";
    WriteFile(file, "x");
    {
        ScopedEnv path("PATH", (dir.path() + ":/usr/bin:/bin").c_str());
        EXPECT_EQ(OpenWithDesktop(file), DesktopOpenOutcome::Started);
    }
    EXPECT_TRUE(testsupport::RunLoopUntil([&] { return !ReadFile(dir / "xdg-open.args").empty(); }, 10000));
    EXPECT_EQ(ReadFile(dir / "xdg-open.args"), file + "|") << "one argument, passed without a shell";

    ScopedEnv path("PATH", (dir / "nothing-here").c_str());
    EXPECT_EQ(OpenWithDesktop(file), DesktopOpenOutcome::ProgramMissing);
}
