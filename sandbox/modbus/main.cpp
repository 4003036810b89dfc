// Standalone simulated Modbus RTU line for the sandbox and the demo.
//
//   modbus_slave_sim --fixture FILE [--link PATH] [--record FILE]
//
// Prints "device <path>" once the pseudo-terminal is ready, optionally makes PATH
// a symbolic link to it (a stable name for the fieldbus catalogue), appends one
// line per frame to the record file, and runs until SIGINT or SIGTERM. Commands
// on stdin change the slaves while it runs (see README.md); each is answered with
// one line on stdout.

#include "modbus/ModbusSlaveSimulator.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <vector>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Returns 2, the exit status for any malformed command line; main returns it as is.
int Usage()
{
    std::cerr << "usage: modbus_slave_sim --fixture FILE [--link PATH] [--record FILE]\n";
    return 2;
}

// Replaces PATH only when it is absent or already a symbolic link.
bool MakeLink(const std::string& arTarget, const std::string& arLink)
{
    // lstat examines the link itself, not its target, so a dangling link left by an earlier run
    // still counts as a link and is replaced, while a regular file or directory at PATH is kept.
    // When lstat fails, PATH is taken as absent.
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
    // symlink fails when PATH exists again or its directory is missing; the reason goes to stderr
    // and main exits with 1.
    if (::symlink(arTarget.c_str(), arLink.c_str()) != 0)
    {
        std::cerr << "symlink " << arLink << ": " << std::strerror(errno) << "\n";
        return false;
    }
    return true;
}

// Splits on any run of whitespace. A blank line gives no words, which Command reports as an empty
// command.
std::vector<std::string> Words(const std::string& arLine)
{
    std::istringstream stream(arLine);
    std::vector<std::string> words;
    std::string word;
    while (stream >> word)
    {
        words.push_back(word);
    }
    return words;
}

