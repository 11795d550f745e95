#include "core/cycle/jobs/ResultPipeline.h"

#include "core/run/process/AdoptedProcesses.h"
#include "core/run/process/OwnChildren.h"

ResultPipeline::ResultPipeline(AgentView& view, ReportListener& report, const Options& options,
                               const AgentSettings& settings,
                               std::function<void(const std::string& what)> onError)
    : m_delivery(view) {
    ResultSender::Options senderOptions;
    senderOptions.retryWaitMs = options.postRetryWaitMs;
    senderOptions.attemptDeadlineMs = options.postAttemptDeadlineMs;
    senderOptions.firstResendMs = options.firstResendMs;
    m_sender = std::make_unique<ResultSender>(options.outboxDir, m_delivery, senderOptions);
    m_sender->UseServer(settings.url, settings.tls);
    m_reporter = std::make_unique<ResultReporter>(report, *m_sender, options.completionWaitMs);
    m_reporter->SetErrorHandler(std::move(onError));
    m_delivery.QueueOn(*m_reporter);
    // A process that left its test's group (setsid) and outlived it was adopted by the agent:
    // it goes before the result is read, so it cannot write this test's or the next one's.
    m_reporter->SetBeforeReading([](const TestEndInfo& end, const AgentSettings& jobSettings) {
        // No child at all: nothing was adopted, and the machine's every process need not be read
        // (milliseconds on the way from a test's end to its result) to find that out.
        if (HasNoChildProcess()) return std::string();
        const int ended = EndAdoptedChildren(end.startTicks, jobSettings.kill_grace * 1000);
        return ended == 0
                   ? std::string()
                   : "Ended " + std::to_string(ended) + " process(es) that the test left outside its group";
    });
}

ResultPipeline::~ResultPipeline() {
    // The sender's thread queues on the reporter: it ends first.
    m_sender->Stop();
    m_reporter.reset();
}
