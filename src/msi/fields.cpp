#include "msi/fields.h"

#include <cwchar>

#include "config_values.h"
#include "winservice/common.h"

namespace msi {

namespace {

constexpr int kFields = config::kDataFields;
constexpr int kTableField = config::data_field(config::kInstruments);

// The option that field `i` (after the folder) gives: the start type, the
// service's choices, then the configuration's values in the data's order.
const char* field_option(int i) {
    for (const config::Row& row : config::kRows)
        if (config::data_field(row.value) == i) return row.option;
    if (i >= config::kFirstChoiceField && i < config::kFirstChoiceField + config::kChoiceCount)
        return config::kChoices[i - config::kFirstChoiceField].option;
    return "--start";
}

// The data's fields, each by its start and length; how many there are.
int split(const wchar_t* data, const wchar_t* (&field)[kFields], int (&length)[kFields]) {
    int count = 0;
    const wchar_t* start = data;
    for (const wchar_t* p = data;; ++p) {
        const bool last = count == kFields - 1;  // the name: to the end
        if (*p == L'\0' || (*p == L'|' && !last)) {
            field[count] = start;
            length[count] = static_cast<int>(p - start);
            ++count;
            start = p + 1;
            if (*p == L'\0') break;
        }
    }
    return count;
}

}  // namespace

bool command_line(const wchar_t* data, Command command, wchar_t* line, int size) {
    const bool installing = command != Command::kUninstall;
    const wchar_t* field[kFields] = {};
    int length[kFields] = {};
    const int count = split(data, field, length);
    if (length[0] == 0 || (installing && count != kFields)) return false;

    wchar_t text[kCommandSize];
    line[0] = L'\0';
    if (std::swprintf(text, kCommandSize, L"%.*lsstation.exe", length[0], field[0]) < 0 ||
        !service::append_argument(line, size, text) ||
        !service::append_argument(line, size, installing ? L"--install-service" : L"--uninstall-service") ||
        (command == Command::kCheck && !service::append_argument(line, size, L"--check")))
        return false;
    for (int i = 1; installing && i < kFields; ++i) {
        if (length[i] == 0) continue;
        if (std::swprintf(text, kCommandSize, L"%ls=%.*ls", service::widen(field_option(i)), length[i], field[i]) < 0 ||
            !service::append_argument(line, size, text))
            return false;
    }
    return true;
}

bool table_field(const wchar_t* data, wchar_t* table, int size) {
    const wchar_t* field[kFields] = {};
    int length[kFields] = {};
    if (split(data, field, length) != kFields || length[kTableField] >= size) return false;
    std::swprintf(table, static_cast<std::size_t>(size), L"%.*ls", length[kTableField], field[kTableField]);
    return true;
}

AfterInstall after_install(long status) {
    switch (status) {
        case 0: return AfterInstall::kDone;
        case 2: return AfterInstall::kRefused;
        case 3: return AfterInstall::kNotStarted;
        default: return AfterInstall::kUndo;
    }
}

bool is_full_path(const wchar_t* path) {
    const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    const bool drive = ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
                       path[1] == L':' && separator(path[2]);
    const bool share = separator(path[0]) && separator(path[1]) && path[2] != L'\0';
    return drive || share;
}

bool unescape_raw_string(wchar_t* value) {
    if (value[0] != L'#' || value[1] != L'#') return false;
    std::wmemmove(value, value + 1, std::wcslen(value));  // the terminator too
    return true;
}

}  // namespace msi
