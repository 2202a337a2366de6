// Whether a gateway's last run report shows it done, so that --resume can
// leave it out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "contract/run_report.h"
#include "gateway/run_mode.h"

namespace kestro::fleet {

// Why the report shows the gateway done ("done at STARTED"), or nothing. A
// report counts when its run ended with exit status 0, for the same package
// (SHA-256) and mode; for an update or a view, only when the inventory was
// read and every node is updated or current.
std::optional<std::string> resume_verdict(const contract::RunRecord& report,
                                          std::string_view sha256, RunMode mode);

}  // namespace kestro::fleet
