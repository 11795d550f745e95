/*
 * Reads a process's stat line from /proc with a plain read loop, and cuts off the part up to the
 * command name.
 */
#include "core/run/process/ProcStat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

std::string ReadProcStat(long pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    std::string text;
    char buffer[1024];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) text.clear();  // gone while being read: as if gone before
        break;
    }
    close(fd);
    return text;
}

std::string ProcStatFieldsAfterName(long pid) {
    const std::string text = ReadProcStat(pid);
    // The command name may itself contain spaces and ")", so only the last ")" ends it: "7 (a) b)
    // S 1 7" gives "S 1 7".
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 > text.size() ? std::string() : text.substr(close + 2);
}
