// Collects activity-log messages (wx logging) for the lifetime of the object.
#pragma once

#include <wx/log.h>

#include <mutex>
#include <string>
#include <vector>

class LogRecorder : public wxLog {
public:
    LogRecorder() {
        // Lines that worker threads of an earlier test left buffered are not this test's.
        wxLog::FlushActive();
        m_previous = wxLog::SetActiveTarget(this);
    }
    ~LogRecorder() override { wxLog::SetActiveTarget(m_previous); }

    std::vector<std::string> Messages() const {
        wxLog::FlushActive();
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    bool Has(const std::string& text) const {
        for (const auto& m : Messages())
            if (m == text) return true;
        return false;
    }
    bool Contains(const std::string& part) const {
        for (const auto& m : Messages())
            if (m.find(part) != std::string::npos) return true;
        return false;
    }

protected:
    // The message itself, without the time stamp and level prefix of the file target.
    void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(msg.utf8_string());
    }

private:
    wxLog* m_previous = nullptr;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
};
