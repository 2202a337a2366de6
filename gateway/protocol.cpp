// Protocol version query and configuration matching.
//
// The controller firmware answers 'P' with a short text that ends in the end
// mark "z\n"; the two hex digits that stand just before the one character
// preceding the end mark are the boot protocol version. Packages of format 0
// predate the query and always speak version 0.
#include "gateway/protocol.h"

#include <algorithm>
#include <string_view>

#include "gateway/command.h"
#include "gateway/reply.h"
#include "gateway/report.h"
#include "package/hex.h"
#include "util/clock.h"

namespace kestro {

namespace {

constexpr size_t proto_reply_size = 31;
constexpr int32_t proto_reply_limit_ms = 1499;  // 1500 ms or more have passed: given up
constexpr std::string_view end_mark = "z\n";

Failure<GatewayError> invalid_response(Link& link, GatewayError e = GatewayError::reply_invalid) {
    link.report().error(ErrorKind::gateway, "invalid response!\n");
    return fail(e);
}

}  // namespace

Result<uint8_t, GatewayError> query_protocol_version(Link& link, uint8_t format_version) {
    if (format_version == 0) {
        link.report().phase(event::Phase::Step::protocol, {}, 0);
        return uint8_t{0};
    }
    link.report().info("--- Protocol version query\n");
    link.clock().sleep_ms(200);
    if (auto sent = send_command(link, Command::protocol); !sent) return fail(sent.error());

    uint8_t reply[proto_reply_size];
    size_t received = 0;
    switch (collect_reply(link, reply, received, end_mark, proto_reply_limit_ms)) {
        case ReplyStatus::complete:
            break;
        case ReplyStatus::read_error:
            link.report().error(ErrorKind::gateway, Cause::link_lost, "read %i\n", -1);
            return fail(GatewayError::reply_read);
        case ReplyStatus::timeout:
            if (received == 0) {
                // Firmware without the query stays silent.
                link.report().warn(ErrorKind::gateway, "no response, assuming protocol v0.\n");
                link.report().phase(event::Phase::Step::protocol, {}, 0);
                return uint8_t{0};
            }
            return invalid_response(link);
        case ReplyStatus::full:
            return invalid_response(link);
    }

    // "..VVxz\n": the digits, one character that is not looked at, the end mark.
    // A reply too short to hold them counts as unreadable digits.
    uint8_t version = 0;
    std::string_view digits(
        reinterpret_cast<const char*>(reply) + (received >= 5 ? received - 5 : 0), 2);
    if (received < 5 || !hex_read_u8(digits, version))
        return invalid_response(link, GatewayError::version_unreadable);
    if (version > max_protocol_version) {
        link.report().error(ErrorKind::gateway, "unsupported protocol version %x!\n", version);
        return fail(GatewayError::version_unsupported);
    }
    link.report().phase(event::Phase::Step::protocol, {}, version);
    return version;
}

const Configuration* match_configuration(Inventory& inventory, const Package& pkg) {
    uint32_t known = 0;
    for (const FoundNode& f : inventory)
        if (f.known()) known++;

    const Configuration* chosen = nullptr;
    for (const Configuration& config : pkg.configurations) {
        if (config.nodes.size() != known) continue;
        bool all_named = std::all_of(inventory.begin(), inventory.end(), [&](const FoundNode& f) {
            if (!f.known()) return true;
            auto index = static_cast<uint32_t>(f.package_node - pkg.nodes.data());
            return std::find(config.nodes.begin(), config.nodes.end(), index) != config.nodes.end();
        });
        if (all_named) {
            chosen = &config;
            break;
        }
    }
    // With a configuration chosen, nodes the package does not know are of no
    // further interest; without one they stay, so the report can list them.
    if (chosen) inventory.drop_unknown();
    return chosen;
}

Result<InventoryMatch, GatewayError> inventory_and_match(Link& link, const Package& pkg,
                                                         uint8_t protocol_version) {
    link.report().info("--- Initial version query\n");
    link.clock().sleep_ms(200);
    auto reply = query_inventory(link, pkg, protocol_version);
    if (!reply) return fail(reply.error());
    InventoryMatch match;
    match.inventory = std::move(reply->nodes);
    const int listed = static_cast<int>(match.inventory.size());
    match.config = match_configuration(match.inventory, pkg);
    // Lines the package has no node for are the likely reason when no
    // configuration fits; beside one that fits they are only noise.
    if (reply->incomplete > 0)
        link.report().warn(ErrorKind::gateway,
                           match.config ? Cause::gateway_error : Cause::no_configuration_fits,
                           "%i unknown nodes\n", reply->incomplete);
    link.report().phase(event::Phase::Step::inventory, {}, listed);
    link.report().phase(event::Phase::Step::configuration,
                        match.config ? match.config->name : std::string_view());
    report_versions(link.report(), match.inventory, match.config);
    return match;
}

}  // namespace kestro
