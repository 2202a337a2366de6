// The scenario of the virtual gateway: what its console, boot loader,
// controller and nodes say, and which faults it injects. Read from a small
// text file (see sim/README.md) and from command-line settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/file.h"

// One node behind the gateway, as the inventory reply names it.
struct sim_node {
    char letter = 'g';    // line type: 'g', 'a' or 'b'
    uint32_t number = 0;  // the number on the inventory line
    std::string text;     // everything after the ':' (name and version, or a marker)
    uint32_t addr = 0;    // the address that 'Y' and 'V' carry for this node
    uint32_t sub_addr = 0;
    // Answers to 'Y', one per request, the last one repeating: a byte, or -1 for silence.
    std::vector<int> y_answers{'k'};
    // How late each answer to 'Y' comes, in ms, one per request, the last one
    // repeating. A node that accepts opens its receiver at once all the same:
    // what reaches it before the late 'k' is taken as XMODEM.
    std::vector<int> y_delays_ms{0};
    bool has_after = false;  // report `after` once any image arrived (a wrong version)
    std::string after;
    bool end_mark = true;   // send "z\n" after an image
    bool v_silent = false;  // never answer 'V'
    // Expected image and its version when there is no package record for the node.
    bool has_target = false;
    std::string target;
    bool has_crc = false;
    uint32_t crc = 0;
};

enum sim_busy { SIM_BUSY_NO, SIM_BUSY_CODE1, SIM_BUSY_CODE2, SIM_BUSY_CONSOLE };

// Which XMODEM transfers the block and byte faults apply to.
struct sim_fault_scope {
    enum kind { ANY, CTRL, NODE, NAMED } kind = ANY;
    std::string name;
};

// Where an endless-output fault (flood, trickle, IAC flood) starts: after a
// correct first access code, after the boot loader's answer to 'v', or once
// `blocks` blocks of the XMODEM transfers in `scope` have been acknowledged.
struct sim_fault_place {
    enum where { NONE, CONSOLE, BOOT, XMODEM } kind = NONE;
    sim_fault_scope scope;  // XMODEM: CTRL, NODE or NAMED
    long blocks = 0;
};

struct sim_scenario {
    std::string dir = ".";  // base for relative paths inside the scenario file

    // Console.
    std::string code1 = "7093";
    std::string code2 = "4816";
    std::string code1_reply;
    std::string console_text;
    int console_delay_ms = 0;
    sim_busy busy = SIM_BUSY_NO;
    std::string busy_text = "device is in use";

    // Package whose images and target versions the device knows.
    std::string package_path;

    // Boot loader.
    bool boot_silent = false;
    int boot_delay_ms = 0;
    std::string boot_reply = "ZEB boot 4.02\r\n";
    bool accept_any = true;
    std::vector<std::string> accept_names;
    std::vector<uint32_t> accept_crcs;

    // Controller firmware.
    bool protocol_silent = false;
    uint32_t protocol = 2;
    bool has_protocol_reply = false;
    std::string protocol_reply;
    bool has_inventory_reply = false;
    std::string inventory_reply;
    std::string inventory_prefix;
    std::vector<sim_node> nodes;
    int flash_ms = 0;
    bool end_mark = true;

    // XMODEM receiver and line.
    int nak_interval_ms = 1000;
    int nak_tries = 10;
    int xm_idle_ms = 3000;
    double turnaround_ms = 0;
    long baud = 0;  // 0: unpaced

    // Faults.
    double noise_pct = 0;
    double garbage_pct = 0;
    uint64_t seed = 1;
    long cancel_at = 0;       // CAN CAN instead of answering this block (once)
    long drop_after = -1;     // close the link after this many bytes (once)
    long silence_after = -1;  // go silent after this many bytes (once)
    sim_fault_scope fault_in;

    // Endless output (once per simulator, for the rest of that run).
    sim_fault_place flood;    // "flood" over and over, as fast as the line takes it
    sim_fault_place trickle;  // one byte every trickle_ms
    int trickle_ms = 100;
    sim_fault_place iac_flood;     // telnet NOP commands (0xFF on a pseudo-terminal)
    bool endless_console = false;  // numbered text lines after the greeting, every run
};

// Reads a scenario file into `sc` (on top of what it holds). On failure
// returns false with a message in `err` naming the file and line.
bool sim_scenario_load(const std::string& path, sim_scenario* sc, std::string* err);

// Applies one "key = value" or "node ..." line, as in a scenario file.
bool sim_scenario_apply_line(const std::string& line, sim_scenario* sc, std::string* err);

// The effective protocol version (0 when the controller does not answer 'P').
uint32_t sim_protocol(const sim_scenario& sc);
// Bytes of the address payload of 'Y' and 'V' for that protocol version.
int sim_payload_len(const sim_scenario& sc);

// Derives every node's address from the inventory lines ('g' and 'a' lines
// name the primary address, 'b' lines a secondary one behind the latest 'a').
void sim_scenario_assign_addresses(sim_scenario* sc);

// Decodes the escapes of a quoted text: \r \n \t \\ \" \0 \xHH.
bool sim_unescape(const std::string& in, std::string* out);
// Shows bytes as a C-like quoted text for traces.
std::string sim_quote(const std::string& bytes);

// A file the simulator could not read, for its error message: "PATH: the
// system's reason" when it could not be opened, else what was wrong with it
// ("'PATH' is a FIFO, not a regular file", "'PATH' is too large: ...").
std::string sim_file_error(const kestro::FileFailure& f);
