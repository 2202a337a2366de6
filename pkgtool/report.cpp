/*
 * Turns a parsed package, its parse problems and the signature and floor states into what the info
 * and check commands show, each as JSON and as text. package_digests hashes the bytes first.
 * info_json and write_info_text then read its node and controller digests by record position, so
 * they need digests made with images from the same package. check_json hashes the whole file
 * itself, while info_json takes that digest from PackageDigests. Both text forms share trust_text,
 * and json_text dumps any of the JSON.
 */
#include "pkgtool/report.h"

#include <cstdio>
#include <future>

#include "pkgtool/bulk_sha256.h"
#include "pkgtool/manifest.h"
#include "util/terminal_text.h"

namespace kestro::pkgtool {

namespace {

using json = nlohmann::json;

// The digest is passed in from PackageDigests rather than computed here, so each image is hashed
// once.
json image_json(std::span<const uint8_t> image, const Sha256& digest) {
    return {{"size", image.size()}, {"sha256", hex_text(digest)}};
}

std::string text(std::string_view s) {
    return std::string(s);
}

// Only the first problem is looked at: the format counts as read unless that problem is of kind
// header.
bool header_read(const std::vector<ParseProblem>& problems) {
    return problems.empty() || problems.front().kind != PackageError::header;
}

}  // namespace

// Each enumerator maps to its own name, and any value outside the listed cases falls through to
// "unknown".
const char* kind_name(PackageError kind) {
    switch (kind) {
        case PackageError::header:
            return "header";
        case PackageError::no_line_end:
            return "no_line_end";
        case PackageError::unknown_record:
            return "unknown_record";
        case PackageError::node_record:
            return "node_record";
        case PackageError::ctrl_record:
            return "ctrl_record";
        case PackageError::config_record:
            return "config_record";
        case PackageError::no_controller:
            return "no_controller";
    }
    return "unknown";
}

// Nothing here is escaped for the terminal, so check_text passes the whole line through
// for_terminal.
std::string problem_line(std::string_view path, const ParseProblem& p) {
    return std::string(path) + ":" + std::to_string(p.line) + ": offs " + std::to_string(p.begin) +
           ".." + std::to_string(p.end) + ": " + p.reason;
}

json problem_json(const ParseProblem& p) {
    return {{"line", p.line},       {"offset", p.begin},
            {"end", p.end},         {"kind", kind_name(p.kind)},
            {"refused", p.refused}, {"reason", p.reason}};
}

json file_json(std::string_view path, size_t size, const Sha256& digest) {
    return {{"path", text(path)}, {"size", size}, {"sha256", hex_text(digest)}};
}

json file_json(std::string_view path, std::span<const uint8_t> bytes) {
    return file_json(path, bytes.size(), bulk_sha256(bytes));
}

// The thread captures pkg by reference, which holds because get() or the future's destructor waits
// for it before this returns. info_json and write_info_text index nodes and controllers by record,
// so they need digests made with images set to true.
PackageDigests package_digests(const Package& pkg, bool images) {
    PackageDigests d;
    // The future's destructor waits for the thread, also when this one throws.
    std::future<Sha256> file =
        std::async(std::launch::async, [&pkg] { return bulk_sha256(pkg.bytes); });
    if (images) {
        d.nodes.reserve(pkg.nodes.size());
        for (const Node& n : pkg.nodes) d.nodes.push_back(bulk_sha256(n.image));
        d.controllers.reserve(pkg.controllers.size());
        for (const Controller& c : pkg.controllers) d.controllers.push_back(bulk_sha256(c.image));
    }
    // get() rethrows any exception thrown while hashing on the other thread.
    d.file = file.get();
    return d;
}

json info_json(std::string_view path, const Package& pkg, const PackageDigests& digests,
               const ParseProblem* problem, const SignatureState& signature,
               const FloorsState& floors) {
    json j;
    j["file"] = file_json(path, pkg.bytes.size(), digests.file);
    j["valid"] = problem == nullptr;
    j["problem"] = problem ? problem_json(*problem) : json(nullptr);
    // The format is shown for any problem but a header one, since only then was the version read.
    const bool header_ok = !problem || problem->kind != PackageError::header;
    j["format"] = header_ok ? json(pkg.format_version) : json(nullptr);
    j["signature"] = signature.json;
    j["signatures"] = signature.signatures;
    j["signature_count"] = signature.count;
    j["floors"] = floors.json;
    j["nodes"] = json::array();
    j["controllers"] = json::array();
    j["configurations"] = json::array();
    // When there is a problem the record arrays stay empty, and the per-record digests are never
    // indexed.
    if (problem) return j;
    for (size_t i = 0; i < pkg.nodes.size(); ++i) {
        const Node& n = pkg.nodes[i];
        j["nodes"].push_back({{"kind", std::string(1, n.kind)},
                              {"name", text(n.name())},
                              {"address", address_text(n.addr, pkg.format_version)},
                              {"sub_address", address_text(n.sub_addr, pkg.format_version)},
                              {"version", text(n.target_version)},
                              {"image", image_json(n.image, digests.nodes[i])}});
    }
    for (size_t i = 0; i < pkg.controllers.size(); ++i) {
        const Controller& c = pkg.controllers[i];
        j["controllers"].push_back({{"name", text(c.name)},
                                    {"node", text(pkg.node_of(c).name())},
                                    {"image", image_json(c.image, digests.controllers[i])}});
    }
    for (const Configuration& c : pkg.configurations) {
        json nodes = json::array();
        // A configuration holds indexes into pkg.nodes, turned into names here.
        for (uint32_t n : c.nodes) nodes.push_back(text(pkg.nodes[n].name()));
        j["configurations"].push_back({{"name", text(c.name)}, {"nodes", nodes}});
    }
    return j;
}

// The signature's lines and the floors' lines of the text forms.
std::string trust_text(const SignatureState& signature, const FloorsState& floors) {
    std::string out;
    // Each line is indented two spaces and passed through for_terminal.
    for (const std::string& line : signature.lines) out += "  " + for_terminal(line) + "\n";
    // A count line appears only when there are floors, for example "floors          3" for three
    // of them.
    if (!floors.lines.empty())
        out += "floors          " + std::to_string(floors.lines.size()) + "\n";
    for (const std::string& line : floors.lines) out += "  " + for_terminal(line) + "\n";
    return out;
}

void write_info_text(Output& to, std::string_view path, const Package& pkg,
                     const PackageDigests& digests, const SignatureState& signature,
                     const FloorsState& floors) {
    std::string out;
    // Flushing after each record keeps only one record's text in memory at a time.
    auto write_out = [&] {
        to.write(out);
        out.clear();
    };
    out += "file            " + for_terminal(path) + "\n";
    out += "size            " + std::to_string(pkg.bytes.size()) + " bytes\n";
    out += "sha256          " + hex_text(digests.file) + "\n";
    out += "format          " + std::to_string(pkg.format_version) + "\n";
    out += "signature       " + for_terminal(signature.text) + "\n";
    out += trust_text(signature, floors);
    out += "nodes           " + std::to_string(pkg.nodes.size()) + "\n";
    for (size_t i = 0; i < pkg.nodes.size(); ++i) {
        const Node& n = pkg.nodes[i];
        std::string name(n.name());
        // resize pads shorter names with spaces to node_name_max and cuts longer ones to that
        // width, keeping the columns aligned.
        name.resize(node_name_max, ' ');
        out += "  " + std::string(1, n.kind) + " " + name + "  address " +
               address_text(n.addr, pkg.format_version) + "  sub-address " +
               address_text(n.sub_addr, pkg.format_version) + "  version \"" +
               for_terminal(n.target_version) + "\"\n";
        out += "    image " + std::to_string(n.image.size()) + " bytes  sha256 " +
               hex_text(digests.nodes[i]) + "\n";
        write_out();
    }
    out += "controllers     " + std::to_string(pkg.controllers.size()) + "\n";
    for (size_t i = 0; i < pkg.controllers.size(); ++i) {
        const Controller& c = pkg.controllers[i];
        out +=
            "  \"" + for_terminal(c.name) + "\"  node " + std::string(pkg.node_of(c).name()) + "\n";
        out += "    image " + std::to_string(c.image.size()) + " bytes  sha256 " +
               hex_text(digests.controllers[i]) + "\n";
        write_out();
    }
    out += "configurations  " + std::to_string(pkg.configurations.size()) + "\n";
    for (const Configuration& c : pkg.configurations) {
        out += "  \"" + for_terminal(c.name) + "\" ";
        for (size_t i = 0; i < c.nodes.size(); ++i)
            out += (i ? ", " : " ") + std::string(pkg.nodes[c.nodes[i]].name());
        out += "\n";
        write_out();
    }
    // This writes whatever the loops left behind, such as the configurations header when there are
    // none.
    write_out();
}

json check_json(std::string_view path, const Package& pkg,
                const std::vector<ParseProblem>& problems, const SignatureState& signature,
                const FloorsState& floors) {
    json list = json::array();
    for (const ParseProblem& p : problems) list.push_back(problem_json(p));
    // Unlike info_json, this hashes the whole file here rather than taking a PackageDigests.
    return {{"file", file_json(path, pkg.bytes)},
            {"format", header_read(problems) ? json(pkg.format_version) : json(nullptr)},
            {"clean", problems.empty() && !signature.refused && floors.missed.empty()},
            {"signature", signature.json},
            {"signatures", signature.signatures},
            {"signature_count", signature.count},
            {"floors", floors.json},
            {"problems", list}};
}

std::string check_text(std::string_view path, const std::vector<ParseProblem>& problems,
                       const SignatureState& signature, const FloorsState& floors) {
    std::string out;
    // The signature section is printed only when there are signature or floor lines to show under
    // it.
    if (!signature.lines.empty() || !floors.lines.empty())
        out += "signature       " + for_terminal(signature.text) + "\n" +
               trust_text(signature, floors);
    if (problems.empty()) {
        // A refused signature is reported before missed floors when both apply. Neither is
        // reported once there are parse problems.
        const char* verdict = signature.refused ? ": no problems, but the signature is refused\n"
                              : !floors.missed.empty()
                                  ? ": no problems, but a target is below its minimum version\n"
                                  : ": clean\n";
        return out + for_terminal(path) + verdict;
    }
    size_t refused = 0;
    for (const ParseProblem& p : problems) {
        out += for_terminal(problem_line(path, p));
        // A problem the updater does not refuse is still listed, with this note.
        if (!p.refused) out += " (the updater accepts this)";
        out += "\n";
        // The bool adds 0 or 1 to the count.
        refused += p.refused;
    }
    // For example, three problems with one refused give "3 problems, 1 of them refused by the
    // updater".
    out += std::to_string(problems.size()) + (problems.size() == 1 ? " problem" : " problems") +
           ", " + std::to_string(refused) + " of them refused by the updater\n";
    return out;
}

std::string json_text(const json& j) {
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace kestro::pkgtool
