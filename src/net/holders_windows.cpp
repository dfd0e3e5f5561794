// What holds a UDP port, by Windows' own tables: the process, its program
// and the services in it.
// The order matters: Winsock's headers before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "net/net.h"
#include "net/udp_rows.h"

namespace net {

namespace {

// Room for the tables: thousands of sockets, hundreds of services.
alignas(8) unsigned char udp_room[256 * 1024];
alignas(8) unsigned char services_room[256 * 1024];

unsigned long owner_of(std::uint32_t addr, std::uint16_t port) {
    DWORD size = sizeof udp_room;
    if (GetExtendedUdpTable(udp_room, &size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0) != NO_ERROR) return 0;
    const auto* table = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(udp_room);
    return udp_owner(table->table, table->dwNumEntries, addr, port);
}

// Its program's file name, as UTF-8, and whether it is this very program;
// empty where this user may not look.
bool program_of(unsigned long pid, char* name, std::size_t size) {
    name[0] = '\0';
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return false;
    wchar_t path[MAX_PATH], own[MAX_PATH];
    DWORD len = MAX_PATH;
    bool ours = false;
    if (QueryFullProcessImageNameW(process, 0, path, &len)) {
        const wchar_t* base = std::wcsrchr(path, L'\\');
        if (WideCharToMultiByte(CP_UTF8, 0, base != nullptr ? base + 1 : path, -1, name, static_cast<int>(size),
                                nullptr, nullptr) == 0)
            name[0] = '\0';
        const DWORD own_len = GetModuleFileNameW(nullptr, own, MAX_PATH);
        ours = own_len > 0 && own_len < MAX_PATH && _wcsicmp(own, path) == 0;
    }
    CloseHandle(process);
    return ours;
}

// The running services of the process, by name, as many as fit.
void services_of(unsigned long pid, char* names, std::size_t size) {
    names[0] = '\0';
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
    if (manager == nullptr) return;
    DWORD needed = 0, count = 0, resume = 0;
    if (EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE, services_room,
                              sizeof services_room, &needed, &count, &resume, nullptr) ||
        GetLastError() == ERROR_MORE_DATA) {
        const auto* services = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(services_room);
        std::size_t used = 0;
        for (DWORD i = 0; i < count; ++i) {
            if (services[i].ServiceStatusProcess.dwProcessId != pid) continue;
            char name[128];
            if (WideCharToMultiByte(CP_UTF8, 0, services[i].lpServiceName, -1, name, sizeof name, nullptr, nullptr) ==
                0)
                continue;
            const int put = std::snprintf(names + used, size - used, "%s%s", used > 0 ? ", " : "", name);
            if (put < 0 || used + static_cast<std::size_t>(put) >= size) {
                names[used] = '\0';  // no name cut
                break;
            }
            used += static_cast<std::size_t>(put);
        }
    }
    CloseServiceHandle(manager);
}

}  // namespace

PortHolder port_holder(std::uint32_t addr, std::uint16_t port) {
    PortHolder holder{};
    holder.pid = owner_of(addr, hton16(port));
    if (holder.pid == 0) return holder;
    holder.ours = program_of(holder.pid, holder.program, sizeof holder.program);
    services_of(holder.pid, holder.services, sizeof holder.services);
    return holder;
}

bool station_service_active() {
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    const SC_HANDLE service = manager != nullptr ? OpenServiceW(manager, L"station", SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS status{};
    const bool running = service != nullptr && QueryServiceStatus(service, &status) &&
                         status.dwCurrentState != SERVICE_STOPPED && status.dwCurrentState != SERVICE_STOP_PENDING;
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
    return running;
}

}  // namespace net
