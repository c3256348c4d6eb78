// `mirelsim tap`: the driver carries the Linux kernel's own traffic.
//
// In order:
//   1. the files are read and checked, the TAP interface is created (or a
//      persistent one attached), and SIGINT, SIGTERM and SIGHUP are taken
//      as the request to stop;
//   2. an air with its networks and one station, as in the default run:
//      DriverEntry and MiniportInitialize with the registry, a protocol side
//      bound to the adapter;
//   3. the interface gets the station's address (OID_802_3_CURRENT_ADDRESS),
//      so that the kernel's frames carry the address the driver sends with;
//   4. the network is joined the way the wireless service joins it
//      (lab/main/service.h), its keys handed over when it has WEP;
//   5. the bridge (lab/tap/bridge.h) runs, with the virtual clock following
//      the wall clock: the simulation runs in slices up to the wall clock's
//      time, the TAP is read without blocking it, and between slices the
//      run sleeps until a frame comes from the kernel, a signal, or the
//      next event of the simulation is due. The interface's carrier follows
//      the media state the driver indicates;
//   6. on a signal, MiniportHalt, and a summary: the frames each way, the
//      verifier's verdict, the controller's protocol errors, what Halt left.
// Memory stays bounded however long it runs: the host's records of
// indications, the access points' received frames and the controller's
// access trace are emptied as the run goes.
#ifndef MIREL_LAB_TAP_TAP_RUN_H
#define MIREL_LAB_TAP_TAP_RUN_H

#include <cstdio>
#include <string>
#include <vector>

#include "lab/tap/tap_options.h"

namespace mirelsim {

// Runs it, telling what happens on `out`; the exit status (0 stopped clean,
// 1 a failure, 2 a bad file or no TAP interface, with the reason on stderr
// and nothing run).
int TapRun(const TapOptions& options, std::FILE* out = stdout);
// The subcommand: the words after `tap`, parsed (a bad one refused with exit
// status 2, --help answered), then TapRun.
int TapCommand(const std::vector<std::string>& words);

}  // namespace mirelsim

#endif  // MIREL_LAB_TAP_TAP_RUN_H
