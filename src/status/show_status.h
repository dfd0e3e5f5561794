// station --status: the running lab's status for a person, read from its
// status file.
#pragma once

namespace lab {

// Prints the status in `path` (nullptr: the services' file): a first line
// that sums it up, then the station's lines and one per instrument. 0 when
// all is well; 1 when something needs attention, or no lab is running (the
// file missing, or the lab that wrote it stopped or gone: said which).
int show_status(const char* path);

}  // namespace lab
