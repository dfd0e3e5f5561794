#include "check.h"
#include "file_names.h"
#include "lab/discover.h"
#include "lab/lab.h"
#include "status/show_status.h"
#include "options.h"
#include "presence/wait.h"
#include "run.h"
#include "station.h"
#ifdef _WIN32
#include "winservice/service.h"
#endif

// Without arguments, the built-in station configuration serves; options
// override it for this run, or ask for a check, the usage or the version.
int main(int argc, char** argv) {
    // The run without arguments prints ASCII alone, as it always has.
    if (argc > 1) {
        utf8_arguments(&argc, &argv);
        utf8_console();
    }
#ifdef _WIN32
    // Installing, removing and being the Windows service.
    if (argc > 1 && is_service_command(argv[1])) return service_command(argc, argv);
#endif
    const Mode mode = take_options(argc, argv);
    switch (mode) {
        case Mode::kServe:
            udpProtocol();
            return 0;
        case Mode::kLab:
            return lab::serve(station_values(), lab_of_one ? nullptr : instruments_path, instruments,
                              lab::Choices{status_path, time_only_when_synchronised, metrics_path, isolated_network});
        case Mode::kDiscover:
            return lab::discover(station_values(), mode_seconds);
        case Mode::kWaitForAddress:
            return presence::wait_for_address_mode(my_IP, mode_seconds);
        case Mode::kStatus:
            return lab::show_status(status_path);
        case Mode::kCheck:
            if (lab_of_one) return check_station(station_values(), lab::kValuesSource, &instruments);
            return check_station(station_values(), instruments_path,
                                 instruments_path != nullptr ? &instruments : nullptr);
        case Mode::kShown:
            return 0;
        case Mode::kUsageError:
            break;
    }
    return kUsageErrorStatus;
}
