/*
 * Words a process's end status, its sign telling signal from exit code.
 */
#include "core/run/TestEnd.h"

std::string DescribeExitStatus(int status) {
    if (status < 0) return "ended by signal " + std::to_string(-status);
    return "exit status " + std::to_string(status);
}
