// The clocks: the wall clock the instruments are given, to the microsecond,
// and the monotonic one the schedules keep; waits that end on time.
#include "net/windows_choices.h"

#include <timeapi.h>


#include "net/net.h"
#include "net/system_program.h"
#include "net/time_service.h"

namespace net {

namespace {

// 100-ns intervals from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kFileTimeAt1970 = 116444736000000000ULL;

}  // namespace

// Not GetSystemTimeAsFileTime, nor time(), which move on the system's tick.
std::int64_t wall_clock_us() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<std::int64_t>((ticks - kFileTimeAt1970) / 10);
}

// The performance counter, not GetTickCount64, which moves in 15.6 ms steps.
std::int64_t monotonic_us() {
    static const std::int64_t per_second = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return static_cast<std::int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER count{};
    QueryPerformanceCounter(&count);
    const std::int64_t c = count.QuadPart;
    return c / per_second * 1000000 + c % per_second * 1000000 / per_second;
}

std::int64_t monotonic_ms() { return monotonic_us() / 1000; }

// A plain Sleep wakes on the system's tick, 15.6 ms unless raised. A
// high-resolution waitable timer (Windows 10, 1803 on) ends within about a
// millisecond; where there is none, the tick is raised to 1 ms for the wait.
void sleep_us(std::int64_t us) {
    if (us <= 0) return;
    static const HANDLE timer =
        CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    LARGE_INTEGER due{};
    due.QuadPart = -us * 10;  // relative, in 100-ns intervals
    if (timer != nullptr && SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
        WaitForSingleObject(timer, INFINITE);
        return;
    }
    timeBeginPeriod(1);
    Sleep(static_cast<DWORD>(us / 1000));
    timeEndPeriod(1);
}

PowerOptOuts power_throttling_opt_outs() {
    PowerOptOuts out{};
    const ULONG flags[2] = {PROCESS_POWER_THROTTLING_EXECUTION_SPEED, PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION};
    for (int i = 0; i < 2; ++i) {
        out.each[i].Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
        // A flag in the control mask and not in the state mask: never throttled so.
        out.each[i].ControlMask = flags[i];
        out.each[i].StateMask = 0;
    }
    out.named[0] = "its execution speed";
    out.named[1] = "its timer resolution";
    return out;
}

// The lab's waits end on a high-resolution timer where there is one; where
// there is none, on the system's tick, raised to 1 ms while a time message
// is near and given back after. Either way the process is first taken out
// of power throttling: Windows may ignore a throttled process's timer
// requests (Windows 10 2004 on). Each opt-out is its own call; the first
// the system refused is returned, once.
int precise_waits(bool on, const char** refused) {
    static bool raised = false;
    static bool opted_out = false;
    if (on == raised) return 0;
    raised = on;
    int error = 0;
    if (on && !opted_out) {
        PowerOptOuts opt_outs = power_throttling_opt_outs();
        for (int i = 0; i < 2; ++i) {
            if (SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &opt_outs.each[i],
                                      sizeof opt_outs.each[i]) ||
                error != 0)
                continue;
            error = static_cast<int>(GetLastError());
            if (refused != nullptr) *refused = opt_outs.named[i];
        }
        opted_out = true;
    }
    if (on)
        timeBeginPeriod(1);
    else
        timeEndPeriod(1);
    return error;
}

// Time-critical is the most a thread of an ordinary priority class may
// take (15, above every ordinary thread) without a privilege; the service's
// lab runs in the high class besides, so its other moments come before
// ordinary programs' too.
bool ahead_of_load(bool on) {
    static bool ahead = false;
    if (on == ahead) return ahead;
    if (SetThreadPriority(GetCurrentThread(), on ? THREAD_PRIORITY_TIME_CRITICAL : THREAD_PRIORITY_NORMAL))
        ahead = on;
    return ahead;
}

