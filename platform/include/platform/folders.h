#pragma once
// Folders of the user and of the install, mapped from the original platform's.
#include <string>

namespace platform {
// The user's application-data folder without a trailing separator: $APPDATA, else
// $XDG_DATA_HOME, else $HOME/.local/share; "" when none is known.
std::string AppDataDir();
// The local application-data folder: $LOCALAPPDATA, else $XDG_CACHE_HOME, else $HOME/.cache.
std::string LocalAppDataDir();
// The data folder "<application data>/TavrixData/" with a trailing '/'; the relative
// "TavrixData/" when no application-data folder is known. Nothing is created.
std::string DataDirPath();
// DataDirPath() followed by `sub` (e.g. "log") and a '/', with every missing level created.
// The path comes back even when it could not be made: writers then fail as on any missing folder.
std::string MakeDataDir(const std::string& sub = std::string());
// Full path of the running executable (/proc/self/exe).
std::string ExecutablePath();
// Folder of the running executable, with a trailing '/'.
std::string ExecutableDir();
// The program folder: folder (trailing '/') of the binary that holds this code, so the addon
// sees the folder of tavrix.node and Vantor its own.
std::string ProgramDir();
// Address of a symbol that the program or a library loaded with it defines; null when none does.
const void* FindLoadedSymbol(const char* name);

// Paths are the file system's bytes from end to end (read from the environment, joined, opened).
// They become text only where one is handed to the ANSI world (a peer, a log line, the window);
// there the bytes are taken as UTF-8, the file system's encoding here.
std::string PathToAnsi(const std::string& path);
std::string AnsiToPath(const std::string& text);
std::wstring PathToWide(const std::string& path);
std::string WideToPath(const std::wstring& text);

bool IsDir(const std::string& path);
bool FileExists(const std::string& path);  // exists and is not a folder
// Folders are created for the owner only (0700); folders that exist keep their mode.
// One level, like the original platform's make-directory; true when the folder exists after.
bool MakeDir(const std::string& path);
// Every missing level; true when the folder exists after.
bool MakeDirs(const std::string& path);
}  // namespace platform
