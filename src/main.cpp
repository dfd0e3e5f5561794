#include "check.h"
#include "options.h"
#include "run.h"

// Without arguments, the built-in station configuration serves; options
// override it for this run, or ask for a check, the usage or the version.
int main(int argc, char** argv) {
    switch (take_options(argc, argv)) {
        case Mode::kServe:
            udpProtocol();
            return 0;
        case Mode::kCheck:
            return check_station();
        case Mode::kShown:
            return 0;
        case Mode::kUsageError:
            break;
    }
    return kUsageErrorStatus;
}
