/*
 * Reads small text files as UTF-8 lines and writes text back. Reading goes from ReadTextFile
 * through ReadTextFileLines to the IsReadableTextFile check, and a file that is missing, refused
 * or undecodable gives an empty result, the same as an empty file.
 */
#include "core/config/TextFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/convauto.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/textfile.h>

#include <algorithm>
#include <cctype>

// Judges by extension and size without opening the file. A file of exactly 1048576 bytes (1 MiB)
// still passes.
bool IsReadableTextFile(const std::string& path) {
    if (path.empty()) return false;
    static const char* const kBinary[] = {"xls", "pdf", "jpg", "mp4", "mp3", "gif", "png", "psd",
                                          "ppt", "doc", "docx", "tar", "zip", "gz", "7z", "rar"};
    std::string ext = wxFileName(wxString::FromUTF8(path)).GetExt().Lower().utf8_string();
    for (const char* b : kBinary)
        if (ext == b) return false;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    return st.st_size < 1048577;
}

std::vector<std::string> ReadTextFileLines(const std::string& path) {
    std::vector<std::string> lines;
    if (!wxFileName::FileExists(wxString::FromUTF8(path)) || !IsReadableTextFile(path)) return lines;
    // Silences wxWidgets' own error messages until the function returns; the caller sees just the
    // empty result.
    wxLogNull quiet;
    wxTextFile file;
    if (!file.Open(wxString::FromUTF8(path), wxConvAuto())) return lines;
    for (size_t i = 0; i < file.GetLineCount(); ++i) lines.push_back(file.GetLine(i).utf8_string());
    return lines;
}

std::string ReadTextFile(const std::string& path) {
    std::string text;
    // Line ends become "\n" and the last line gets one even if the file had none, so the text can
    // differ from the file's bytes.
    for (const auto& line : ReadTextFileLines(path)) text += line + "\n";
    return text;
}

// The file is emptied on opening and written in place, so a false result after that point can
// leave it cut short.
bool WriteTextFile(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        // write() may take fewer bytes than asked, so the loop goes on from where it stopped.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == text.size();
}
