// Standalone simulated Modbus RTU line for the sandbox and the demo.
//
//   modbus_slave_sim --fixture FILE [--link PATH] [--record FILE]
//
// Prints "device <path>" once the pseudo-terminal is ready, optionally makes PATH
// a symbolic link to it (a stable name for the fieldbus catalogue), appends one
// line per frame to the record file, and runs until SIGINT or SIGTERM.

#include "modbus/ModbusSlaveSimulator.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

int Usage()
{
    std::cerr << "usage: modbus_slave_sim --fixture FILE [--link PATH] [--record FILE]\n";
    return 2;
}

// Replaces PATH only when it is absent or already a symbolic link.
bool MakeLink(const std::string& arTarget, const std::string& arLink)
{
    struct stat info;
    if (::lstat(arLink.c_str(), &info) == 0)
    {
        if (!S_ISLNK(info.st_mode))
        {
            std::cerr << "refusing to replace " << arLink << ": not a symbolic link\n";
            return false;
        }
        ::unlink(arLink.c_str());
    }
    if (::symlink(arTarget.c_str(), arLink.c_str()) != 0)
    {
        std::cerr << "symlink " << arLink << ": " << std::strerror(errno) << "\n";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string fixturePath;
    std::string linkPath;
    std::string recordPath;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
        {
            return Usage();
        }
        if (arg == "--fixture")
        {
            fixturePath = argv[++i];
        }
        else if (arg == "--link")
        {
            linkPath = argv[++i];
        }
        else if (arg == "--record")
        {
            recordPath = argv[++i];
        }
        else
        {
            return Usage();
        }
    }
    if (fixturePath.empty())
    {
        return Usage();
    }

    std::ifstream fixtureFile(fixturePath);
    if (!fixtureFile)
    {
        std::cerr << "cannot read " << fixturePath << "\n";
        return 1;
    }
    std::stringstream fixture;
    fixture << fixtureFile.rdbuf();

    // Blocked before any thread exists, so every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    int recordFd = -1;
    if (!recordPath.empty())
    {
        recordFd = ::open(recordPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (recordFd < 0)
        {
            std::cerr << "cannot open " << recordPath << ": " << std::strerror(errno) << "\n";
            return 1;
        }
    }

    ModbusSimulation::SimulatedSlave line;
    std::string error;
    if (!line.LoadFixture(fixture.str(), error))
    {
        std::cerr << "bad fixture " << fixturePath << ": " << error << "\n";
        return 1;
    }
    const auto start = ModbusSimulation::Clock::now();
    if (recordFd >= 0)
    {
        line.SetFrameListener([recordFd, start](const ModbusSimulation::RecordedFrame& frame) {
            const long long micros =
                std::chrono::duration_cast<std::chrono::microseconds>(frame.mArrival - start).count();
            std::string text = std::to_string(micros) + " " + ModbusSimulation::ToHex(frame.mBytes);
            text += frame.mAnswer.empty() ? " -" : " > " + ModbusSimulation::ToHex(frame.mAnswer);
            text += "\n";
            ssize_t written = ::write(recordFd, text.data(), text.size());
            (void)written;
        });
    }
    if (!line.Start(error))
    {
        std::cerr << error << "\n";
        return 1;
    }
    if (!linkPath.empty() && !MakeLink(line.DevicePath(), linkPath))
    {
        return 1;
    }
    std::cout << "device " << line.DevicePath() << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    line.Stop();
    if (!linkPath.empty())
    {
        ::unlink(linkPath.c_str());
    }
    if (recordFd >= 0)
    {
        ::close(recordFd);
    }
    return 0;
}
