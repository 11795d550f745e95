// The three requests the agent makes to the build server, and how it reads the answers.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/config/AgentConfig.h"
#include "core/server/BuildAssignment.h"

// What a build check's answer amounts to; read once, where the answer is parsed.
enum class BuildCheckAnswer {
    Build,        // an object without "error": a build for this agent, or nothing usable
    NoBuild,      // the server's "None" or "Idle"
    NotAllowed,   // the server's "... Not Allowed ..."
    Unreachable,  // no complete answer (the transport's error text says why)
    Unusable,     // an answer that is not the build server's (not JSON, another "error")
};

struct BuildCheckResult {
    bool ok = false;      // the answer is a JSON object without an "error" key
    nlohmann::json data;  // the answer; after any failure an object whose "error" says why
    BuildCheckAnswer answer = BuildCheckAnswer::Unusable;
    // What is shown and logged for every answer but Build: the "error" text, except for a body
    // that is not the server's answer under a status other than 2xx, where it names the status
    // ("the server answered 500 Internal Server Error") while data["error"] stays
    // "Unrecognizable format".
    std::string error;
    bool bare = false;    // the object holds nothing but its "error" (the exact end-of-build answer)
    long status = 0;      // the answer's HTTP status; 0 when no answer came

    // The server itself answered (a build, none, or not allowed).
    bool ServerAnswered() const {
        return answer == BuildCheckAnswer::Build || answer == BuildCheckAnswer::NoBuild ||
               answer == BuildCheckAnswer::NotAllowed;
    }
};

// Asks whether there is a build for this agent. Never throws. Answers cut at 1024 bytes, not
// JSON, or JSON but not an object give {"error": "Unrecognizable format"}. The status of an
// answer is not looked at otherwise: a JSON answer means what it says under any status.
BuildCheckResult CheckNewBuild(const AgentSettings& settings);
// How CheckNewBuild reads the body of a completed transfer that came with this HTTP status.
BuildCheckResult ReadBuildCheckAnswer(const std::string& body, long status = 200);

// Fills the record from a build answer, field by field. The first absent key or value of the
// wrong type throws nlohmann::json::type_error, a number the record cannot hold (build_id beyond
// 64 bits, a count beyond 32) std::out_of_range; the fields read before it keep their values.
void ReadBuildAssignment(const nlohmann::json& data, BuildAssignment& build);

// The '|'-separated pieces of the next-test answer (empty pieces kept). After a failed
// transfer returns an empty list and passes the transport's error text to onFailure.
std::vector<std::string> GetNextTest(const std::string& url, const std::string& agentName, int64_t buildId,
                                     const std::function<void(const std::string& error)>& onFailure,
                                     const TlsSettings& tls = TlsSettings());

// Posts one test's result; returns the server's body ("OK" when accepted). The zip goes along
// only when zipPath names an existing regular file.
std::string PostTestResult(const AgentSettings& settings, int64_t buildId, int64_t specId,
                           const std::string& specFile, const std::string& resultXml,
                           const std::string& zipPath);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ so that any agent name survives as
// one query value.
std::string EncodeQueryValue(const std::string& value);

// The pieces of text between '|' separators; n separators give n + 1 pieces.
std::vector<std::string> SplitNextTestAnswer(const std::string& body);
