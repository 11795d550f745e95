// Whoever waits for the running tests (the build test, a local run) to end: ends them and is
// called on the loop once no test process is left. Event loop thread only.
#pragma once

#include <functional>
#include <vector>

class TestEndWaiters {
  public:
    struct Needs {
        std::function<bool()> testsRunning;
        std::function<void()> endTests;
        // Queues a call on the loop.
        std::function<void(std::function<void()>)> later;
    };

    explicit TestEndWaiters(Needs needs) : m_needs(std::move(needs)) {}

    // `then` at once when no test runs.
    void EndThen(std::function<void()> then);
    // A test process ended: those waiting go on once none is left.
    void Check();

  private:
    Needs m_needs;
    std::vector<std::function<void()>> m_waiting;
};
