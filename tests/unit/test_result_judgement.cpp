// What is posted for a build test, from what lies at its result path and how the test ended.
#include <gtest/gtest.h>

#include "core/results/ResultJudgement.h"

// Feeds JudgeResult a table of read status, freshness, emptiness and way of ending, then compares
// the verdict and the stale flag it returns. A fresh file with content is posted however the test
// ended. A missing, empty or older file counts as no result, and then the ending decides:
// PostMissing after a normal end, PostEndReason after a time limit or a stop. A status such as
// TooLarge or Symlink gives PostFileProblem whatever the ending.
TEST(ResultJudgement, FileStateTimesHowTheTestEnded) {
    using S = SafeRead::Status;
    using V = ResultVerdict;
    struct Row {
        const char* name;
        S file;
        bool fresh, empty;
        TestEnd how;
        V verdict;
        // True just where a readable file is older than the test. A missing file is not fresh
        // either, yet it must not be flagged as stale.
        bool stale;
    } rows[] = {
        {"result, normal end", S::Ok, true, false, TestEnd::Normal, V::PostResult, false},
        {"result left by a test ended at its limit", S::Ok, true, false, TestEnd::TimeLimit, V::PostResult, false},
        {"result left by a stopped test", S::Ok, true, false, TestEnd::Stopped, V::PostResult, false},
        {"missing, normal end", S::Missing, false, false, TestEnd::Normal, V::PostMissing, false},
        {"missing, time limit", S::Missing, false, false, TestEnd::TimeLimit, V::PostEndReason, false},
        {"missing, stopped", S::Missing, false, false, TestEnd::Stopped, V::PostEndReason, false},
        {"empty file, normal end", S::Ok, true, true, TestEnd::Normal, V::PostMissing, false},
        {"empty file, stopped", S::Ok, true, true, TestEnd::Stopped, V::PostEndReason, false},
        {"older than the test, normal end", S::Ok, false, false, TestEnd::Normal, V::PostMissing, true},
        {"older than the test, time limit", S::Ok, false, false, TestEnd::TimeLimit, V::PostEndReason, true},
        {"too large", S::TooLarge, true, false, TestEnd::Normal, V::PostFileProblem, false},
        {"too large, stopped", S::TooLarge, true, false, TestEnd::Stopped, V::PostFileProblem, false},
        {"a link", S::Symlink, true, false, TestEnd::Normal, V::PostFileProblem, false},
        {"a FIFO", S::NotRegular, true, false, TestEnd::TimeLimit, V::PostFileProblem, false},
        {"unreadable", S::Unreadable, true, false, TestEnd::Normal, V::PostFileProblem, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ResultJudgement j = JudgeResult(row.file, row.fresh, row.empty, row.how);
        EXPECT_EQ(j.verdict, row.verdict);
        EXPECT_EQ(j.staleFile, row.stale);
    }
}
