// A scripted stand-in for the Tandrel build server on 127.0.0.1. It serves the build check, the
// next-test request and the result report from a JSON scenario, and records every request.
// It also stands in for the product's web host: the version document at /api/version and
// release files at their own paths.
// Used in-process by the tests and as the fake-build-server program.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

struct FakeBuildServerOptions {
    std::string recordPath;  // JSON lines, one per request; empty: memory only
    std::string zipDir;      // where uploaded file parts are saved; empty: not saved
    // Part contents and bodies up to this size are kept in the records; larger ones only by size.
    size_t maxRecordedContent = 64 * 1024;
    // JSON lines, one per answer as it goes out ({"seq", "endpoint", "time_ms", "heard"}), with
    // "seq" the request's in the record; "heard" is false for a dropped answer and for one whose
    // client had gone while it was held. Empty: not kept.
    std::string answerPath;  // last: the members above are given by position
    // Where the scenario's checkout is made; empty: its own "path".
    std::string checkoutPath;
};

class FakeBuildServer {
  public:
    // Endpoint names used in scenarios, records and the accessors below.
    static constexpr const char* Building = "building";
    static constexpr const char* NextTest = "next_test";
    static constexpr const char* Report = "report";
    static constexpr const char* Version = "version";  // GET /api/version
    static constexpr const char* Release = "release";  // GET of a release file
    static constexpr const char* Other = "other";

    // Throws std::invalid_argument when the scenario does not follow the schema.
    explicit FakeBuildServer(const nlohmann::json& scenario, FakeBuildServerOptions options = {});
    ~FakeBuildServer();
    FakeBuildServer(const FakeBuildServer&) = delete;
    FakeBuildServer& operator=(const FakeBuildServer&) = delete;

    static nlohmann::json LoadScenarioFile(const std::string& path);  // throws std::runtime_error
    // An endpoint's script that gives each answer once, in order: the first request gets
    // answers[0], the second answers[1], and so on.
    static nlohmann::json OneAnswerEach(const std::vector<nlohmann::json>& answers) {
        nlohmann::json script = nlohmann::json::array();
        for (size_t i = 0; i < answers.size(); ++i) {
            nlohmann::json entry = answers[i];
            entry["count"] = i + 1;
            script.push_back(std::move(entry));
        }
        return script;
    }

    // Makes the scenario's checkout (its files written afresh, anything else in the folder left
    // alone), then listens on 127.0.0.1 (port 0: any free port) and returns the port. Throws on
    // failure.
    int Start(int port = 0);
    // Closes the listener, cuts scripted delays short and waits for the server thread.
    void Stop();

    int Port() const;
    // http://127.0.0.1:PORT followed by the scenario's prefix: the agent's server URL.
    std::string Url() const;
    // http://127.0.0.1:PORT: the agent's update host.
    std::string HostUrl() const;
    // The folder of the scenario's checkout, which "{{checkout}}" in the build's texts stands for;
    // empty without one.
    std::string CheckoutPath() const;

    // Every request so far, in arrival order (the records of the JSON lines file).
    std::vector<nlohmann::json> Requests() const;
    std::vector<nlohmann::json> Requests(const std::string& endpoint) const;
    size_t RequestCount(const std::string& endpoint) const;
    // Waits until pred(all requests so far) holds; false after the timeout.
    bool WaitForRequests(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
                         int timeoutMs) const;
    bool WaitForRequestCount(const std::string& endpoint, size_t count, int timeoutMs) const;

    // Changes made while running; each new build or test list starts from its first test.
    void SetBuild(const nlohmann::json& build);  // null: no build on offer
    void SetNextTests(const nlohmann::json& tests);
    void SetScript(const std::string& endpoint, const nlohmann::json& answers);
    void SetNoBuildAnswer(const nlohmann::json& answer);
    void SetIdleChecks(int count);  // the next `count` build checks answer {"error":"Idle"}
    // What /api/version answers: a string goes out as it is, other JSON serialised; null: 404.
    // "{{server}}" anywhere in it becomes http://127.0.0.1:PORT.
    void SetVersionDocument(const nlohmann::json& document);
    // Serves the bytes at the path (which starts with '/').
    void SetReleaseFile(const std::string& path, const std::string& bytes);
    // Every report POST that arrives in [fromMs, toMs) after Start() is dropped without an answer.
    void SetReportOutage(long fromMs, long toMs);
    long ElapsedMs() const;  // since Start()

    // True once the current build was handed out and every one of its tests was reported "OK".
    bool BuildFinished() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
