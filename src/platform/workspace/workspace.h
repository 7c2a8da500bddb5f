#pragma once
// The desktop session as the application frame sees it: sleep and wake, the process activity,
// opening URLs and files with the desktop's opener, showing a folder in the file viewer, and
// starting the program again.
//
// Nothing here goes through a shell: every program is started from an argument vector, so a
// URL or a file name is one argument whatever characters it holds.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pivra::workspace {

// ---- sleep and wake ----------------------------------------------------------------------
// The names the handlers are told (the notification's name).
inline constexpr const char* kWillSleepNotification = "NSWorkspaceWillSleepNotification";
inline constexpr const char* kDidWakeNotification = "NSWorkspaceDidWakeNotification";

class SleepWakeObserver {
 public:
  virtual ~SleepWakeObserver() = default;
};

// Follows logind's PrepareForSleep(bool) signal on the system bus (`busAddress` empty) or on
// the bus at `busAddress`; only the signal of the owner of "org.freedesktop.login1" counts.
// The handler gets kWillSleepNotification or kDidWakeNotification on the main queue; it is
// never called after the observer is destroyed. Null (and a log line) when the bus cannot be
// reached: sleep and wake then simply go unnoticed.
std::unique_ptr<SleepWakeObserver> observeSleepWake(std::function<void(const std::string& name)> handler,
                                                    const std::string& busAddress = {});

// ---- process activity --------------------------------------------------------------------
// There is nothing to hold on this system (no app nap): the token only stands for the
// activity, and beginning one logs that.
using ActivityToken = std::shared_ptr<void>;
ActivityToken beginActivityWithOptionsReason(uint64_t options, const std::string& reason);

// ---- starting programs -------------------------------------------------------------------
// Starts `program` (an absolute path, or a name looked up in PATH) with `arguments`, detached
// from this process (its own session, reaped at once, so it outlives us and leaves no
// zombie). False (and a log line) when the program cannot be found or started.
bool startDetached(const std::string& program, const std::vector<std::string>& arguments);
// The program found for `name` in PATH (a name with a '/' is taken as it is), or empty.
std::filesystem::path findProgram(const std::string& name);

// Opens a URL or a file with "xdg-open".
bool openURL(const std::string& url);
bool openFile(const std::filesystem::path& path);

// ---- the file viewer ---------------------------------------------------------------------
// How a folder was shown.
enum class ShownBy { Nothing, FileManager1, XdgOpen };
// Shows `folder` in the desktop's file viewer: org.freedesktop.FileManager1.ShowFolders on the
// session bus (at `busAddress`; empty: the user's session bus) when a file manager answers
// there, else "xdg-open" of the folder. Blocks until the bus answers (at most a few seconds:
// D-Bus may start the file manager first), so call it off the main thread.
ShownBy showFolderInFileViewer(const std::filesystem::path& folder, const std::string& busAddress = {});
// "file://" and the path with every byte outside the unreserved set and "/" percent-encoded.
std::string fileURI(const std::filesystem::path& path);

// ---- relaunch ----------------------------------------------------------------------------
// Kept at start so the program can be started again with the arguments it got.
void setLaunchArguments(int argc, char** argv);
std::vector<std::string> launchArguments();  // without argv[0]
// The real file of the running program (/proc/self/exe).
std::filesystem::path executablePath();
// Starts a new instance: executablePath() with launchArguments(), detached.
bool relaunch();

}  // namespace pivra::workspace
