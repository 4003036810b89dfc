#ifndef CONTROLLER_TESTS_SUPPORT_LOGCAPTURE_H
#define CONTROLLER_TESTS_SUPPORT_LOGCAPTURE_H

#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace TestSupport
{

struct LogLine
{
    int priority;
    std::string text; // as syslog shows it: "[error] [communication] PN...::Method, detail"
};

// Captures the controller's log lines while it lives, at the level and with the
// modules given (debug and every module by default); afterwards the logger is back
// to the state of a fresh process: level "none", no module.
class LogCapture
{
public:
    explicit LogCapture(std::string level = "debug", std::list<std::string> modules = {"all"});
    ~LogCapture();

    std::vector<LogLine> Lines();
    std::vector<std::string> Texts();
    int Count(const std::string& fragment);
    bool Contains(const std::string& fragment) { return Count(fragment) > 0; }
    void Clear();

private:
    std::mutex mMutex;
    std::vector<LogLine> mLines;
};

} // namespace TestSupport

#endif
