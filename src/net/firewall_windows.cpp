// What Windows' own firewall does with the instruments' requests, read from
// the firewall itself (INetFwPolicy2): the current profiles, Group Policy's
// hold on them, and the rules that decide UDP port 67 of this program.
// The order matters: Winsock's header before windows.h, and both before
// the firewall's.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netfw.h>
#include <netlistmgr.h>
#include <oleauto.h>

#include <cstdio>
#include <initializer_list>

#include "net/firewall_rules.h"
#include "net/net.h"

namespace net {

namespace {

// A COM string as UTF-8 in `out`; "" for none.
void utf8_of(BSTR text, char* out, int size) {
    out[0] = '\0';
    if (text != nullptr && WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, nullptr, nullptr) == 0) out[0] = '\0';
}

void profile_names(long profiles, char* out, std::size_t size) {
    const struct {
        long bit;
        const char* name;
    } names[] = {
        {NET_FW_PROFILE2_DOMAIN, "Domain"}, {NET_FW_PROFILE2_PRIVATE, "Private"}, {NET_FW_PROFILE2_PUBLIC, "Public"}};
    std::size_t used = 0;
    out[0] = '\0';
    for (const auto& n : names)
        if ((profiles & n.bit) != 0 && used < size)
            used +=
                static_cast<std::size_t>(std::snprintf(out + used, size - used, "%s%s", used > 0 ? ", " : "", n.name));
}

// Whether a COM text says "any": empty, "*", or `any_word` ("All").
bool says_any(BSTR text, const wchar_t* any_word) {
    return text == nullptr || text[0] == L'\0' || lstrcmpW(text, L"*") == 0 ||
           (any_word != nullptr && lstrcmpiW(text, any_word) == 0);
}

// Whether the rule holds only for some local or remote addresses,
// interfaces, interface types or a service. What cannot be read counts as
// a limit: it proves nothing either way.
bool limited(INetFwRule* rule) {
    BSTR local = nullptr, remote = nullptr, types = nullptr, service = nullptr;
    VARIANT interfaces;
    VariantInit(&interfaces);
    const bool read = SUCCEEDED(rule->get_LocalAddresses(&local)) && SUCCEEDED(rule->get_RemoteAddresses(&remote)) &&
                      SUCCEEDED(rule->get_InterfaceTypes(&types)) && SUCCEEDED(rule->get_ServiceName(&service)) &&
                      SUCCEEDED(rule->get_Interfaces(&interfaces));
    const bool any = read && says_any(local, nullptr) && says_any(remote, nullptr) && says_any(types, L"All") &&
                     says_any(service, nullptr) && (interfaces.vt == VT_EMPTY || interfaces.vt == VT_NULL);
    SysFreeString(local);
    SysFreeString(remote);
    SysFreeString(types);
    SysFreeString(service);
    VariantClear(&interfaces);
    return !any;
}

// The profile of the network on the card `ifindex`, as the Network List
// Manager says (Public for an unidentified network); 0 where it names none:
// a card without link has no network.
long card_profile(int ifindex) {
    NET_LUID luid{};
    GUID adapter{};
    if (ifindex == 0 || ConvertInterfaceIndexToLuid(static_cast<NET_IFINDEX>(ifindex), &luid) != NO_ERROR ||
        ConvertInterfaceLuidToGuid(&luid, &adapter) != NO_ERROR)
        return 0;
    INetworkListManager* manager = nullptr;
    if (FAILED(CoCreateInstance(__uuidof(NetworkListManager), nullptr, CLSCTX_ALL, __uuidof(INetworkListManager),
                                reinterpret_cast<void**>(&manager))))
        return 0;
    long profile = 0;
    IEnumNetworkConnections* connections = nullptr;
    if (SUCCEEDED(manager->GetNetworkConnections(&connections))) {
        INetworkConnection* connection = nullptr;
        while (profile == 0 && connections->Next(1, &connection, nullptr) == S_OK) {
            GUID id{};
            INetwork* network = nullptr;
            NLM_NETWORK_CATEGORY category = NLM_NETWORK_CATEGORY_PUBLIC;
            if (SUCCEEDED(connection->GetAdapterId(&id)) && IsEqualGUID(id, adapter) &&
                SUCCEEDED(connection->GetNetwork(&network)) && SUCCEEDED(network->GetCategory(&category)))
                profile = category == NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED ? NET_FW_PROFILE2_DOMAIN
                          : category == NLM_NETWORK_CATEGORY_PRIVATE            ? NET_FW_PROFILE2_PRIVATE
                                                                                 : NET_FW_PROFILE2_PUBLIC;
            if (network != nullptr) network->Release();
            connection->Release();
        }
        connections->Release();
    }
    manager->Release();
    return profile;
}

// The rule as the pure choice takes it, its program's variables expanded.
struct RuleText {
    char name[64];
    char ports[128];
    char program[4 * MAX_PATH];
};

bool read_rule(INetFwRule* rule, RuleText* text, FirewallRule* out) {
    VARIANT_BOOL enabled = VARIANT_FALSE;
    NET_FW_RULE_DIRECTION direction{};
    NET_FW_ACTION action{};
    long profiles = 0, protocol = 0;
    BSTR name = nullptr, ports = nullptr, program = nullptr;
    const bool read = SUCCEEDED(rule->get_Enabled(&enabled)) && SUCCEEDED(rule->get_Direction(&direction)) &&
                      SUCCEEDED(rule->get_Action(&action)) && SUCCEEDED(rule->get_Profiles(&profiles)) &&
                      SUCCEEDED(rule->get_Protocol(&protocol)) && SUCCEEDED(rule->get_Name(&name)) &&
                      SUCCEEDED(rule->get_LocalPorts(&ports)) && SUCCEEDED(rule->get_ApplicationName(&program));
    if (read) {
        utf8_of(name, text->name, sizeof text->name);
        utf8_of(ports, text->ports, sizeof text->ports);
        wchar_t expanded[MAX_PATH];
        const DWORD len = program != nullptr ? ExpandEnvironmentStringsW(program, expanded, MAX_PATH) : 0;
        if (len > 0 && len <= MAX_PATH)
            utf8_of(expanded, text->program, sizeof text->program);
        else
            utf8_of(program, text->program, sizeof text->program);
        *out = FirewallRule{text->name,
                            enabled != VARIANT_FALSE,
                            direction == NET_FW_RULE_DIR_IN,
                            action == NET_FW_ACTION_BLOCK,
                            profiles,
                            protocol,
                            text->ports,
                            text->program,
                            limited(rule)};
    }
    SysFreeString(name);
    SysFreeString(ports);
    SysFreeString(program);
    return read;
}

// Every rule, each judged as it comes: the first block and allow rule that
// decide UDP port 67 of `own`, and port 123.
HRESULT judge_rules(INetFwPolicy2* policy, long profiles, const char* own, FirewallFacts* facts) {
    INetFwRules* rules = nullptr;
    IUnknown* listing = nullptr;
    IEnumVARIANT* each = nullptr;
    HRESULT hr = policy->get_Rules(&rules);
    if (SUCCEEDED(hr)) hr = rules->get__NewEnum(&listing);
    if (SUCCEEDED(hr)) hr = listing->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&each));
    for (VARIANT item; SUCCEEDED(hr) && each->Next(1, &item, nullptr) == S_OK; VariantClear(&item)) {
        INetFwRule* rule = nullptr;
        if (item.vt != VT_DISPATCH || item.pdispVal == nullptr ||
            FAILED(item.pdispVal->QueryInterface(__uuidof(INetFwRule), reinterpret_cast<void**>(&rule))))
            continue;
        static RuleText text;
        FirewallRule r{};
        if (read_rule(rule, &text, &r)) {
            const RuleMatch m = match_rules(&r, 1, profiles, own, 67);
            if (m.block == 0 && facts->block_rule[0] == '\0')
                std::snprintf(facts->block_rule, sizeof facts->block_rule, "%s", text.name);
            if (m.allow == 0 && facts->allow_rule[0] == '\0')
                std::snprintf(facts->allow_rule, sizeof facts->allow_rule, "%s", text.name);
            if (m.unsure_block == 0 && facts->unsure_block_rule[0] == '\0')
                std::snprintf(facts->unsure_block_rule, sizeof facts->unsure_block_rule, "%s", text.name);
            if (m.unsure_allow == 0 && facts->unsure_allow_rule[0] == '\0')
                std::snprintf(facts->unsure_allow_rule, sizeof facts->unsure_allow_rule, "%s", text.name);
            const RuleMatch t = match_rules(&r, 1, profiles, own, 123);
            if (t.block == 0 && facts->time_block_rule[0] == '\0')
                std::snprintf(facts->time_block_rule, sizeof facts->time_block_rule, "%s", text.name);
            if (t.allow == 0 && facts->time_allow_rule[0] == '\0')
                std::snprintf(facts->time_allow_rule, sizeof facts->time_allow_rule, "%s", text.name);
        }
        rule->Release();
    }
    if (each != nullptr) each->Release();
    if (listing != nullptr) listing->Release();
    if (rules != nullptr) rules->Release();
    return hr;
}

