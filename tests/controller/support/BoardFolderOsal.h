#ifndef CONTROLLER_TESTS_SUPPORT_BOARDFOLDEROSAL_H
#define CONTROLLER_TESTS_SUPPORT_BOARDFOLDEROSAL_H

#include "support/IpcTestPeer.h"
#include "support/RecordingOsal.h"

#include <string>
#include <vector>

namespace TestSupport
{

// The real file operations of the OS services on a fake board tree: every path
// ("/sys/class/gpio/gpio24/value") lives under a temporary folder. Each read and
// write is journaled in order in RecordingOsal's journal ("ReadFile /a/b", "ReadFileText /a/b",
// "WriteFile /a/b=1"); the other operations are RecordingOsal's. Used from the
// test's thread only.
class BoardFolderOsal : public RecordingOsal
{
public:
    bool ReadFile(const std::string& directory, const std::string& fileName, std::string* output) override;
    bool ReadFileText(const std::string& directory, const std::string& fileName, std::string* output) override;
    bool WriteFile(const std::string& directory, const std::string& fileName, const std::string& value) override;

    // The board's folders as the controller's I/O expects them (GPIO lines, the two
    // counters, the converter and the analogue output), each with its attributes:
    // lines at "1", counts at "0", the converter's value "0".
    void LayOutBoard();
    // Files by their board path; the parents are made, and anything but a file in
    // the way goes.
    void SetFile(const std::string& path, const std::string& content);
    // The exact bytes, or "<missing>" (also for anything but a file).
    std::string File(const std::string& path);
    void RemoveFile(const std::string& path);
    // A folder in the file's place: a write or read of it fails.
    void Block(const std::string& path);
    // A symbolic link in the file's place, to a path of the machine ("/dev/zero").
    void Link(const std::string& path, const std::string& target);
    // A FIFO in the file's place.
    void Fifo(const std::string& path);

    void ClearJournal() { mJournal.clear(); }
    // Where a board path lives on this machine.
    std::string HostPath(const std::string& path) { return mRoot.Path() + path; }

private:
    TempFolder mRoot;
};

} // namespace TestSupport

#endif
