// What to post for a build test, judged from what lies at its result path and how it ended.
// Pure: the reading is done by the caller.
#pragma once

#include "core/results/SafeFiles.h"
#include "core/run/TestEnd.h"

enum class ResultVerdict {
    PostResult,       // read and judge the JUnit file, post it with the screenshots
    PostFileProblem,  // the file cannot be read safely: post a load error naming the problem
    PostEndReason,    // no file from a test the agent ended: post a load error with the reason
    PostMissing,      // no (or an empty) file from a test that ended by itself: post a load error
                      // saying how it ended, with the tail of what it printed
};

struct ResultJudgement {
    ResultVerdict verdict = ResultVerdict::PostMissing;
    // The file is there but older than the test: it belongs to an earlier test and is ignored.
    bool staleFile = false;
};

// emptyFile: the file was read and holds nothing.
ResultJudgement JudgeResult(SafeRead::Status file, bool writtenSinceStart, bool emptyFile, TestEnd how);
