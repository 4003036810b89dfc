#ifndef TESTS_SUPPORT_LOGCAPTURE_H
#define TESTS_SUPPORT_LOGCAPTURE_H

#include <chrono>
#include <string>
#include <vector>

namespace TestSupport
{

struct LogLine
{
    int priority;
    std::string text; // as syslog shows it, e.g. "[info] [core] PN...::Run, detail"
};

// Captures every log line for the lifetime of the object (restores syslog after)
// and puts the logger back to its start-up state: every level, every module.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();

    std::vector<LogLine> Lines();
    std::vector<std::string> Texts();
    bool Contains(const std::string& fragment);
    int Count(const std::string& fragment);
    // Waits until a line containing the fragment shows up.
    bool WaitFor(const std::string& fragment, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void Clear();

private:
    std::vector<LogLine> mLines; // guarded by one mutex of all captures
};

} // namespace TestSupport

#endif
