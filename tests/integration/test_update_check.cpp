// The update check against the fake version service on loopback: what CheckUpdates returns,
// logs and prints for good and broken version documents, the --check-updates command's lines
// and exit status, and the hand-over of a file to the desktop program.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FakeBuildServer.h"
#include "core/config/AgentConfig.h"
#include "core/update/DesktopOpen.h"
#include "core/update/FileDigest.h"
#include "core/update/ReleaseDownload.h"
#include "core/update/ReleaseInfo.h"
#include "core/update/UpdateCheck.h"
#include "core/update/UpdateCommand.h"
#include "support/LogRecorder.h"
#include "support/SlowUpdateHost.h"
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
        {"no document (404 page)", nullptr, "/api/version answered 404 Not Found"},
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
    try {
        CheckUpdates(closed);
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "no answer from " + closed + ": Couldn't connect to server")
            << "the reason is in the error itself";
    }
    EXPECT_EQ(out.Text(), "[INFO] Checking updates on " + closed + "\n");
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
         "New version available\nNew version 2.10.0 is available, you have 2.2.1.\nYou may get it from " + server.HostUrl() +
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
    EXPECT_EQ(out.str().rfind("[WARN] failed to check updates. no answer from ", 0), 0u) << out.str();
    EXPECT_NE(out.str().find(": Couldn't connect to server\n"), std::string::npos) << out.str();
}

// A fresh install names the default host, which does not exist: the command says that no update
// service is configured, and asks nobody.
TEST(CheckUpdatesCommand, TheDefaultHostIsNoUpdateService) {
    TempDir config;
    ScopedEnv env("TANDREL_AGENT_CONFIG_DIR", config.path().c_str());
    for (const std::string& element :
         {std::string(), "<update_host>" + std::string(DefaultUpdateHost) + "/</update_host>\n"}) {
        SCOPED_TRACE(element.empty() ? "no <update_host>" : element);
        WriteFile(config / "agent-config.xml",
                  "<?xml version=\"1.0\"?>\n<config>\n<master><url>http://127.0.0.1:9</url></master>\n" + element +
                      "<agent><name>Cli</name></agent>\n</config>\n");
        std::ostringstream out;
        CaptureStdout console;
        EXPECT_EQ(RunCheckUpdatesCommand(out), 1);
        EXPECT_EQ(out.str(), "[WARN] failed to check updates. no update service is configured: add "
                             "<update_host>https://your.update.host</update_host> to " +
                                 (config / "agent-config.xml") + "\n");
        EXPECT_EQ(console.Text().find("Checking updates"), std::string::npos) << "nothing was asked";
    }
}

