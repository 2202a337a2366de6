/*
 * Writes a RunRecord as the run report's JSON text and reads such text back into a RunRecord, with
 * the same key constants on both sides. run_report_text builds an ordered object key by key,
 * turning empty strings and empty optionals into null, and dumps it indented. read_run_report
 * parses under read_limit::report and read_limit::depth through read_object, and read_record walks
 * the object with Fields. Fields throws Refused at the first bad key, and read_object returns that
 * as the ReadError. read_run_report_file first loads the file under the same size bound.
 */
#include "contract/run_report.h"

#include <nlohmann/json.hpp>

#include "contract/json_read.h"
#include "contract/json_write.h"
#include "contract/keys.h"
#include "util/file.h"

namespace kestro::contract {

namespace {

using detail::cause_or_null;
using detail::Fields;
using detail::ordered;
using detail::text_or_null;
using Kind = ReadError::Kind;

// Written as tool.name and required on reading, so a report naming another tool is refused as
// bad_value.
constexpr char tool_name[] = "kestro_up";
// The state of a signature before the package was read: the report's
// alone, the signature line has none.
constexpr char signature_not_loaded[] = "not_loaded";

// An empty optional becomes JSON null, otherwise its value; the reader takes these back with its
// *_or_null look-ups.
template <typename T>
ordered optional_value(const std::optional<T>& value) {
    return value ? ordered(*value) : ordered(nullptr);
}

// Empty strings in a RunRecord mean none. They are written as null, and read_record's value_or("")
// turns null or an absent key back into an empty string, so the round trip keeps them.
ordered null_if_empty(const std::string& text) {
    return text.empty() ? ordered(nullptr) : ordered(text);
}

ordered node_object(const NodeRecord& r) {
    ordered n;
    n[key::name] = r.name;
    // The char is written as a one-character string, e.g. 'G' as "G"; read_node refuses any other
    // length.
    n[key::kind] = std::string(1, r.kind);
    n[key::address] = r.address;
    n[key::sub_address] = r.sub_address;
    n[key::version_before] = text_or_null(r.version_before);
    n[key::target_version] = text_or_null(r.target_version);
    n[key::version_after] = text_or_null(r.version_after);
    n[key::result] = outcome_name(r.result);
    n[key::cause] = cause_or_null(r.cause);
    n[key::downgrade] = r.downgrade;
    n[key::attempts] = r.attempts;
    n[key::bytes_sent] = r.bytes_sent;
    n[key::seconds] = r.seconds;
    return n;
}

// Mirrors node_object key by key. Each look-up refuses with the key's place in the report, so a
// bad entry is named, e.g. "nodes[2].attempts: out of range".
NodeRecord read_node(const Fields& f) {
    NodeRecord n;
    n.name = f.text(key::name);
    const std::string kind = f.text(key::kind);
    // refuse does not return, so kind[0] below is only reached for a text of exactly one
    // character.
    if (kind.size() != 1) f.refuse(Kind::bad_value, key::kind, "expected one character");
    n.kind = kind[0];
    // The bound UINT32_MAX makes the narrowing cast lossless; the same holds for sub_address.
    n.address = static_cast<uint32_t>(f.unsigned_integer(key::address, UINT32_MAX));
    n.sub_address = static_cast<uint32_t>(f.unsigned_integer(key::sub_address, UINT32_MAX));
    n.version_before = f.text_or_null(key::version_before);
    n.target_version = f.text_or_null(key::target_version);
    n.version_after = f.text_or_null(key::version_after);
    // Tries each outcome from updated to state_unknown in turn and keeps the one whose
    // outcome_name matches.
    n.result = f.word(key::result, event::NodeOutcome::updated, event::NodeOutcome::state_unknown,
                      outcome_name);
    n.cause = f.cause(key::cause);
    n.downgrade = f.boolean(key::downgrade);
    // Bounded by read_limit::count, so the value fits the int field.
    n.attempts = static_cast<int>(f.integer(key::attempts, 0, read_limit::count));
    n.bytes_sent = f.unsigned_integer(key::bytes_sent, read_limit::bytes);
    n.seconds = f.number(key::seconds, 0, read_limit::seconds);
    return n;
}

// Keeps the state as its text: "not_loaded", which only the report uses, or the
// signature_state_name of not_checked, verified or refused. Any other word is refused as
// bad_value.
std::string read_signature_state(const Fields& f) {
    std::string state = f.text(key::state);
    if (state == signature_not_loaded) return state;
    for (auto s : {event::Signature::State::not_checked, event::Signature::State::verified,
                   event::Signature::State::refused})
        if (signature_state_name(s) == state) return state;
    f.refuse(Kind::bad_value, key::state, "unknown word '" + state + "'");
}

RunRecord read_record(const Fields& f) {
    RunRecord r;
    // Checked first, so a later schema is refused as unsupported before its other keys are judged.
    // A value of 0 fails the range check; any in-range value other than report_schema_version (1)
    // is refused, e.g. 2 gives "version 2 is not supported".
    const int64_t schema = f.integer(key::schema_version, 1, INT32_MAX);
    if (schema != report_schema_version)
        f.refuse(Kind::unsupported, key::schema_version,
                 "version " + std::to_string(schema) + " is not supported");
    const Fields tool = f.object(key::tool);
    if (tool.text(key::name) != tool_name)
        tool.refuse(Kind::bad_value, key::name, std::string("expected \"") + tool_name + "\"");
    r.tool_version = tool.text(key::version);
    r.tool_build = tool.text(key::build);
    r.started_utc = f.text(key::started);
    r.elapsed_s = f.number(key::elapsed_seconds, 0, read_limit::seconds);
    r.mode = f.text(key::mode);
    r.policy_file = f.text_or_null(key::policy_file).value_or("");

    const Fields package = f.object(key::package);
    r.package_path = package.text(key::path);
    r.package_size = package.unsigned_or_null(key::size, read_limit::bytes);
    r.package_sha256 = package.text_or_null(key::sha256);
    const Fields signature = package.object(key::signature);
    r.signature = read_signature_state(signature);
    r.signature_key_id = signature.text_or_null(key::key_id).value_or("");
    r.trusted_comment = signature.text_or_null(key::trusted_comment).value_or("");
    r.signature_reason = signature.text_or_null(key::reason).value_or("");

    const Fields link = f.object(key::link);
    r.link_kind = link.text(key::kind);
    r.link_address = link.text(key::address);
    // With line null or absent, line_baud stays empty and line_flow stays empty, matching the
    // writer, which writes null when no baud was set.
    if (auto line = link.object_or_null(key::line)) {
        r.line_baud = static_cast<uint32_t>(line->unsigned_integer(key::baud, UINT32_MAX));
        r.line_flow = line->text(key::flow);
    }

    r.controller = f.text_or_null(key::controller_image);
    if (auto v = f.integer_or_null(key::protocol_version, 0, read_limit::count))
        r.protocol_version = static_cast<int>(*v);
    r.configuration = f.text_or_null(key::configuration);
    r.inventory_read = f.boolean(key::inventory_read);
    // Each entry gets its own path, like "nodes[3]", so a refusal inside it names the entry.
    const detail::json& nodes = f.array(key::nodes);
    for (size_t i = 0; i < nodes.size(); i++)
        r.nodes.push_back(
            read_node(Fields(nodes[i], f.where(key::nodes) + "[" + std::to_string(i) + "]")));
    (void)detail::read_totals(f.object(key::totals));
    r.outcome = f.text(key::outcome);
    // Limited to 0..255, the range of a process exit status.
    r.exit_status = static_cast<int>(f.integer(key::exit_status, 0, 255));
    r.error = f.text_or_null(key::error).value_or("");
    r.cause = f.cause(key::cause);
    return r;
}

}  // namespace

// Counts each node's result and downgrade flag through Totals::add. The writer uses this, so the
// totals it writes always agree with its nodes.
Totals totals(const RunRecord& record) {
    Totals t;
    for (const NodeRecord& n : record.nodes) t.add(n.result, n.downgrade);
    return t;
}

// The nodes and the signature are built first and moved in. Because the object is ordered, keys
// appear in the text in the order they are set here.
std::string run_report_text(const RunRecord& record) {
    ordered nodes = ordered::array();
    for (const NodeRecord& n : record.nodes) nodes.push_back(node_object(n));
    ordered signature;
    signature[key::state] = record.signature;
    signature[key::key_id] = null_if_empty(record.signature_key_id);
    signature[key::trusted_comment] = null_if_empty(record.trusted_comment);
    signature[key::reason] = null_if_empty(record.signature_reason);

    ordered report;
    report[key::schema_version] = report_schema_version;
    report[key::tool][key::name] = tool_name;
    report[key::tool][key::version] = record.tool_version;
    report[key::tool][key::build] = record.tool_build;
    report[key::started] = record.started_utc;
    report[key::elapsed_seconds] = record.elapsed_s;
    report[key::mode] = record.mode;
    report[key::policy_file] = null_if_empty(record.policy_file);
    // operator[] creates the package object inside the report; the reference fills it in place.
    ordered& package = report[key::package];
    package[key::path] = record.package_path;
    package[key::size] = optional_value(record.package_size);
    package[key::sha256] = optional_value(record.package_sha256);
    package[key::signature] = std::move(signature);
    ordered& link = report[key::link];
    link[key::kind] = record.link_kind;
    link[key::address] = record.link_address;
    // The line is written null first. It is replaced by an object only when a baud was set, and
    // line_flow is written only alongside a baud.
    link[key::line] = nullptr;
    if (record.line_baud) {
        link[key::line][key::baud] = *record.line_baud;
        link[key::line][key::flow] = record.line_flow;
    }
    report[key::controller_image] = optional_value(record.controller);
    report[key::protocol_version] = optional_value(record.protocol_version);
    report[key::configuration] = optional_value(record.configuration);
    report[key::inventory_read] = record.inventory_read;
    report[key::nodes] = std::move(nodes);
    report[key::totals] = detail::totals_object(totals(record));
    report[key::outcome] = record.outcome;
    report[key::exit_status] = record.exit_status;
    report[key::error] = null_if_empty(record.error);
    report[key::cause] = cause_or_null(record.cause);
    // Version texts and names come from the gateway and the package: bytes
    // that are no UTF-8 are replaced rather than failing the report.
    return report.dump(2, ' ', false, ordered::error_handler_t::replace) + "\n";
}

Result<RunRecord, ReadError> read_run_report(std::string_view text) {
    // read_object catches every refusal that read_record throws and returns it as this call's
    // error.
    return detail::read_object<RunRecord>(text, read_limit::report, read_record);
}

Result<RunRecord, ReadError> read_run_report_file(const char* path) {
    // A file failure of kind too_large keeps that kind. Every other failure becomes Kind::file,
    // with the message and reason joined by ": ".
    auto bytes = load_file(path, read_limit::report);
    if (!bytes) {
        const FileFailure& f = bytes.error();
        return fail(ReadError{f.kind == FileError::too_large ? Kind::too_large : Kind::file,
                              f.message() + ": " + f.reason()});
    }
    // The loaded bytes are viewed in place as characters for the text reader.
    return read_run_report(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace kestro::contract
