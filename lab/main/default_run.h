// mirelsim's default run: the tour of the driver that `mirelsim` (and `make
// demo`) shows. An air with its networks (lab/files/air_file.h, by default
// an open network, a 40-bit WEP network and an ad-hoc cell) and one station.
// In order:
//   1. DriverEntry and MiniportInitialize with the registry (by default only
//      the resources: every other keyword at the driver's default);
//   2. the first connection the registry's settings make, and the frames of
//      --inject delivered at the station's receiver;
//   3. a scan (OID_802_11_BSSID_LIST_SCAN) and the BSS list as a table;
//   4. the first open infrastructure network joined the way the operating
//      system's wireless service joins it, and its peer pinged;
//   5. the move to the first WEP infrastructure network (its keys with
//      OID_802_11_ADD_WEP, then OID_802_11_SSID) and a ping across it;
//   6. a site survey through the private OIDs (OID_PRIV_SURVEY_START,
//      OID_PRIV_SCAN_RESULTS, OID_PRIV_SURVEY_STOP);
//   7. counters and link state through the OIDs;
//   8. MiniportHalt, and a summary: the verifier's verdict, the controller's
//      protocol errors, the frames on the air, lock holding, the files
//      written and the tshark command that opens the capture decrypted.
// A step the air cannot serve (no open or no WEP network) is skipped and
// says so. Any failure - a status other than success, no connection, a lost
// ping, a network missing from a list, a verifier violation, a controller
// protocol error, memory or packets left after Halt - is reported where it
// happens and makes the exit status 1.
#ifndef MIREL_LAB_MAIN_DEFAULT_RUN_H
#define MIREL_LAB_MAIN_DEFAULT_RUN_H

#include <cstdio>

#include "lab/main/options.h"

namespace mirelsim {

// Runs it, telling what happens on `out`; the exit status (0 passed, 1 a step
// or check failed, 2 a bad file or an output that cannot be written, with the
// reasons on stderr and nothing run).
int DefaultRun(const RunOptions& options, std::FILE* out = stdout);

}  // namespace mirelsim

#endif  // MIREL_LAB_MAIN_DEFAULT_RUN_H
