// The device's own reader of an update package: only what the gateway needs
// to know to judge the images it receives (node images with their target
// versions, controller images with their names).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sim_pkg_node {
    char kind = 0;
    std::string name;
    uint32_t addr = 0;
    uint32_t sub_addr = 0;
    std::string target_version;
    std::string image;
};

struct sim_pkg_ctrl {
    std::string name;
    std::string node;
    std::string image;
};

struct sim_package {
    int format = 0;
    std::vector<sim_pkg_node> nodes;
    std::vector<sim_pkg_ctrl> ctrls;
};

// Reads the file; false with a message in `err` when it is not a package.
bool sim_package_load(const std::string& path, sim_package* pkg, std::string* err);

const sim_pkg_node* sim_package_node(const sim_package& pkg, const std::string& name);

// The length of the node name at the start of a text (4 or 5), or -1.
int sim_node_name_len(const std::string& text);

// CRC-32 (IEEE 802.3, as zlib computes it).
uint32_t sim_crc32(const std::string& bytes);

// True when `received` is `image` followed by XMODEM padding (0x1A) up to
// the next multiple of 128 bytes.
bool sim_padded_equal(const std::string& received, const std::string& image);
