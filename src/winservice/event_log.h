// The service's events in the Application log, under the source "station",
// which Windows administrators and their monitoring read: its start and
// stop, each failure with its reason (errors), and what it had to pass over
// (warnings). The reason is the event's own string, so that it reads the
// same wherever the event goes. Windows only.
#pragma once

#include <windows.h>

namespace service {

enum class EventKind { kStarted, kStopped, kFailed, kWarning };

// Reports `text`, one line, as an event of `kind`; nothing when the source
// cannot be had.
void report_event(EventKind kind, const char* text);

// The source's registration, its message table in `program`: 0 or the error.
LONG register_event_source(const wchar_t* program);
// Removes it; 0, or the error.
LONG unregister_event_source();

}  // namespace service
