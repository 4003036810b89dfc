/*
 * Answers the OS-service calls from fields the test fills in, journaling each call as text before
 * it answers. File paths go through JoinPath, so journal entries and file lookups share one key
 * form. Writes land in the same map reads come from, so a written file can be read back.
 */
#include "support/RecordingOsal.h"

namespace TestSupport
{

std::string RecordingOsal::JoinPath(const std::string& directory, const std::string& fileName)
{
    std::string path = directory + "/" + fileName;
    std::string joined;
    // Collapses each run of slashes into one. For example, directory "/a/" and file "b" give
    // "/a//b", which becomes "/a/b"; a trailing slash stays.
    for (char c : path)
    {
        if (c != '/' || joined.empty() || joined.back() != '/')
        {
            joined += c;
        }
    }
    return joined;
}

bool RecordingOsal::ReadFile(const std::string& directory, const std::string& fileName, std::string* output)
{
    return ReadRecorded("ReadFile ", directory, fileName, output);
}

bool RecordingOsal::ReadFileText(const std::string& directory, const std::string& fileName, std::string* output)
{
    return ReadRecorded("ReadFileText ", directory, fileName, output);
}

bool RecordingOsal::ReadRecorded(const char* call, const std::string& directory, const std::string& fileName,
                                 std::string* output)
{
    const std::string path = JoinPath(directory, fileName);
    // Journaled even when the read fails, so a test can check that a missing file was looked for.
    mJournal.push_back(call + path);
    std::map<std::string, std::string>::const_iterator file = mFiles.find(path);
    // A null output counts as a failed read.
    if (file == mFiles.end() || output == nullptr)
    {
        return false;
    }
    *output = file->second;
    return true;
}

bool RecordingOsal::TestDBConnection(const std::string& host, int port)
{
    mJournal.push_back("TestDBConnection " + host + ":" + std::to_string(port));
    return mDatabaseReachable;
}

bool RecordingOsal::WriteFile(const std::string& directory, const std::string& fileName, const std::string& value)
{
    const std::string path = JoinPath(directory, fileName);
    // Journaled before the unwritable check, so a refused write still shows in Calls.
    mJournal.push_back("WriteFile " + path + "=" + value);
    if (mUnwritable.count(path) != 0)
    {
        return false;
    }
    mFiles[path] = value;
    return true;
}

bool RecordingOsal::CheckDirectoryIsWritable(const std::string& directory)
{
    mJournal.push_back("CheckDirectoryIsWritable " + directory);
    // Matched by exact text with no joining: "/media/sd/" is not "/media/sd".
    return mWritableDirectories.count(directory) != 0;
}

bool RecordingOsal::GetCpuLoadPercent(double& output)
{
    mJournal.push_back("GetCpuLoadPercent");
    if (!mCpuLoad)
    {
        return false;
    }
    output = *mCpuLoad;
    return true;
}

bool RecordingOsal::GetRamFreePercent(double& output)
{
    mJournal.push_back("GetRamFreePercent");
    if (!mRamFree)
    {
        return false;
    }
    output = *mRamFree;
    return true;
}

bool RecordingOsal::GetFreeSpacePercent(const std::string& path, double& output)
{
    mJournal.push_back("GetFreeSpacePercent " + path);
    std::map<std::string, double>::const_iterator found = mFreeSpace.find(path);
    if (found == mFreeSpace.end())
    {
        return false;
    }
    output = found->second;
    return true;
}

bool RecordingOsal::RunCommand(const std::string& command)
{
    mJournal.push_back("RunCommand " + command);
    std::map<std::string, bool>::const_iterator result = mCommandResults.find(command);
    // A command missing from mCommandResults gives mDefaultCommandResult.
    return result != mCommandResults.end() ? result->second : mDefaultCommandResult;
}

std::vector<std::string> RecordingOsal::Calls(const std::string& prefix)
{
    std::vector<std::string> calls;
    for (const std::string& call : mJournal)
    {
        // Tests that the entry begins with prefix. An empty prefix matches every entry; an entry
        // shorter than the prefix never matches.
        if (call.compare(0, prefix.size(), prefix) == 0)
        {
            calls.push_back(call);
        }
    }
    return calls;
}

} // namespace TestSupport
