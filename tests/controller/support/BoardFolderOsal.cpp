/*
 * Runs the controller's file reads and writes against a board tree kept under a temporary folder,
 * and lets the test shape that tree. Each overridden read or write first journals the board path
 * as the controller named it, then calls Osal's own version with the host path, so the journal
 * never shows the temporary folder. LayOutBoard, SetFile, Block, Link and Fifo put files or
 * obstacles at board paths, and File reads bytes back. Each of them maps a board path through
 * HostPath, which only puts the folder in front, so a board path must start with "/".
 */
#include "support/BoardFolderOsal.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace TestSupport
{

bool BoardFolderOsal::ReadFile(const std::string& directory, const std::string& fileName, std::string* output)
{
    // The entry is journaled before the call, so a failed read still shows up in the journal.
    mJournal.push_back("ReadFile " + JoinPath(directory, fileName));
    // Only the directory is mapped, and the file name is passed on unchanged.
    return Osal::ReadFile(HostPath(directory), fileName, output);
}

bool BoardFolderOsal::ReadFileText(const std::string& directory, const std::string& fileName, std::string* output)
{
    mJournal.push_back("ReadFileText " + JoinPath(directory, fileName));
    return Osal::ReadFileText(HostPath(directory), fileName, output);
}

bool BoardFolderOsal::WriteFile(const std::string& directory, const std::string& fileName, const std::string& value)
{
    mJournal.push_back("WriteFile " + JoinPath(directory, fileName) + "=" + value);
    return Osal::WriteFile(HostPath(directory), fileName, value);
}

void BoardFolderOsal::LayOutBoard()
{
    // Each line gets four attributes, for example /sys/class/gpio/gpio24/value holding "1\n".
    for (const char* line : {"gpio24", "gpio234", "gpio240", "gpio241", "gpio244"})
    {
        const std::string folder = std::string("/sys/class/gpio/") + line + "/";
        SetFile(folder + "value", "1\n");
        SetFile(folder + "edge", "none\n");
        SetFile(folder + "active_low", "0\n");
        SetFile(folder + "direction", "in\n");
    }
    for (const char* counter : {"input1", "input2"})
    {
        const std::string folder = std::string("/sys/class/counter/") + counter + "/";
        SetFile(folder + "mode", "gpio\n");
        SetFile(folder + "threshold", "0\n");
        SetFile(folder + "count", "0\n");
    }
    const std::string converter = "/sys/devices/platform/imx-i2c.2/i2c-2/2-0014/device0/";
    SetFile(converter + "ending", "single\n");
    SetFile(converter + "configuration", "0x0000\n");
    SetFile(converter + "value", "0\n");
    const std::string output = "/sys/bus/iio/devices/device1/";
    for (const char* attribute : {"gain", "vref", "pull_down", "all_out_mv"})
    {
        SetFile(output + attribute, "0\n");
    }
}

void BoardFolderOsal::SetFile(const std::string& path, const std::string& content)
{
    const std::string host = HostPath(path);
    // This overload has no error_code, so a folder that can't be made throws and ends the test.
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::error_code ignored;
    // A folder, link or FIFO in the file's place goes (none is written through).
    const std::filesystem::file_type type = std::filesystem::symlink_status(host, ignored).type();
    if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::not_found)
    {
        std::filesystem::remove_all(host, ignored);
    }
    // The temporary stream closes at the end of the statement, and a failed write is not reported.
    std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
}

std::string BoardFolderOsal::File(const std::string& path)
{
    std::error_code ignored;
    // is_regular_file follows links, so a link to a regular file is read through, while a link to
    // a device such as /dev/zero gives "<missing>".
    if (!std::filesystem::is_regular_file(HostPath(path), ignored))
    {
        return "<missing>";
    }
    std::ifstream file(HostPath(path), std::ios::binary);
    if (!file.is_open())
    {
        return "<missing>";
    }
    std::ostringstream content;
    // The whole file is copied as raw bytes, with any trailing newline kept.
    content << file.rdbuf();
    return content.str();
}

void BoardFolderOsal::RemoveFile(const std::string& path)
{
    std::error_code ignored;
    // A missing path is not an error here, and a folder is removed along with its contents.
    std::filesystem::remove_all(HostPath(path), ignored);
}

void BoardFolderOsal::Block(const std::string& path)
{
    // Whatever sits at the path is cleared first, because create_directories leaves an existing
    // file in place.
    RemoveFile(path);
    std::filesystem::create_directories(HostPath(path));
}

void BoardFolderOsal::Link(const std::string& path, const std::string& target)
{
    RemoveFile(path);
    std::filesystem::create_directories(std::filesystem::path(HostPath(path)).parent_path());
    // The target is stored as given and is not mapped, so the link points at a path on this
    // machine.
    std::filesystem::create_symlink(target, HostPath(path));
}

void BoardFolderOsal::Fifo(const std::string& path)
{
    RemoveFile(path);
    std::filesystem::create_directories(std::filesystem::path(HostPath(path)).parent_path());
    // The process umask still applies to 0644; opening the FIFO for reading waits until a writer
    // appears.
    if (::mkfifo(HostPath(path).c_str(), 0644) != 0)
    {
        throw std::runtime_error("mkfifo " + HostPath(path));
    }
}

} // namespace TestSupport
