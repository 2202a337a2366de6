// The large update package the parse and signature benchmarks work on: about
// 256 MB of node lines with binary images (4096 nodes, 16 controllers, 64
// configurations), the same bytes on every run.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

namespace big_package {

enum {
    NODE_COUNT = 4096,
    NODE_IMAGE = 64 * 1024 - 64,
    CTRL_COUNT = 16,
    CTRL_IMAGE = 64 * 1024,
    CONFIG_COUNT = 64,
    CONFIG_NODES = 48,
};

// Binary image bytes from a xorshift64 generator: anything but the line feed
// that would end the line.
class ImageBytes {
   public:
    void fill(std::string& line, size_t len) {
        size_t start = line.size();
        line.resize(start + len);
        for (size_t i = 0; i < len; i += 8) {
            uint64_t r = next();
            for (size_t k = 0; k < 8 && i + k < len; ++k) {
                uint8_t b = static_cast<uint8_t>(r >> (8 * k));
                line[start + i + k] = static_cast<char>(b == '\n' ? 0x0B : b);
            }
        }
    }

   private:
    uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    uint64_t state_ = 0x9E3779B97F4A7C15u;
};

// Unique node names of 5 characters: three letters, a letter or digit, a small letter.
inline std::string node_name(int i) {
    const char* mid = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s;
    s += static_cast<char>('A' + i % 26);
    s += static_cast<char>('A' + i / 26 % 26);
    s += static_cast<char>('A' + i / 676 % 26);
    s += mid[i / 17576 % 36];
    s += static_cast<char>('a' + i % 7);
    return s;
}

}  // namespace big_package

inline bool write_big_package(const std::string& path) {
    using namespace big_package;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        perror(path.c_str());
        return false;
    }
    ImageBytes images;
    bool ok = true;
    auto put = [&](const std::string& text) {
        ok = ok && fwrite(text.data(), 1, text.size(), f) == text.size();
        return ok;
    };
    std::string line = "[dax_v2]\n# benchmark package\n";
    char head[128];
    for (int i = 0; i < NODE_COUNT; ++i) {
        std::string name = node_name(i);
        const char kind = i % 8 == 0 ? 'A' : (i % 2 ? 'n' : 'B');
        snprintf(head, sizeof head, "%c:%s,%02X,%02X,%s %d.%02d,", kind, name.c_str(), i & 0xFF,
                 (i >> 8) & 0xFF, name.c_str(), i / 100, i % 100);
        line += head;
        images.fill(line, NODE_IMAGE);
        line += '\n';
        if (!put(line)) break;
        line.clear();
    }
    for (int i = 0; i < CTRL_COUNT; ++i) {
        snprintf(head, sizeof head, "Q:ctrl%d,%s,", i, node_name(i * 8).c_str());
        line = head;
        images.fill(line, CTRL_IMAGE);
        line += '\n';
        if (!put(line)) break;
    }
    for (int i = 0; i < CONFIG_COUNT; ++i) {
        line = "q:config" + std::to_string(i);
        for (int k = 0; k < CONFIG_NODES; ++k) {
            line += ',';
            line += node_name((i * 37 + k * 61) % NODE_COUNT);
        }
        line += '\n';
        if (!put(line)) break;
    }
    return fclose(f) == 0 && ok;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench
