#pragma once

// Checks what a run will need, through the platform layer, and sends
// nothing: port 67 can be bound now, the station address belongs to this
// computer, broadcasts are allowed. Prints one line a check, with the remedy
// on a failure; every socket is closed again. Returns 0 when all pass, 1
// otherwise.
int check_station();
