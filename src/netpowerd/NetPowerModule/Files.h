#ifndef NETPOWERMODULE_FILES_H
#define NETPOWERMODULE_FILES_H

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace NetPowerModule
{

// The files the watchers read and write, every absolute path taken under one root
// folder: "" on the board, a temporary folder holding a fake tree in the tests.
class Files
{
public:
    explicit Files(std::string aRoot = "");

    std::string Path(const std::string& arPath) const;

    // Board files are opened without blocking and without taking a controlling
    // terminal, and only a regular file is read or written: a FIFO, terminal,
    // device, socket or folder in a file's place never stops the loop.

    // True when the file can be opened for reading and is a regular file (it is
    // closed at once).
    bool CanOpen(const std::string& arPath) const;

    // Reads at most aMaxBytes of the file into arText. False when it cannot be
    // opened; a failed read gives an empty text, and so does a file that is not
    // a regular one (errno EISDIR for a folder, EINVAL for the rest). errno is
    // left as the failing open or read set it.
    bool Read(const std::string& arPath, std::size_t aMaxBytes, std::string& arText) const;

    // What "echo TEXT > PATH" does: open for writing (created if missing),
    // truncated, the text written. False when it cannot be opened or written, or
    // is not a regular file (a FIFO without reader fails at once).
    bool Write(const std::string& arPath, const std::string& arText) const;

    // Replaces the file with a complete new one: the text goes into a fresh file
    // of the same folder, which is then renamed over the path. A link at the path
    // is replaced, never followed, and a reader never sees a half-written file.
    bool Replace(const std::string& arPath, const std::string& arText, mode_t aMode) const;

private:
    std::string mRoot;
};

} // namespace NetPowerModule

#endif
