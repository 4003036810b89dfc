#ifndef UTILITIESMODULE_OSAL_H
#define UTILITIESMODULE_OSAL_H

#include <cstddef>
#include <string>

namespace UtilitiesModule
{

// The controller's one door to the operating system: init scripts and shell
// commands, small sysfs and procfs files, a TCP probe, and the board's readings
// (CPU load, free RAM, free space, CPU temperature). Every operation is virtual so
// that a caller can be given another implementation (tests give a recording one).
// Operations report success as a boolean and never log: the caller decides.
//
// No state: calls from any thread are independent. Commands, init scripts and the
// TCP connect block the calling thread until they end.
class Osal
{
public:
    static const std::string mscInitScriptDirectory;   // "/etc/init.d/"
    static const std::string mscThermalZoneDirectory;  // "/sys/devices/virtual/thermal/thermal_zone0"
    static const std::string mscTemperatureFile;       // "temp"
    static const std::string mscHotTripPointFile;      // "trip_point_1_temp"
    static const std::string mscCriticalTripPointFile; // "trip_point_0_temp"
    static const std::string mscProcStatPath;          // "/proc/stat"
    static const std::string mscProcMeminfoPath;       // "/proc/meminfo"
    static const std::string mscTestFileName;          // "/test_fs"
    static const std::string mscTestFileContent;       // "it is a test to write FS"
    // A sysfs attribute holds at most one page: no board file is read further.
    static constexpr std::size_t mscMaxFileSize = 4096;

    Osal();
    virtual ~Osal();

    // Runs "/etc/init.d/" + name + " " + action. The name is one word of
    // [A-Za-z0-9_-] and the action words of the same kind separated by single
    // blanks; anything else is refused without running a shell.
    virtual bool StartService(const std::string& name);
    virtual bool RunService(const std::string& name, const std::string& action);
    // directory + "/" + fileName, its lines joined without their line ends. A file
    // longer than mscMaxFileSize is a failed read (output untouched): at most one
    // byte more than that is read. Only a regular file is read (see ReadFirstPage).
    virtual bool ReadFile(const std::string& directory, const std::string& fileName, std::string* output);
    virtual bool TestDBConnection(const std::string& host, int port);
    // directory + fileName (nothing between them), truncated, the value written
    // without a line end; a link as the last part of the path is not followed.
    // Opened without blocking, and written only when it is a regular file: a FIFO,
    // terminal or device in its place is a failed write. True when the whole value
    // was written.
    virtual bool WriteFile(const std::string& directory, const std::string& fileName, const std::string& value);
    virtual bool CheckDirectoryIsWritable(const std::string& directory);
    virtual bool GetCpuLoadPercent(double& output);
    virtual bool GetRamFreePercent(double& output);
    virtual bool GetFreeSpacePercent(const std::string& path, double& output);
    virtual bool GetCpuTemperature(double& output);
    virtual bool GetCpuTemperatureRange(double* hot, double* critical);
    // Through the system shell; true when it exits with 0.
    virtual bool RunCommand(const std::string& command);
    // The file ReadFile reads, its text as it stands, line ends kept: for a file of
    // one line whose other lines must not pass for part of it (a count). Declared
    // last, so the operations above keep the slots their callers were built for.
    virtual bool ReadFileText(const std::string& directory, const std::string& fileName, std::string* output);

    // The readings' arithmetic on any file or figures. A reading that would divide
    // by zero or is not a number is a failure: the output is then untouched.
    static bool CpuLoadPercentFromFile(const std::string& path, double& output);
    static bool RamFreePercentFromFile(const std::string& path, double& output);
    static bool FreeSpacePercentFromBlocks(unsigned long long freeBlocks, unsigned long long totalBlocks,
                                           double& output);
    static bool TemperatureFromText(const std::string& text, double& output);

    // The first mscMaxFileSize bytes of a file; whole is true when that is all of
    // it. Opened without blocking and without taking a controlling terminal; false
    // when it cannot be opened or read, or is not a regular file (a FIFO, terminal,
    // device, socket or directory in its place), so no read ever blocks.
    static bool ReadFirstPage(const std::string& path, std::string& content, bool& whole);

    // One word of [A-Za-z0-9_-], not starting with '-'.
    static bool IsServiceWord(const std::string& word);
};

} // namespace UtilitiesModule

#endif
