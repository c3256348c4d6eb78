// What a controller is built with and what a test may change in it while it
// runs: the firmware's timings and identity, and the faults it can be told to
// show. Shared by both halves of the controller model.
#ifndef MIREL_CARD_CONFIG_H
#define MIREL_CARD_CONFIG_H

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "air/ieee80211.h"
#include "sim/scheduler.h"

namespace card {

using sim::Micros;
using MacAddress = std::array<std::uint8_t, 6>;

struct Timing {
    Micros command_busy = 2;        // REG_COMMAND busy after a command is written
    Micros command_default = 20;    // command written -> EV_CMD
    Micros command_init = 400;
    Micros command_enable = 60;
    Micros command_disable = 40;
    Micros command_program = 150;
    Micros path_busy = 2;           // offset written -> path ready
    Micros alloc_event = 10;        // CMD_ALLOCATE done -> EV_ALLOC
    Micros aux_switch = 30;         // control written -> auxiliary port state changes
    Micros event_requeue = 1;       // acknowledged event -> next queued one of its kind (0: at once)
    // radio
    Micros join_scan = 20000;            // port enabled -> first search for a network
    Micros search_retry = 500000;        // between searches while none is found
    Micros association_timeout = 20000;  // no answer to authentication or association
    Micros scan = 40000;                 // a scan requested by the host
    unsigned beacon_loss = 8;            // beacon intervals without a beacon: out of range
    Micros reassembly_lifetime = wifi::Reassembly::kDefaultLifetime;  // first fragment -> train abandoned
};

// What the firmware on the card is and holds after CMD_INIT.
struct ControllerConfig {
    MacAddress factory_mac = {0x02, 0x4D, 0x52, 0x1A, 0x2B, 0x3C};  // locally administered
    // Newer firmware answers RID_IDENTITY_FD20 words 2,3 = 1,4 and accepts
    // RID_SCAN_REQUEST; older firmware answers 0,8 and refuses that record.
    bool newer_firmware = true;
    std::uint16_t fd0d_word2 = 2;
    std::uint16_t channel_mask = 0x07FF;  // channels 1..11
    std::uint8_t fd11_code = 0x10;
    std::uint8_t fd40_value = 0x02;
    std::string station_name = "";
    std::uint16_t download_buffer_page = 0x7800;  // auxiliary address 0x3C0000
    std::uint16_t download_buffer_offset = 0x0000;
    std::uint16_t download_buffer_length = 0x2000;
    unsigned tx_buffer_limit = 8;  // CMD_ALLOCATE buffers the frame memory holds
    Timing timing;
};

// Fault injection. Each field changes one aspect of the firmware's behaviour
// until it is cleared again.
struct Faults {
    bool command_busy_forever = false;  // REG_COMMAND never clears its busy bit
    bool no_cmd_event = false;          // commands complete but EV_CMD is never raised
    std::set<std::uint16_t> no_cmd_event_for;           // ... only for these command codes
    std::map<std::uint16_t, std::uint16_t> command_result;  // code -> result code
    std::map<std::uint16_t, std::uint16_t> record_result;   // rid -> result of access/write
    std::array<bool, 2> path_busy_forever = {false, false};
    bool no_alloc_event = false;  // CMD_ALLOCATE succeeds but EV_ALLOC never comes
    bool aux_stuck = false;       // the auxiliary port never changes state
    unsigned fail_transmissions = 0;  // so many transmissions end with EV_TX_EXC
    bool hold_transmissions = false;  // finished transmissions report nothing until released
    bool hold_tx_status = false;      // buffers come back, EV_TX/EV_TX_EXC wait until released
};

}  // namespace card

#endif  // MIREL_CARD_CONFIG_H
