// An exception that escaped a handler of the cycle, kept for whoever looks into it later: the
// crash log, and a line in the activity log that says where the crash log is.
#pragma once

#include <string>

class UnexpectedError {
  public:
    static void Record(const std::string& what);
};