// A user name and password in <update_host> reach the server, never a line a person reads.
TEST_F(VersionService, CredentialsInTheUpdateHostAreMasked) {
    server.SetVersionDocument(Document("2.3.0"));
    TempDir config;
    ScopedEnv env("TANDREL_AGENT_CONFIG_DIR", config.path().c_str());
    const std::string host = "http://agent:s3cr3t-pw@127.0.0.1:" + std::to_string(server.Port());
    WriteFile(config / "agent-config.xml",
              "<?xml version=\"1.0\"?>\n<config>\n<master><url>http://127.0.0.1:9</url></master>\n"
              "<update_host>" + host + "</update_host>\n<agent><name>Cli</name></agent>\n</config>\n");
    for (const json& document : {Document("2.3.0"), json("not json")}) {
        server.SetVersionDocument(document);
        std::ostringstream out;
        CaptureStdout console;
        RunCheckUpdatesCommand(out);
        const std::string printed = console.Text() + out.str();
        SCOPED_TRACE(printed);
        EXPECT_EQ(printed.find("s3cr3t-pw"), std::string::npos);
        EXPECT_NE(printed.find("http://***@127.0.0.1:" + std::to_string(server.Port()) + "/api/version"),
                  std::string::npos);
    }
    EXPECT_EQ(server.RequestCount(FakeBuildServer::Version), 2u) << "the host was asked with its credentials";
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

// ---- the release download and the check against a misbehaving host ---------------------------

namespace {

using testsupport::SlowUpdateHost;
using Outcome = ReleaseDownloadResult::Outcome;
using std::chrono::milliseconds;

std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// The names in a folder, sorted.
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

ReleaseInfo Release(const std::string& host, const std::string& path, std::int64_t fileSize, const std::string& md5) {
    json member = {{"version", "2.3.0"}, {"url", path}};
    if (fileSize > 0) member["file_size"] = fileSize;
    if (!md5.empty()) member["md5_hash"] = md5;
    return ReadReleaseInfo(member, host, DownloadProductId());
}

UpdateTransferLimits Quick() {
    UpdateTransferLimits limits = UpdateTransferLimits::ForDownload();
    limits.overall = milliseconds(1500);
    limits.stall = milliseconds(800);  // above the half second between two dripped bytes
    return limits;
}

}  // namespace

TEST(ReleaseDownload, EveryWayADownloadEnds) {
    SlowUpdateHost host;
    const std::string bytes = Pattern(200 * 1024);
    const std::string md5 = Md5Hex(bytes);
    SlowUpdateHost::Route plain{bytes};
    SlowUpdateHost::Route chunked{bytes, 0, false};
    SlowUpdateHost::Route stalls{bytes, 0, true, 1000};
    SlowUpdateHost::Route drips{bytes, 2};
    host.Set("/r/ok.deb", plain);
    host.Set("/r/chunked.deb", chunked);
    host.Set("/r/stalls.deb", stalls);
    host.Set("/r/drips.deb", drips);
    for (int i = 1; i <= 6; ++i) {
        SlowUpdateHost::Route hop;
        hop.redirectTo = i == 6 ? "/r/ok.deb" : "/r/hop" + std::to_string(i + 1);
        host.Set("/r/hop" + std::to_string(i), hop);
    }
    SlowUpdateHost::Route toFtp;
    toFtp.redirectTo = "ftp://127.0.0.1:1/ok.deb";
    host.Set("/r/ftp.deb", toFtp);

    const std::int64_t size = static_cast<std::int64_t>(bytes.size());
    struct Row {
        const char* name;
        const char* path;
        std::int64_t declared;  // file_size in the document, 0: none
        std::string md5;
        Outcome want;
        std::string reason;
    } rows[] = {
        {"verified", "/r/ok.deb", size, md5, Outcome::Verified, ""},
        {"verified without a declared size", "/r/chunked.deb", 0, md5, Outcome::Verified, ""},
        {"another file", "/r/ok.deb", size, Md5Hex("other"), Outcome::HashMismatch, "MD5 " + md5 + " instead of"},
        {"no MD5 given", "/r/ok.deb", 0, "", Outcome::HashMismatch, "the version service gave no MD5"},
        {"announced larger than declared", "/r/ok.deb", 1000, md5, Outcome::Interrupted, "larger than 1000 bytes"},
        {"grows past the declared size", "/r/chunked.deb", 1000, md5, Outcome::Interrupted, "larger than 1000 bytes"},
        {"stalls", "/r/stalls.deb", size, md5, Outcome::Interrupted, "no data for 800 ms"},
        {"drips past the deadline", "/r/drips.deb", size, md5, Outcome::Interrupted, "not finished within 1500 ms"},
        {"missing on the host", "/r/gone.deb", size, md5, Outcome::Failed, "the server answered 404 Not Found"},
        {"five redirects", "/r/hop2", size, md5, Outcome::Verified, ""},
        {"six redirects", "/r/hop1", size, md5, Outcome::Failed, "redirects"},
        {"redirect to ftp", "/r/ftp.deb", size, md5, Outcome::Failed, "protocol"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir upgrade;
        const ReleaseInfo release = Release(host.Url(), row.path, row.declared, row.md5);
        const std::string target = upgrade / release.fileName;
        ReleaseDownloadResult result;
        {
            CaptureStdout out;
            result = ReleaseDownload::Fetch(release, target, Quick(), nullptr, nullptr);
        }
        EXPECT_EQ(static_cast<int>(result.outcome), static_cast<int>(row.want)) << result.reason;
        EXPECT_NE(result.reason.find(row.reason), std::string::npos) << result.reason;
        if (row.want == Outcome::Verified) {
            EXPECT_EQ(result.file, target);
            EXPECT_EQ(ReadFile(target), bytes);
            EXPECT_EQ(Entries(upgrade.path()), std::vector<std::string>{release.fileName});
        } else {
            EXPECT_TRUE(Entries(upgrade.path()).empty()) << "what did not pass is removed";
        }
    }
}

// A link planted where the release lands is replaced, never written through; a name that is only
// dots never becomes the folder itself.
TEST(ReleaseDownload, NeverWritesThroughALink) {
    SlowUpdateHost host;
    const std::string bytes = Pattern(4096);
    host.Set("/r/agent.deb", {bytes});
    TempDir upgrade;
    TempDir elsewhere;
    WriteFile(elsewhere / "precious", "keep me");
    ASSERT_EQ(symlink((elsewhere / "precious").c_str(), (upgrade / "agent.deb").c_str()), 0);

    const ReleaseInfo release = Release(host.Url(), "/r/agent.deb", 4096, Md5Hex(bytes));
    ReleaseDownloadResult result;
    {
        CaptureStdout out;
        result = ReleaseDownload::Fetch(release, upgrade / "agent.deb", Quick(), nullptr, nullptr);
    }
    EXPECT_EQ(static_cast<int>(result.outcome), static_cast<int>(Outcome::Verified)) << result.reason;
    EXPECT_EQ(ReadFile(elsewhere / "precious"), "keep me");
    struct stat st {};
    ASSERT_EQ(lstat((upgrade / "agent.deb").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(upgrade / "agent.deb"), bytes);

    for (const char* path : {"/r/..", "/r/.", "/r/"})
        EXPECT_EQ(Release(host.Url(), path, 0, "").fileName, "tandrel-agent-update") << path;
}

// Cancelled from another thread while the host answers two bytes a second: the worker reports
// within a fraction of a second, the partial file is gone, and destroying a running download
// does not wait for the host either.
TEST(ReleaseDownload, CancelAndDestroyEndASlowDownloadAtOnce) {
    SlowUpdateHost host;
    host.Set("/r/slow.deb", {Pattern(1000), 2});
    TempDir upgrade;
    const ReleaseInfo release = Release(host.Url(), "/r/slow.deb", 1000, "");

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<ReleaseDownloadResult> done;
    std::int64_t received = 0;
    {
        ReleaseDownload download(release, upgrade / release.fileName, UpdateTransferLimits::ForDownload());
        download.Start(
            [&](std::int64_t got, std::int64_t) {
                std::lock_guard<std::mutex> lock(mutex);
                received = got;
            },
            [&](const ReleaseDownloadResult& result) {
                std::lock_guard<std::mutex> lock(mutex);
                done = result;
                changed.notify_all();
            });
        {
            // Cancelled while bytes are arriving: once the first is in, however long that takes.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (received >= 1 || done || std::chrono::steady_clock::now() > giveUp) break;
                }
                std::this_thread::sleep_for(milliseconds(5));
            }
        }
        const auto cancelled = std::chrono::steady_clock::now();
        download.Cancel();
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, milliseconds(2000), [&] { return done.has_value(); }));
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled, milliseconds(500));
        EXPECT_EQ(static_cast<int>(done->outcome), static_cast<int>(Outcome::Cancelled));
        EXPECT_GE(received, 1) << "bytes were arriving";
        EXPECT_LE(received, 4);
    }
    EXPECT_TRUE(Entries(upgrade.path()).empty());

    const auto started = std::chrono::steady_clock::now();
    {
        ReleaseDownload download(release, upgrade / release.fileName, UpdateTransferLimits::ForDownload());
        download.Start(nullptr, nullptr);
        std::this_thread::sleep_for(milliseconds(300));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(800)) << "destroying waited for the host";
    EXPECT_TRUE(Entries(upgrade.path()).empty());
}

