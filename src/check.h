#pragma once

#include "table/table.h"
#include "station.h"

// Checks what a run will need, through the platform layer, and sends
// nothing: port 67 can be bound now, the station address belongs to this
// computer, broadcasts are allowed; and says whether this computer's clock
// is synchronised, which fails nothing. Prints one line a check, with the remedy
// on a failure; every socket is closed again. Returns 0 when all pass, 1
// otherwise. With a lab's `table`, read from `table_path`, a station
// address not there yet is waited for rather than failed; a lab of one
// gives its one-row table with lab::kValuesSource as the path.
int check_station(const StationValues& station, const char* table_path, const lab::Table* table);
