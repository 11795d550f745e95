// Where a build test's result goes once its process has ended: the reporter that judges, packs
// and archives it, and the sender that posts it (keeping it in the outbox while the server cannot
// be reached), built and connected once for the cycle. The reporter hears the sender's outcomes
// itself; what the sender says for people goes to the view.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/config/AgentConfig.h"
#include "core/cycle/jobs/DeliveryRelay.h"
#include "core/delivery/ResultSender.h"
#include "core/results/ResultReporter.h"

class ResultPipeline {
  public:
    struct Options {
        int postRetryWaitMs = 1000;
        long postAttemptDeadlineMs = 60000;
        int firstResendMs = 5000;
        int completionWaitMs = 10;
        std::string outboxDir;
    };

    // `onError`: an exception escaped a step of the reporter.
    ResultPipeline(AgentView& view, ReportListener& report, const Options& options,
                   const AgentSettings& settings, std::function<void(const std::string& what)> onError);
    ~ResultPipeline();

    ResultSender& Sender() { return *m_sender; }
    ResultReporter& Reporter() { return *m_reporter; }

  private:
    DeliveryRelay m_delivery;  // outlives the sender's thread
    std::unique_ptr<ResultSender> m_sender;
    std::unique_ptr<ResultReporter> m_reporter;  // uses the sender: goes first, once the sender stopped
};