FirewallFacts read_policy(INetFwPolicy2* policy, std::uint32_t station_addr) {
    FirewallFacts facts{};
    facts.kind = FirewallFacts::kUnreadable;
    long profiles = 0;
    HRESULT hr = policy->get_CurrentProfileTypes(&profiles);
    char ifname[64];
    const int card = interface_of(station_addr, ifname, sizeof ifname);
    if (SUCCEEDED(hr)) profiles = profiles_to_judge(profiles, card_profile(card));
    for (const long bit : {NET_FW_PROFILE2_DOMAIN, NET_FW_PROFILE2_PRIVATE, NET_FW_PROFILE2_PUBLIC}) {
        if (FAILED(hr) || (profiles & bit) == 0) continue;
        VARIANT_BOOL on = VARIANT_FALSE, blocks_all = VARIANT_FALSE;
        hr = policy->get_FirewallEnabled(static_cast<NET_FW_PROFILE_TYPE2>(bit), &on);
        if (SUCCEEDED(hr) && on != VARIANT_FALSE) {
            facts.on = true;
            hr = policy->get_BlockAllInboundTraffic(static_cast<NET_FW_PROFILE_TYPE2>(bit), &blocks_all);
            facts.blocks_all = facts.blocks_all || blocks_all != VARIANT_FALSE;
        }
    }
    NET_FW_MODIFY_STATE state = NET_FW_MODIFY_STATE_OK;
    if (SUCCEEDED(hr)) hr = policy->get_LocalPolicyModifyState(&state);
    facts.local_rules_off = state == NET_FW_MODIFY_STATE_GP_OVERRIDE;
    facts.inbound_blocked = state == NET_FW_MODIFY_STATE_INBOUND_BLOCKED;
    wchar_t own_wide[MAX_PATH];
    static char own[4 * MAX_PATH];
    const DWORD len = GetModuleFileNameW(nullptr, own_wide, MAX_PATH);
    if (len == 0 || len >= MAX_PATH ||
        WideCharToMultiByte(CP_UTF8, 0, own_wide, -1, own, sizeof own, nullptr, nullptr) == 0)
        own[0] = '\0';
    if (SUCCEEDED(hr) && facts.on) hr = judge_rules(policy, profiles, own, &facts);
    if (FAILED(hr)) {
        facts = FirewallFacts{};
        facts.kind = FirewallFacts::kUnreadable;
        facts.error = static_cast<long>(hr);
        return facts;
    }
    facts.kind = FirewallFacts::kRead;
    profile_names(profiles, facts.profiles, sizeof facts.profiles);
    return facts;
}

}  // namespace

FirewallFacts firewall_facts(std::uint32_t station_addr) {
    // A thread of its own in COM; one already in another model serves as it is.
    const HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    INetFwPolicy2* policy = nullptr;
    const HRESULT made = CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER,
                                          __uuidof(INetFwPolicy2), reinterpret_cast<void**>(&policy));
    FirewallFacts facts{};
    if (FAILED(made)) {
        facts.kind = FirewallFacts::kUnreadable;
        facts.error = static_cast<long>(made);
    } else {
        facts = read_policy(policy, station_addr);
        policy->Release();
    }
    if (SUCCEEDED(joined)) CoUninitialize();
    return facts;
}

}  // namespace net
