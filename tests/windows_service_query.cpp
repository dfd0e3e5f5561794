// For the tests under Wine, whose sc cannot show a service's configuration:
// prints what the service manager holds of the service "station", read
// through its own API, one "key: value" a line. Exit 0, or 3 when the
// service is not installed.
#include <windows.h>

#include <cstdio>

namespace {

const char* start_type(DWORD type) {
    switch (type) {
        case SERVICE_AUTO_START: return "automatic";
        case SERVICE_DEMAND_START: return "manual";
        case SERVICE_DISABLED: return "disabled";
        default: return "other";
    }
}

const char* state(DWORD s) {
    switch (s) {
        case SERVICE_STOPPED: return "STOPPED";
        case SERVICE_START_PENDING: return "START_PENDING";
        case SERVICE_STOP_PENDING: return "STOP_PENDING";
        case SERVICE_RUNNING: return "RUNNING";
        default: return "other";
    }
}

}  // namespace

int main() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (scm == nullptr) {
        std::printf("error: %lu\n", GetLastError());
        return 1;
    }
    SC_HANDLE svc = OpenServiceW(scm, L"station", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
    if (svc == nullptr) {
        std::printf("installed: no (error %lu)\n", GetLastError());
        return 3;
    }
    static BYTE buffer[8192];
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
    DWORD needed = 0;
    SERVICE_STATUS st{};
    if (!QueryServiceConfigA(svc, config, sizeof buffer, &needed) || !QueryServiceStatus(svc, &st)) {
        std::printf("error: %lu\n", GetLastError());
        return 1;
    }
    std::printf("installed: yes\nstart: %s\naccount: %s\ncommand: %s\ndisplay name: %s\nstate: %s\n",
                start_type(config->dwStartType), config->lpServiceStartName, config->lpBinaryPathName,
                config->lpDisplayName, state(st.dwCurrentState));
    return 0;
}