namespace {

// w32tm answers from the service at once; one that takes longer is ended,
// so that the lab's look at the clock never keeps it long.
constexpr DWORD kW32tmWaitMs = 1500;

// winsvc.h's SERVICE_TRIGGER_INFO, which this SDK lacks: its count is all
// that is read.
struct TriggerInfo {
    DWORD cTriggers;
    void* pTriggers;
    BYTE* pReserved;
};

TimeServiceFacts::Start start_of(SC_HANDLE service) {
    alignas(8) unsigned char room[8192];
    DWORD needed = 0;
    if (!QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(room), sizeof room, &needed))
        return TimeServiceFacts::kStartUnknown;
    if (reinterpret_cast<QUERY_SERVICE_CONFIGW*>(room)->dwStartType == SERVICE_DISABLED)
        return TimeServiceFacts::kStartDisabled;
    if (QueryServiceConfig2W(service, SERVICE_CONFIG_TRIGGER_INFO, room, sizeof room, &needed))
        return reinterpret_cast<TriggerInfo*>(room)->cTriggers > 0 ? TimeServiceFacts::kStartOnTrigger
                                                                  : TimeServiceFacts::kStartOther;
    // More triggers than the room holds are triggers all the same.
    return GetLastError() == ERROR_INSUFFICIENT_BUFFER ? TimeServiceFacts::kStartOnTrigger
                                                       : TimeServiceFacts::kStartUnknown;
}

}  // namespace

// The Windows Time service keeps the clock, and says how well only of
// itself: its state and how it starts from the service manager, its
// leap indicator, stratum and reference from w32tm (its RPC interface is
// not offered to programs).
ClockSync clock_sync() {
    TimeServiceFacts facts{TimeServiceFacts::kCannotAsk, 0, TimeServiceFacts::kStartUnknown, false, nullptr, 0, 0, 0, 0};
    // A resume the service passed on: the wall clock came back from the
    // hardware clock, whatever the time service last said.
    static std::int64_t resumed_at_us = -1;
    if (take_resume_notice()) resumed_at_us = monotonic_us();
    if (resumed_at_us >= 0) facts.resumed_ago_us = monotonic_us() - resumed_at_us + 1;
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service =
        manager != nullptr ? OpenServiceW(manager, L"W32Time", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG) : nullptr;
    if (service == nullptr && manager != nullptr && GetLastError() == ERROR_ACCESS_DENIED)
        service = OpenServiceW(manager, L"W32Time", SERVICE_QUERY_STATUS);  // how it starts is then unknown
    facts.error = GetLastError();
    SERVICE_STATUS status{};
    if (service == nullptr && facts.error == ERROR_SERVICE_DOES_NOT_EXIST) {
        facts.state = TimeServiceFacts::kNotInstalled;
    } else if (service != nullptr && QueryServiceStatus(service, &status)) {
        facts.state =
            status.dwCurrentState == SERVICE_RUNNING ? TimeServiceFacts::kRunning : TimeServiceFacts::kStopped;
        facts.start = start_of(service);
    } else {
        facts.error = GetLastError();
    }
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
    if (facts.state != TimeServiceFacts::kRunning) return judge_time_service(facts);

    wchar_t type[32] = L"";
    DWORD size = sizeof type;
    facts.no_sync = RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\W32Time\\Parameters",
                                 L"Type", RRF_RT_REG_SZ, nullptr, type, &size) == ERROR_SUCCESS &&
                    _wcsicmp(type, L"NoSync") == 0;
    char said[4096];
    std::size_t got = 0;
    DWORD exit_code = 0;
    facts.status_error = system_program_output(L"w32tm.exe", L"/query /status /verbose", kW32tmWaitMs, said,
                                               sizeof said, &got, &exit_code);
    facts.status_exit = exit_code;
    if (facts.status_error == 0) {
        facts.status = said;
        facts.status_size = got;
    }
    return judge_time_service(facts);
}

}  // namespace net