TEST(UpdateCheckLimits, RedirectsProtocolsDeadlineAndCancel) {
    SlowUpdateHost host;
    SlowUpdateHost::Route loop;
    loop.redirectTo = "/loop/api/version";  // itself
    host.Set("/loop/api/version", loop);
    SlowUpdateHost::Route toFtp;
    toFtp.redirectTo = "ftp://127.0.0.1:1/api/version";
    host.Set("/ftp/api/version", toFtp);
    host.Set("/slow/api/version", {std::string(400, ' ') + "{}", 2});

    UpdateTransferLimits limits = UpdateTransferLimits::ForCheck();
    limits.overall = milliseconds(1000);
    struct Row {
        const char* prefix;
        std::string reason;
    } rows[] = {
        {"/loop", "Number of redirects hit maximum amount"},
        {"/ftp", "Unsupported protocol"},
        {"/slow", "not finished within 1 s"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.prefix);
        std::string error = "(no error)";
        {
            CaptureStdout out;  // gtest writes its failures to standard output too
            try {
                CheckUpdates(host.Url() + row.prefix + "/api/version", limits);
            } catch (const std::exception& e) {
                error = e.what();
            }
        }
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
    }
    EXPECT_EQ(host.Requests("/loop/api/version"), 6) << "the request and five redirects";

    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(milliseconds(300));
        cancel = true;
    });
    const auto started = std::chrono::steady_clock::now();
    bool cancelled = false;
    {
        CaptureStdout out;
        try {
            CheckUpdates(host.Url() + "/slow/api/version", UpdateTransferLimits::ForCheck(), &cancel);
        } catch (const UpdateCheckCancelled&) {
            cancelled = true;
        }
    }
    canceller.join();
    EXPECT_TRUE(cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(800));
}
