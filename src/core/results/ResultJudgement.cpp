/*
 * Turns stale and empty files into Missing first, so how the test ended decides the verdict only
 * when no usable file remains.
 */
#include "core/results/ResultJudgement.h"

ResultJudgement JudgeResult(SafeRead::Status file, bool writtenSinceStart, bool emptyFile, TestEnd how) {
    ResultJudgement j;
    if (file == SafeRead::Status::Ok && !writtenSinceStart) {
        j.staleFile = true;
        file = SafeRead::Status::Missing;
    }
    // An old empty file is already Missing here and keeps staleFile set.
    if (file == SafeRead::Status::Ok && emptyFile) file = SafeRead::Status::Missing;
    if (file == SafeRead::Status::Ok)
        j.verdict = ResultVerdict::PostResult;
    else if (file != SafeRead::Status::Missing)
        j.verdict = ResultVerdict::PostFileProblem;
    else
        j.verdict = how == TestEnd::Normal ? ResultVerdict::PostMissing : ResultVerdict::PostEndReason;
    return j;
}
