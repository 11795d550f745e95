/*
 * Gives the fuzz targets a per-process folder and a wx base that is set up once. The folder is
 * made on the first call of FuzzScratchDir, which FuzzInitialise uses to place its home.
 */
#include "FuzzSupport.h"

#include <unistd.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

void FuzzInitialise() {
    static bool done = false;
    if (done) return;
    done = true;
    const std::string home = FuzzScratchDir() + "/home";
    std::filesystem::create_directories(home + "/.config");
    // Both variables are set before wxInitialize, so wx starts with the private home in place.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    wxInitialize();
    wxLog::EnableLogging(false);
}

const std::string& FuzzScratchDir() {
    static const std::string dir = [] {
        std::string d =
            (std::filesystem::temp_directory_path() / ("tandrel-fuzz-" + std::to_string(getpid()))).string();
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

std::string WriteScratchFile(const std::string& name, const uint8_t* data, size_t size) {
    const std::string path = FuzzScratchDir() + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Buffered bytes reach the file when the stream is destroyed on return.
    return path;
}
