/*
 * Constructs both halves of the controller, handing each a reference to the other.
 */
#include "card/controller.h"

namespace card {

Controller::Controller(sim::Scheduler& scheduler, ControllerConfig config)
    : mac_(scheduler, config, host_), host_(scheduler, std::move(config), mac_) {}

}  // namespace card
