/*
 * One atomic flag, shared by all threads, stays set until ResetTransferAbort clears it.
 */
#include "core/server/TransferAbort.h"

#include <atomic>

namespace {
std::atomic<bool> g_aborted{false};
}

void AbortTransfers() { g_aborted = true; }
bool TransfersAborted() { return g_aborted.load(); }
void ResetTransferAbort() { g_aborted = false; }
