// The command line that a custom action of the Windows Installer package
// runs, from the data the package hands it. Windows only.
#pragma once

namespace msi {

// Room for a custom action's data and command line.
constexpr int kCommandSize = 8192;

// What the package asks of station.exe.
enum class Command {
    kInstall,    // --install-service with the values
    kCheck,      // --install-service --check with the values: nothing changes
    kUninstall,  // --uninstall-service
};

// From the package's data "DIR|START|", the service's choices (each "1",
// "0" or empty) and the configuration's values in the order
// config::data_field gives (DIR the folder of the station.exe to
// run, with its final backslash; a value left empty is not given), the
// command line of DIR's station.exe for `command`, with an --option=VALUE
// for each value given; to uninstall, "DIR" alone is enough. The name comes
// last and takes the rest, so that it may hold "|".
// False if a field is missing or the line does not fit in `size` characters.
bool command_line(const wchar_t* data, Command command, wchar_t* line, int size);

// The table's field of the package's data (see command_line) into `table`
// (`size` characters), "" when none is given; false if the data has no
// such field or it does not fit.
bool table_field(const wchar_t* data, wchar_t* table, int size);

// What the package does after station.exe --install-service ended with
// `status`: 0, done; 2, its values refused before it changed anything; 3,
// installed with its values but not started (Windows starts it at the next
// boot), which serves, so it stays; anything else may have left the service
// half made, which goes with the files.
enum class AfterInstall { kDone, kRefused, kNotStarted, kUndo };
AfterInstall after_install(long status);

// Whether `path` is a full path, with its drive ("C:\..." or "C:/...") or a
// share ("\\server\..."): the installer's own service reads a relative
// one from a folder of its own, not the one msiexec was started in.
bool is_full_path(const wchar_t* path);

// A registry search of the raw value returns a string that begins with "#"
// with that "#" doubled, to tell it from a number ("#4"): a kept value read
// so comes back as it was stored. Undone in place; true if it was.
bool unescape_raw_string(wchar_t* value);

}  // namespace msi
