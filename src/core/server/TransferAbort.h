// Lets the agent end in-flight HTTP transfers when it quits, so worker threads stop promptly.
#pragma once

// From then on every running and future transfer ends at its next progress check.
void AbortTransfers();
bool TransfersAborted();
// Tests start a fresh agent in the same process.
void ResetTransferAbort();
