// The cycle's state transitions and stop decisions, with no threads and no server.
#include <gtest/gtest.h>

#include "core/cycle/view/AgentStatus.h"
#include "core/cycle/CycleState.h"
#include "core/cycle/StopPolicy.h"

namespace {

// Checks the rules that decide which build and test the agent works on, how it stops and what the
// status bar says. Reach walks a CycleState forward through its own calls, in the order start,
// offer, prepared, slot, test, so each case begins from a state the class reached itself. A newer
// build that has to wait is handed out by whichever call frees the cycle: BuildPrepared,
// FinishTest, ReleaseTestSlot, CompleteBuild or Reset. The stop and status bar tests are plain
// tables over functions that get everything as arguments.
BuildAssignment Build(int64_t id) {
    BuildAssignment b;
    b.build_id = id;
    b.app_name = "shop";
    return b;
}

// The build id matters most here, since BeginTest refuses a test of a build other than the current
// one. MakeTest(7, 1) names the file "spec/1_spec.rb".
TestRun MakeTest(int64_t build, int64_t spec) {
    TestRun t;
    t.build_id = build;
    t.spec_id = spec;
    t.spec_file = "spec/" + std::to_string(spec) + "_spec.rb";
    return t;
}

// Brings a fresh state to where a row starts.
enum class Start { Idle, Prepare, Ready, Asking, Executing };

// Each stage needs the ones before it, so the function runs forward and returns at the one asked
// for. The build held is 7 from Prepare onwards. A failed ASSERT leaves only this helper, not the
// test that called it.
void Reach(CycleState& s, Start where) {
    s.Start();
    if (where == Start::Idle) return;
    ASSERT_EQ(s.OfferBuild(Build(7)), CycleState::Offer::Begun);
    if (where == Start::Prepare) return;
    // An empty result means no newer build was waiting, and the state is now Ready.
    ASSERT_FALSE(s.BuildPrepared(7));
    if (where == Start::Ready) return;
    // Taking the slot does not change the state, which still reads Ready; only the taken slot
    // tells Asking from Ready.
    ASSERT_TRUE(s.TakeTestSlot());
    if (where == Start::Asking) return;
    ASSERT_TRUE(s.BeginTest(MakeTest(7, 1)));
}

}  // namespace

// Build 7 holds the cycle in all rows but the first. The same or an older id is ignored; a newer
// one begins at once only from Ready with the slot free, and waits otherwise.
TEST(CycleState, OfferOfABuildDependsOnWhatHoldsTheCycle) {
    struct Row {
        Start from;
        int64_t offered;
        CycleState::Offer expected;
        AgentState stateAfter;
        // A waiting id of 0 means no build waits.
        int64_t currentAfter, waitingAfter;
    } rows[] = {
        {Start::Idle, 7, CycleState::Offer::Begun, AgentState::Prepare, 7, 0},
        {Start::Ready, 7, CycleState::Offer::Ignored, AgentState::Ready, 7, 0},
        {Start::Ready, 6, CycleState::Offer::Ignored, AgentState::Ready, 7, 0},
        {Start::Ready, 8, CycleState::Offer::Begun, AgentState::Prepare, 8, 0},
        // A newer build while the current one is prepared, asked for or runs a test waits.
        {Start::Prepare, 8, CycleState::Offer::Deferred, AgentState::Prepare, 7, 8},
        {Start::Asking, 8, CycleState::Offer::Deferred, AgentState::Ready, 7, 8},
        {Start::Executing, 8, CycleState::Offer::Deferred, AgentState::Executing, 7, 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("from " + std::to_string(static_cast<int>(row.from)) + " offered " + std::to_string(row.offered));
        CycleState s;
        Reach(s, row.from);
        EXPECT_EQ(s.OfferBuild(Build(row.offered)), row.expected);
        const CycleSnapshot snap = s.Snapshot();
        EXPECT_EQ(snap.state, row.stateAfter);
        EXPECT_EQ(snap.build.build_id, row.currentAfter);
        EXPECT_EQ(snap.waitingBuildId, row.waitingAfter);
    }
}

// Follows one hand-over: 7 runs a test, 8 waits, 9 takes its place, and only FinishTest makes 9
// current.
TEST(CycleState, NewerBuildDuringATestBeginsOnlyAfterItsResultWasHandled) {
    CycleState s;
    Reach(s, Start::Executing);
    ASSERT_EQ(s.OfferBuild(Build(8)), CycleState::Offer::Deferred);
    // An even newer one replaces the waiting one; an older one is ignored.
    EXPECT_EQ(s.OfferBuild(Build(9)), CycleState::Offer::Deferred);
    // Build 8 is newer than the running 7 but older than the waiting 9, so an offer is measured
    // against the waiting build too.
    EXPECT_EQ(s.OfferBuild(Build(8)), CycleState::Offer::Ignored);
    // The running test stays the old build's, and no other test may be asked for.
    EXPECT_EQ(s.Snapshot().test.build_id, 7);
    EXPECT_FALSE(s.TakeTestSlot());
    // Build 9 is only waiting, so a test of it is refused while 7 is current.
    EXPECT_FALSE(s.BeginTest(MakeTest(9, 1)));
    // CompleteBuild returns whether it completed the build, and passes a build that begins as a
    // result through this argument.
    std::optional<BuildAssignment> begun;
    EXPECT_FALSE(s.CompleteBuild(7, begun)) << "a build is not completed while its test runs";

    // The returned build is already the current one, in Prepare; the caller has to run its
    // preparation, not offer it again.
    const std::optional<BuildAssignment> next = s.FinishTest();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->build_id, 9);
    CycleSnapshot snap = s.Snapshot();
    EXPECT_EQ(snap.state, AgentState::Prepare);
    EXPECT_EQ(snap.build.build_id, 9);
    // No test is marked by a build id of -1, whereas no build is marked by 0.
    EXPECT_EQ(snap.test.build_id, -1);
    EXPECT_FALSE(snap.slotTaken);
    EXPECT_FALSE(s.TakeTestSlot()) << "no test before the new build's pre-build commands ran";
    // A late answer for build 7 must not make build 9 Ready before its own preparation is done.
    EXPECT_FALSE(s.BuildPrepared(7)) << "a stale preparation changes nothing";
    EXPECT_EQ(s.State(), AgentState::Prepare);
    EXPECT_FALSE(s.BuildPrepared(9));
    EXPECT_EQ(s.State(), AgentState::Ready);
    EXPECT_TRUE(s.TakeTestSlot());
}

