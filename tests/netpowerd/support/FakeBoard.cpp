/*
 * Implements the fake board used by the watcher tests: a temporary folder stands for the board's
 * root, and board paths are prefixed with it. The helpers write, read, replace and remove entries
 * there. The LED helpers seed every LED attribute with keep, so ChangedLeds can list just the LEDs
 * the code under test wrote. mFiles is rooted at the same folder, and mLeds writes through it.
 */
#include "support/FakeBoard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace
{

std::string MakeRoot()
{
    // mkdtemp replaces the six X characters in place, so the string's own buffer ends up holding
    // the created folder name.
    std::string wPattern = (std::filesystem::temp_directory_path() / "netpowerd-board-XXXXXX").string();
    if (::mkdtemp(wPattern.data()) == nullptr)
    {
        throw std::runtime_error("mkdtemp failed");
    }
    return wPattern;
}

// Drops every newline, not only the last one.
std::string WithoutLineEnds(std::string aText)
{
    std::string wOut;
    for (char wChar : aText)
    {
        if (wChar != '\n')
        {
            wOut += wChar;
        }
    }
    return wOut;
}

} // namespace

// Members are built in declaration order with mRoot first, so mFiles and mLeds see the created
// folder. KeepLeds then marks every LED as unchanged.
FakeBoard::FakeBoard() : mRoot(MakeRoot()), mFiles(mRoot), mLeds(mFiles) { KeepLeds(); }

FakeBoard::~FakeBoard()
{
    std::error_code wIgnored;
    // The error_code form is used so a failed removal never throws from the destructor.
    std::filesystem::remove_all(mRoot, wIgnored);
}

// Plain concatenation, so board paths must start with '/'.
std::string FakeBoard::Host(const std::string& arPath) const { return mRoot + arPath; }

void FakeBoard::Write(const std::string& arPath, const std::string& arText)
{
    std::filesystem::create_directories(std::filesystem::path(Host(arPath)).parent_path());
    std::error_code wIgnored;
    // symlink_status looks at the entry itself, so a link is caught as a link and not judged by
    // its target.
    std::filesystem::file_type wType = std::filesystem::symlink_status(Host(arPath), wIgnored).type();
    if (wType != std::filesystem::file_type::regular && wType != std::filesystem::file_type::not_found)
    {
        std::filesystem::remove_all(Host(arPath), wIgnored); // a FIFO is not written through
    }
    // The stream truncates, so an earlier, longer text leaves nothing behind.
    std::ofstream wOut(Host(arPath), std::ios::binary | std::ios::trunc);
    wOut << arText;
}

std::string FakeBoard::Read(const std::string& arPath) const
{
    std::error_code wIgnored;
    // is_regular_file follows links, so a link to a regular file reads its target. A FIFO or a
    // folder reads as <missing> without ever being opened.
    if (!std::filesystem::is_regular_file(Host(arPath), wIgnored))
    {
        return "<missing>";
    }
    std::ifstream wIn(Host(arPath), std::ios::binary);
    if (!wIn)
    {
        return "<missing>";
    }
    std::ostringstream wText;
    wText << wIn.rdbuf();
    return wText.str();
}

// Without an error_code this throws on a real error, but a missing entry only returns false.
void FakeBoard::Remove(const std::string& arPath) { std::filesystem::remove(Host(arPath)); }

void FakeBoard::Symlink(const std::string& arTarget, const std::string& arPath)
{
    std::filesystem::create_directories(std::filesystem::path(Host(arPath)).parent_path());
    // The target is stored exactly as given, so a link meant to point inside the board needs a
    // host path.
    std::filesystem::create_symlink(arTarget, Host(arPath));
}

void FakeBoard::Fifo(const std::string& arPath)
{
    std::error_code wIgnored;
    // Whatever is there goes first, since mkfifo fails on an existing entry.
    std::filesystem::remove_all(Host(arPath), wIgnored);
    std::filesystem::create_directories(std::filesystem::path(Host(arPath)).parent_path());
    if (::mkfifo(Host(arPath).c_str(), 0644) != 0)
    {
        throw std::runtime_error("mkfifo failed");
    }
}

void FakeBoard::Folder(const std::string& arPath)
{
    std::error_code wIgnored;
    std::filesystem::remove_all(Host(arPath), wIgnored);
    std::filesystem::create_directories(Host(arPath));
}

void FakeBoard::KeepLeds()
{
    for (const auto& wPath : NetPowerModule::Leds::led_paths)
    {
        // No LED operation writes keep, so any write shows in ChangedLeds.
        Write(std::string(wPath) + "/trigger", "keep\n");
        Write(std::string(wPath) + "/brightness", "keep\n");
    }
}

std::string FakeBoard::Led(const std::string& arName) const
{
    std::string wFolder = "/sys/devices/platform/leds-gpio/leds/" + arName;
    return WithoutLineEnds(Read(wFolder + "/trigger")) + " " + WithoutLineEnds(Read(wFolder + "/brightness"));
}

std::map<std::string, std::string> FakeBoard::ChangedLeds() const
{
    std::map<std::string, std::string> wChanged;
    for (const auto& wPath : NetPowerModule::Leds::led_paths)
    {
        // The LED name is the last component of its table path.
        std::string wName = std::filesystem::path(wPath).filename().string();
        std::string wState = Led(wName);
        // Both attributes untouched read as keep keep. A missing attribute shows as <missing> and
        // counts as changed.
        if (wState != "keep keep")
        {
            wChanged[wName] = wState;
        }
    }
    return wChanged;
}
