// The service's folders and their rights: the log folder, and the lab's
// table in it. Windows only.
#pragma once

#include <windows.h>

namespace service {

// Makes the log folder the service's own: created with its rights, or, where
// any user may have made it first, reset to them, together with the log
// files in it. A link there (a junction, say) is refused: the rights would
// go to wherever it points. False after saying why.
bool prepare_log_folder(const wchar_t* folder);

// The same look at the log folder, changing nothing, for the check before
// an install: a link there is refused now, not once the install has begun.
// True when there is no folder yet. False after saying why.
bool check_log_folder(const wchar_t* folder);

// Copies the table the options read into the log folder, as `installed`,
// where the service's account can read it. What was there goes first, so
// that a link left there cannot take the copy elsewhere. False after saying
// why.
bool install_table(const wchar_t* logs, wchar_t* installed);

}  // namespace service