TEST(CycleState, NewerBuildDuringPrepareReplacesItOnceItIsPrepared) {
    CycleState s;
    Reach(s, Start::Prepare);
    ASSERT_EQ(s.OfferBuild(Build(8)), CycleState::Offer::Deferred);
    // Finishing 7 goes straight to Prepare for 8, so no test of 7 can be asked for in between.
    const std::optional<BuildAssignment> next = s.BuildPrepared(7);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->build_id, 8);
    EXPECT_EQ(s.State(), AgentState::Prepare);
    EXPECT_FALSE(s.BuildPrepared(8));
    EXPECT_EQ(s.State(), AgentState::Ready);
}

TEST(CycleState, TheSlotIsTakenOnlyFromAConsistentReadyState) {
    struct Row {
        const char* name;
        bool started;
        Start from;
        bool takes;
    } rows[] = {
        {"stopped", false, Start::Ready, false}, {"no build", true, Start::Idle, false},
        {"prepare", true, Start::Prepare, false}, {"ready", true, Start::Ready, true},
        {"asking", true, Start::Asking, false},   {"executing", true, Start::Executing, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CycleState s;
        Reach(s, row.from);
        // Reach has already started the state, so this is a second Start. The "ready" row shows
        // that it keeps the build and leaves the slot free to take.
        if (row.started)
            s.Start();
        else
            s.RequestStop(StopRequest::Stop, false);
        // The value returned is the build the caller should ask a test for.
        const auto taken = s.TakeTestSlot();
        EXPECT_EQ(taken.has_value(), row.takes);
        if (taken) EXPECT_EQ(taken->build_id, 7);
    }
}

TEST(CycleState, RequestsThatComeToNothingAndCompletedBuilds) {
    {
        CycleState s;
        Reach(s, Start::Asking);
        // A refused test does not free the slot; the request ends with ReleaseTestSlot, after
        // which the slot can be taken again.
        EXPECT_FALSE(s.BeginTest(MakeTest(6, 1))) << "a test of another build";
        EXPECT_FALSE(s.ReleaseTestSlot());
        EXPECT_EQ(s.State(), AgentState::Ready);
        EXPECT_TRUE(s.TakeTestSlot());
        std::optional<BuildAssignment> begun;
        EXPECT_FALSE(s.CompleteBuild(6, begun)) << "another build's completion";
        // A taken slot does not block completion as a running test does: the answer to the request
        // may be that the build has no tests left.
        EXPECT_TRUE(s.CompleteBuild(7, begun));
        EXPECT_FALSE(begun);
        EXPECT_EQ(s.State(), AgentState::Idle);
        EXPECT_EQ(s.Snapshot().build.build_id, 0);
    }
    {
        // A build found while the last request of the old one went out begins when it is complete.
        CycleState s;
        Reach(s, Start::Asking);
        ASSERT_EQ(s.OfferBuild(Build(8)), CycleState::Offer::Deferred);
        std::optional<BuildAssignment> begun;
        EXPECT_TRUE(s.CompleteBuild(7, begun));
        ASSERT_TRUE(begun);
        EXPECT_EQ(begun->build_id, 8);
        EXPECT_EQ(s.State(), AgentState::Prepare);
    }
    {
        CycleState s;
        Reach(s, Start::Asking);
        ASSERT_EQ(s.OfferBuild(Build(8)), CycleState::Offer::Deferred);
        // Here the request comes to nothing without completing build 7, and the waiting build
        // begins all the same.
        const auto begun = s.ReleaseTestSlot();
        ASSERT_TRUE(begun);
        EXPECT_EQ(begun->build_id, 8);
    }
}

// Reset drops the test and the slot but keeps the build, so Executing falls back to Ready. With
// build 8 waiting, it begins 8 and ends in Prepare.
TEST(CycleState, ResetAfterAnError) {
    struct Row {
        Start from;
        bool newerWaiting;
        AgentState after;
    } rows[] = {
        {Start::Idle, false, AgentState::Idle},         {Start::Ready, false, AgentState::Ready},
        {Start::Executing, false, AgentState::Ready},   {Start::Asking, false, AgentState::Ready},
        {Start::Executing, true, AgentState::Prepare},
    };
    for (const Row& row : rows) {
        CycleState s;
        Reach(s, row.from);
        // Only a state that defers offers can have a build waiting; from Ready, build 8 would
        // begin at once and this ASSERT would fail.
        if (row.newerWaiting) ASSERT_EQ(s.OfferBuild(Build(8)), CycleState::Offer::Deferred);
        const auto begun = s.Reset();
        EXPECT_EQ(begun.has_value(), row.newerWaiting);
        const CycleSnapshot snap = s.Snapshot();
        EXPECT_EQ(snap.state, row.after);
        EXPECT_FALSE(snap.slotTaken);
        EXPECT_EQ(snap.test.build_id, -1);
    }
}

// The signal rows show the escalation while a test runs: the first waits for the test and
// announces it, the second ends the test now but still waits for it, and the third settles without
// waiting. A plain stop ends the test at once.
TEST(StopPolicy, EveryRequestWithAndWithoutATest) {
    struct Row {
        const char* name;
        StopRequest request;
        StopSituation situation;
        bool endNow, wait, settle, quit, announce;
    } rows[] = {
        {"stop, idle", StopRequest::Stop, {false, false, false, 0}, false, false, true, false, false},
        {"stop, test", StopRequest::Stop, {true, false, false, 0}, true, false, false, false, false},
        {"stop while stopping after test", StopRequest::Stop, {true, true, false, 0}, true, true, false, false, false},
        {"stop after test, idle", StopRequest::StopAfterTest, {false, false, false, 0}, false, false, true, false, true},
        {"stop after test, test", StopRequest::StopAfterTest, {true, false, false, 0}, false, true, false, false, true},
        {"stop after test again", StopRequest::StopAfterTest, {true, true, false, 0}, false, true, false, false, false},
        {"first signal, idle", StopRequest::Signal, {false, false, false, 0}, false, false, true, true, true},
        {"first signal, test", StopRequest::Signal, {true, false, false, 0, true}, false, true, false, true, true},
        {"second signal, test runs", StopRequest::Signal, {true, true, true, 1, true}, true, true, false, true, false},
        {"second signal, result being posted", StopRequest::Signal, {true, true, true, 1, false}, false, false, true,
         true, false},
        {"third signal, killed test still ending", StopRequest::Signal, {true, true, true, 2, true}, false, false, true,
         true, false},
        {"second signal, idle", StopRequest::Signal, {false, true, true, 1}, false, false, true, true, false},
        {"stop after a signal asked to quit", StopRequest::Stop, {true, true, true, 1, true}, true, true, false, true,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const StopDecision d = DecideStop(row.request, row.situation);
        EXPECT_EQ(d.endTestNow, row.endNow);
        EXPECT_EQ(d.waitForTest, row.wait);
        EXPECT_EQ(d.settleNow, row.settle);
        EXPECT_EQ(d.quitWhenSettled, row.quit);
        EXPECT_EQ(d.announce, row.announce);
        // Both may be false, as in the "stop, test" row, which ends the test and neither waits nor
        // settles.
        EXPECT_FALSE(d.waitForTest && d.settleNow) << "a stop waits for the test or settles now, not both";
    }
}

// A posted text wins over the state, and one that is itself a state name is shown in its display
// form: state "ready" with text "prepare" gives "Prepare ...". An empty text falls back to the
// state, or to "Stopped" when the agent is not started.
TEST(StatusBarText, PostedTextsStatesAndStopped) {
    struct Row {
        bool started;
        std::string state, text, shown;
    } rows[] = {
        {true, "ready", "ready", "Ready"},
        {true, "ready", "prepare", "Prepare ..."},
        {true, "ready", "executing", "Executing test ..."},
        {true, "ready", "Hello", "Hello"},
        {true, "executing", "", "Executing test ..."},
        {false, "executing", "", "Stopped"},
        {false, "ready", "", "Stopped"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.state + "/" + row.text);
        EXPECT_EQ(StatusBarText(row.started, row.state, row.text), row.shown);
    }
}
