#include "winservice/event_log.h"

#include <cwchar>

#include "station_events.h"
#include "winservice/common.h"

namespace service {

namespace {

constexpr wchar_t kSourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\station";

struct Kind {
    WORD type;
    DWORD id;
};

Kind kind_of(EventKind kind) {
    switch (kind) {
        case EventKind::kStarted: return {EVENTLOG_INFORMATION_TYPE, STATION_EVENT_STARTED};
        case EventKind::kStopped: return {EVENTLOG_INFORMATION_TYPE, STATION_EVENT_STOPPED};
        case EventKind::kFailed: return {EVENTLOG_ERROR_TYPE, STATION_EVENT_FAILED};
        case EventKind::kWarning: break;
    }
    return {EVENTLOG_WARNING_TYPE, STATION_EVENT_WARNING};
}

}  // namespace

void report_event(EventKind kind, const char* text) {
    HANDLE source = RegisterEventSourceW(nullptr, kName);
    if (source == nullptr) return;
    wchar_t wide[8192];  // a refused table's line, with its path and field, whole
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, sizeof wide / sizeof wide[0]) == 0)
        std::swprintf(wide, sizeof wide / sizeof wide[0], L"%hs", "(the reason could not be shown)");
    const wchar_t* strings[] = {wide};
    const Kind k = kind_of(kind);
    ReportEventW(source, k.type, 0, k.id, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

LONG register_event_source(const wchar_t* program) {
    HKEY key;
    LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS) return result;
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    result = RegSetValueExW(key, L"EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(program),
                            static_cast<DWORD>((std::wcslen(program) + 1) * sizeof(wchar_t)));
    if (result == ERROR_SUCCESS)
        result = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                                sizeof types);
    RegCloseKey(key);
    return result;
}

LONG unregister_event_source() {
    const LONG result = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kSourceKey);
    return result == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : result;
}

}  // namespace service