// Base 10 only, with an inclusive range. used must cover the whole text, so "12ms" is rejected
// because stol stops after 2 characters. Text with no digits, or a value beyond long, makes stol
// throw, which also yields false.
bool Number(const std::string& arText, long aMin, long aMax, long& arValue)
{
    try
    {
        size_t used = 0;
        arValue = std::stol(arText, &used, 10);
        return used == arText.size() && arValue >= aMin && arValue <= aMax;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// One control command; the answer line.
std::string Command(ModbusSimulation::SimulatedSlave& arLine, const std::string& arText)
{
    const std::vector<std::string> words = Words(arText);
    if (words.empty())
    {
        return "ERROR empty command";
    }
    const std::string& name = words[0];
    if (name == "frames" && words.size() == 1)
    {
        return "FRAMES " + std::to_string(arLine.Frames().size());
    }
    if (name == "clear" && words.size() == 1)
    {
        arLine.ClearFrames();
        return "OK";
    }
    long slave = 0;
    // Every other command needs a slave address of 1 to 247 as its second word; 0 and 248-255 are
    // refused with the usage line.
    if (words.size() < 2 || !Number(words[1], 1, 247, slave))
    {
        return "ERROR usage: frames | clear | silent|badcrc|twice|broadcast|late S 0|1 | exception S CODE | "
               "delay|drip|repeat S MS | announce S BYTES | echoreg|echoval S WORD|-1 | silentreg S REG 0|1 | "
               "set S REG VALUE... | get S REG";
    }
    const uint8_t address = static_cast<uint8_t>(slave);
    // Each command changes one field of the slave's current behaviour and writes the whole
    // behaviour back, so earlier settings stay.
    ModbusSimulation::SlaveBehaviour behaviour = arLine.GetBehaviour(address);
    long value = 0;
    // Pointers to members let the five 0/1 switches share one branch: "twice 5 1" sets
    // mAnswerTwice of slave 5 and leaves the rest.
    const std::map<std::string, bool ModbusSimulation::SlaveBehaviour::*> flags = {
        {"silent", &ModbusSimulation::SlaveBehaviour::mSilent},
        {"badcrc", &ModbusSimulation::SlaveBehaviour::mBadChecksum},
        {"twice", &ModbusSimulation::SlaveBehaviour::mAnswerTwice},
        {"broadcast", &ModbusSimulation::SlaveBehaviour::mAnswerBroadcast},
        {"late", &ModbusSimulation::SlaveBehaviour::mKeepLateAnswers},
    };
    const auto flag = flags.find(name);
    // A switch name with the wrong word count, or with a value other than 0 or 1, matches no
    // branch and ends in the unknown-command answer.
    if (flag != flags.end() && words.size() == 3 && Number(words[2], 0, 1, value))
    {
        behaviour.*(flag->second) = value != 0;
        arLine.SetBehaviour(address, behaviour);
        return "OK";
    }
    if (name == "exception" && words.size() == 3 && Number(words[2], 0, 255, value))
    {
        behaviour.mExceptionCode = static_cast<uint8_t>(value);
        arLine.SetBehaviour(address, behaviour);
        return "OK";
    }
    // Milliseconds go into the microsecond fields: "delay 3 250" gives slave 3 a 250000
    // microsecond delay. The same 0-60000 range holds for drip and repeat.
    if (name == "delay" && words.size() == 3 && Number(words[2], 0, 60000, value))
    {
        behaviour.mDelay = std::chrono::milliseconds(value);
        arLine.SetBehaviour(address, behaviour);
        return "OK";
    }
    if (name == "drip" && words.size() == 3 && Number(words[2], 0, 60000, value))
    {
        behaviour.mDrip = std::chrono::milliseconds(value);
        arLine.SetBehaviour(address, behaviour);
        return "OK";
    }
    if (name == "repeat" && words.size() == 3 && Number(words[2], 0, 60000, value))
    {
        behaviour.mRepeat = std::chrono::milliseconds(value);
        arLine.SetBehaviour(address, behaviour);
        return "OK";
    }
    if (name == "announce" && words.size() == 3 && Number(words[2], 0, 250, value))
    {
        behaviour.mAnnouncedBytes = static_cast<uint8_t>(value);
        arLine.SetBehaviour(address, behaviour);
        return "OK";
    }
    if ((name == "echoreg" || name == "echoval") && words.size() == 3 && Number(words[2], -1, 0xFFFF, value))
    {
        (name == "echoreg" ? behaviour.mEchoRegister : behaviour.mEchoValue) = static_cast<int32_t>(value);
        arLine.SetBehaviour(address, behaviour);
        return "OK";
    }
    long reg = 0;
    // Adding a register that is already present, or removing one that is not, still answers OK.
    if (name == "silentreg" && words.size() == 4 && Number(words[2], 0, 0xFFFF, reg) && Number(words[3], 0, 1, value))
    {
        if (value != 0)
        {
            behaviour.mSilentRegisters.insert(static_cast<uint16_t>(reg));
        }
        else
        {
            behaviour.mSilentRegisters.erase(static_cast<uint16_t>(reg));
        }
        arLine.SetBehaviour(address, behaviour);
        return "OK";
    }
    // Writes consecutive holding registers starting at REG: "set 5 100 7 8" puts 7 in register 100
    // and 8 in register 101. One bad value rejects the command before anything is written.
    if (name == "set" && words.size() >= 4 && Number(words[2], 0, 0xFFFF, reg))
    {
        std::vector<uint16_t> values;
        for (size_t i = 3; i < words.size(); ++i)
        {
            if (!Number(words[i], 0, 0xFFFF, value))
            {
                return "ERROR register values are 0-65535";
            }
            values.push_back(static_cast<uint16_t>(value));
        }
        arLine.SetHoldingRegisters(address, static_cast<uint16_t>(reg), values);
        return "OK";
    }
    if (name == "get" && words.size() == 3 && Number(words[2], 0, 0xFFFF, reg))
    {
        uint16_t current = 0;
        // Only holding registers can be read back; a false result from GetHoldingRegister gives
        // the error line.
        if (!arLine.GetHoldingRegister(address, static_cast<uint16_t>(reg), current))
        {
            return "ERROR no such register";
        }
        return "VALUE " + std::to_string(current);
    }
    return "ERROR unknown command: " + arText;
}

} // namespace

int main(int argc, char** argv)
{
    std::string fixturePath;
    std::string linkPath;
    std::string recordPath;
    // Every option takes a value, so an option given as the last argument is a usage error. A
    // repeated option keeps its last value.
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
        // O_APPEND puts each line at the end even when the file is shared, O_NOFOLLOW refuses a
        // symbolic link at the record path, and O_CLOEXEC keeps the descriptor out of child
        // processes.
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
    // Times in each record line are microseconds after this point; the header line gives its
    // absolute value.
    const auto start = ModbusSimulation::Clock::now();
    if (recordFd >= 0)
    {
        // The steady clock is CLOCK_MONOTONIC, which every process of the machine shares
        // (namespaces or not): readers put the record's times on their own clock with it.
        const std::string origin =
            "# start " +
            std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count()) +
            "\n";
        ssize_t written = ::write(recordFd, origin.data(), origin.size());
        (void)written;
        // The listener captures the descriptor and start by value, since it runs on the
        // simulator's thread. A line reads "ARRIVAL REQUEST -" for an unanswered frame, or
        // "ARRIVAL REQUEST > ANSWER @ANSWERED"; an answer sent 3200 microseconds after start ends
        // in "@3200".
        line.SetFrameListener([recordFd, start](const ModbusSimulation::RecordedFrame& frame) {
            const auto micros = [start](ModbusSimulation::Clock::time_point aTime) {
                return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(aTime - start).count());
            };
            std::string text = micros(frame.mArrival) + " " + ModbusSimulation::ToHex(frame.mBytes);
            if (frame.mAnswer.empty())
            {
                text += " -";
            }
            else
            {
                text += " > " + ModbusSimulation::ToHex(frame.mAnswer) + " @" + micros(frame.mAnswered);
            }
            text += "\n";
            ssize_t count = ::write(recordFd, text.data(), text.size());
            (void)count;
        });
    }
    // Started only after the listener is set, so the first frame is recorded too.
    if (!line.Start(error))
    {
        std::cerr << error << "\n";
        return 1;
    }
    // The link is made after Start because only then is the device path known.
    if (!linkPath.empty() && !MakeLink(line.DevicePath(), linkPath))
    {
        return 1;
    }
    // std::endl flushes, so a process reading stdout through a pipe sees the line at once; the
    // same holds for each command answer.
    std::cout << "device " << line.DevicePath() << std::endl;

    // The blocked signals become readable events on this descriptor. SIGINT and SIGTERM therefore
    // leave the loop below and reach the cleanup, instead of ending the process at once.
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0)
    {
        std::cerr << "signalfd: " << std::strerror(errno) << "\n";
        return 1;
    }
    bool readCommands = true;
    std::string pending;
    for (;;)
    {
        struct pollfd fds[2] = {{signalFd, POLLIN, 0},
                                {STDIN_FILENO, static_cast<short>(readCommands ? POLLIN : 0), 0}};
        // An interrupted poll is retried; any other poll error ends the loop as a signal would.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
        {
            break;
        }
        // Any readiness of the signal descriptor ends the loop; the signal itself is not read.
        if (fds[0].revents != 0)
        {
            break;
        }
        if (fds[1].revents != 0)
        {
            char chunk[512];
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof(chunk));
            if (n <= 0)
            {
                // No more commands (stdin closed or not a pipe): run until a signal.
                readCommands = false;
                continue;
            }
            pending.append(chunk, static_cast<size_t>(n));
            size_t end = 0;
            // Only complete lines are executed. A partial line stays in pending until its newline
            // arrives with a later chunk.
            while ((end = pending.find('\n')) != std::string::npos)
            {
                const std::string command = pending.substr(0, end);
                pending.erase(0, end + 1);
                std::cout << Command(line, command) << std::endl;
            }
            // A line longer than 4096 bytes without a newline is dropped, so pending cannot grow
            // without end. The rest of that line is then taken as a command of its own.
            if (pending.size() > 4096)
            {
                pending.clear();
            }
        }
    }
    ::close(signalFd);
    // The simulator is stopped before the record descriptor, which its frame listener writes to,
    // is closed.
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
