// fleet.html: the page people look at after a fleet run.
//
// One self-contained HTML file, made from the fleet report (fleet.json) and
// the event streams of the gateways' kestro_up runs: a timeline with one row
// per gateway (its phases, its retries, coloured by outcome) and a table of
// the gateways grouped by outcome, with totals. The page has no script and
// no URL in any src or href, and its content security policy forbids every
// fetch, so opening it never reaches the network. Every text from the
// inventory, the reports and the streams is escaped.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/fleet_model.h"

namespace kestro {

// One kestro_up run of a gateway: the lines of its --events stream, in
// order. A gateway that was retried has one of these per run it made.
struct GatewayEvents {
    std::string name;  // the gateway's name, as in the fleet report
    int attempt = 1;   // 1 for the first run, 2 for the first retry, ...
    // From the fleet's start to this run's start, when the fleet knows it.
    // Without it the page places the first run at the gateway's
    // start_offset_seconds and spreads the retry delays evenly over what its
    // seconds leave between the runs.
    std::optional<double> start_seconds;
    std::vector<contract::EventLine> events;
};

// The page for a fleet report and the event streams of its runs, in any
// order. Events of gateways the report does not name are passed over; a
// gateway without events is drawn from its report alone.
std::string fleet_page(const fleet::FleetReport& report, std::span<const GatewayEvents> events);

// The same page's parts, for a page that holds several fleet runs
// (kestro-fleet report): the document up to <body>, its styles and
// `more_style`; the legend of the timeline; one fleet run's timeline and
// gateway table under <h3> headings; and a text escaped for HTML.
std::string fleet_page_head(std::string_view title, std::string_view more_style = {});
void put_fleet_legend(std::string& out);
void put_fleet_run(std::string& out, const fleet::FleetReport& report,
                   std::span<const GatewayEvents> events);
void put_html_text(std::string& out, std::string_view text);

// The event streams of a fleet's results folder (the folder of fleet.json):
// for each gateway of the report, FOLDER/DIR/events.jsonl for its last run
// and, before it, the events.jsonl in each folder earlier_attempts names.
// A missing file gives a run without events; a line that cannot be read
// (the last one of a run cut short, one too long) is left out.
std::vector<GatewayEvents> fleet_events(const std::string& folder,
                                        const fleet::FleetReport& report);

}  // namespace kestro
