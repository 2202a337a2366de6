// What the writers of the event lines and the run report share.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "contract/events.h"
#include "contract/json_read.h"
#include "util/report.h"

namespace kestro::contract::detail {

// Objects keep their keys in the order they were set.
using ordered = nlohmann::ordered_json;

ordered text_or_null(const std::optional<std::string>& text);
// A cause's word, or null for none.
ordered cause_or_null(Cause cause);
ordered totals_object(const Totals& totals);
// The totals object as totals_object writes it.
Totals read_totals(const Fields& fields);

}  // namespace kestro::contract::detail
