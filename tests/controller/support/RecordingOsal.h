#ifndef CONTROLLER_TESTS_SUPPORT_RECORDINGOSAL_H
#define CONTROLLER_TESTS_SUPPORT_RECORDINGOSAL_H

#include "UtilitiesModule/Osal.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace TestSupport
{

// OS services that touch nothing: every call is journaled in order, files live in
// memory, commands and readings answer what the test set. Init scripts go
// through the real RunService (its name checks) down to the recorded RunCommand,
// and the temperatures through the real reading of the in-memory thermal files.
//
// Journal entries: "RunCommand /etc/init.d/mongodb start", "ReadFile /a/b", "ReadFileText /a/b",
// "WriteFile /a/b=1", "TestDBConnection 127.0.0.1:27017",
// "CheckDirectoryIsWritable /media/sd", "GetCpuLoadPercent", "GetRamFreePercent",
// "GetFreeSpacePercent /root". File paths are joined with one '/'.
class RecordingOsal : public UtilitiesModule::Osal
{
public:
    // Both give the file as the test set it.
    bool ReadFile(const std::string& directory, const std::string& fileName, std::string* output) override;
    bool ReadFileText(const std::string& directory, const std::string& fileName, std::string* output) override;
    bool TestDBConnection(const std::string& host, int port) override;
    bool WriteFile(const std::string& directory, const std::string& fileName, const std::string& value) override;
    bool CheckDirectoryIsWritable(const std::string& directory) override;
    bool GetCpuLoadPercent(double& output) override;
    bool GetRamFreePercent(double& output) override;
    bool GetFreeSpacePercent(const std::string& path, double& output) override;
    bool RunCommand(const std::string& command) override;

    // Entries of the journal that begin with the prefix, in order.
    std::vector<std::string> Calls(const std::string& prefix = std::string());

    std::vector<std::string> mJournal;
    // Result of a command by its whole text; others give mDefaultCommandResult.
    std::map<std::string, bool> mCommandResults;
    bool mDefaultCommandResult = true;
    // Files by path; a path not here cannot be read. mUnwritable files fail writes.
    std::map<std::string, std::string> mFiles;
    std::set<std::string> mUnwritable;
    std::set<std::string> mWritableDirectories;
    bool mDatabaseReachable = true;
    // Readings; unset means the reading fails.
    std::optional<double> mCpuLoad;
    std::optional<double> mRamFree;
    std::map<std::string, double> mFreeSpace;

    static std::string JoinPath(const std::string& directory, const std::string& fileName);

private:
    bool ReadRecorded(const char* call, const std::string& directory, const std::string& fileName, std::string* output);
};

} // namespace TestSupport

#endif
