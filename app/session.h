// The run on an open link: unlock, controller, protocol version, inventory,
// then the run mode. The session says how the run ended and what is to be
// done with the controller; the program entry carries that out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>

#include "app/options.h"
#include "gateway/error.h"
#include "gateway/inventory.h"
#include "gateway/unlock.h"
#include "link/link.h"
#include "package/package.h"
#include "util/result.h"

namespace kestro {

// What the end of the run does with the controller.
enum class ControllerEnd {
    nothing,  // the run never had it in its boot loader
    reset,    // reset it (boot command 'r')
    leave,    // leave it as it is, in its boot loader
    start,    // start its firmware (boot command 's')
};

struct Outcome {
    std::optional<GatewayError> error;
    ControllerEnd end = ControllerEnd::nothing;
    // The cause of the error; none without one.
    Cause cause = Cause::none;
};

// The cause of a run that ends with `e`: the error's own, or for nodes given
// up that of the first failed node of the inventory.
Cause failure_cause(GatewayError e, const Inventory& inventory);

class Session {
   public:
    Session(Link& link, const Package& pkg, const AccessCodes& codes, RunMode mode,
            std::FILE* menu_input, DowngradeRule downgrade = DowngradeRule::allow)
        : link_(link),
          pkg_(pkg),
          codes_(codes),
          mode_(mode),
          menu_input_(menu_input),
          downgrade_(downgrade) {}

    Outcome run();
    // What the end of the run does if it stops now (out of memory).
    ControllerEnd end_if_stopped() const { return end_if_stopped_; }

    // What the run has learned so far (also after a stop): the controller
    // image the boot loader accepted, the boot protocol version, the
    // configuration matched and the inventory with the run's findings.
    const Controller* controller() const { return controller_; }
    std::optional<uint8_t> protocol_version() const { return protocol_version_; }
    const Configuration* configuration() const { return config_; }
    const Inventory& inventory() const { return inventory_; }
    bool inventory_read() const { return inventory_read_; }

   private:
    Outcome run_mode();

    Link& link_;
    const Package& pkg_;
    const AccessCodes& codes_;
    RunMode mode_;
    std::FILE* menu_input_;
    DowngradeRule downgrade_;
    std::optional<uint8_t> protocol_version_;  // once the boot loader said it
    const Controller* controller_ = nullptr;
    const Configuration* config_ = nullptr;
    Inventory inventory_;
    bool inventory_read_ = false;
    ControllerEnd end_if_stopped_ = ControllerEnd::nothing;
};

// Carries out the end of the run; false when a start failed.
bool finish_controller(Link& link, ControllerEnd end);

// After the version report: a warning for each node the package would
// downgrade. With `hold` (update mode under the refuse rule) such a node is
// held back: no longer pending, never flashed in this run.
void name_downgrades(Reporter& report, Inventory& inventory, bool hold);

// Update mode: every pending node, then the report again. nodes_given_up
// when a node was not brought up to date; nodes held back are no failure.
Result<void, GatewayError> run_updates(Link& link, Inventory& inventory,
                                       const Configuration* config, uint8_t protocol_version);

// The interactive menu, reading single characters from `in`. Choosing a node
// that would be downgraded shows the warning; under the refuse rule the
// choice is declined with it.
Outcome run_interactive(Link& link, Inventory& inventory, const Configuration* config,
                        uint8_t protocol_version, std::FILE* in,
                        DowngradeRule downgrade = DowngradeRule::allow);

}  // namespace kestro
