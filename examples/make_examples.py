#!/usr/bin/env python3
"""Writes the example update package and the simulator scenarios in examples/.

The output is the same on every run: the firmware images are made by a fixed
pseudo-random generator. Run it from anywhere:

    python3 examples/make_examples.py

Besides v21.dax it writes the package's manifest v21.toml and its image files
in images/, as `kestro_pkg extract v21.dax -d examples` would: with them
`kestro_pkg build examples/v21.toml -o examples/v21.dax` makes v21.dax byte
for byte (the kestro_pkg tests check both directions).

The images are small (a few KB, so a run paced at 115200 baud stays quick),
hold no line feed (0x0A ends a package record), and do hold 0xFF bytes on
purpose, including a first block whose checksum is 0xFF: the links double
every 0xFF on the wire, and the examples make sure that path is exercised.
"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))


def image(seed, size, tag, tail=b""):
    """Deterministic image bytes: a header, xorshift noise, an optional tail."""
    state = seed & 0xFFFFFFFF or 1
    out = bytearray(b"KFW1" + tag.encode() + b"\0")
    while len(out) < size - len(tail):
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        b = state & 0xFF
        if b == 0x0A:
            continue
        out.append(b)
        if len(out) % 301 == 0:
            out += b"\xff\xff"  # runs of 0xFF, doubled twice on the wire
    out = out[: size - len(tail)] + tail
    # Make the first block's checksum 0xFF, so a frame carries 0xFF outside
    # the data too.
    fix = 100
    total = sum(out[:128]) - out[fix]
    want = (0xFF - total) % 256
    if want == 0x0A:
        out[fix + 1] = (out[fix + 1] + 1) % 256 or 1
        if out[fix + 1] == 0x0A:
            out[fix + 1] = 0x0B
        total = sum(out[:128]) - out[fix]
        want = (0xFF - total) % 256
    out[fix] = want
    assert 0x0A not in out, tag
    assert sum(out[:128]) % 256 == 0xFF, tag
    assert len(out) == size, tag
    return bytes(out)


NODES = [
    # kind, name, addr, sub, target version, image
    ("A", "GWCa", 0x01, 0x00, "GWCa 2.10", image(0x1234567, 2100, "GWCa")),
    ("B", "RLY2b", 0x02, 0x00, "RLY2b 1.04", image(0x2345678, 1536, "RLY2b")),
    ("n", "TMPc", 0x02, 0x04, "TMPc 3.2.1", image(0x3456789, 1000, "TMPc", b"\x1a\x1a")),
    ("n", "DSPd", 0x08, 0x00, "DSPd 1.00", image(0x456789A, 2900, "DSPd")),
]

CTRLS = [
    ("gw-r2", "GWCa", image(0x56789AB, 3000, "gw-r2")),
    ("gw-r1", "GWCa", image(0x6789ABC, 2800, "gw-r1")),
]

CONFIGS = [
    ("basic", ["GWCa", "RLY2b", "TMPc"]),
    ("full", ["GWCa", "RLY2b", "TMPc", "DSPd"]),
]


COMMENT = [
    "kestro example update package v2.1: a gateway controller node,",
    "a relay, a temperature sensor and a display; two controller builds.",
]


def package():
    out = bytearray(b"[dax_v2]\n")
    for line in COMMENT:
        out += b"# " + line.encode() + b"\n"
    for kind, name, addr, sub, version, img in NODES:
        out += b"%s:%s,%02X,%02X,%s," % (kind.encode(), name.encode(), addr, sub, version.encode())
        out += img + b"\n"
    for name, node, img in CTRLS:
        out += b"Q:%s,%s," % (name.encode(), node.encode()) + img + b"\n"
    for name, nodes in CONFIGS:
        out += b"q:%s,%s\n" % (name.encode(), ",".join(nodes).encode())
    return bytes(out)


def toml_string(text):
    """A TOML basic string (the example's texts need no escapes)."""
    assert all(" " <= c <= "~" and c not in '"\\' for c in text), text
    return '"' + text + '"'


def image_files():
    """The image file of each record, as kestro_pkg extract names them."""
    files = {}
    for kind, name, addr, sub, version, img in NODES:
        files["images/%s.bin" % name] = img
    for name, node, img in CTRLS:
        files["images/ctrl-%s.bin" % name] = img
    return files


def manifest():
    """The manifest of v21.dax, in the layout kestro_pkg extract writes."""
    out = "# Update package manifest: kestro_pkg build turns it into the package.\n"
    out += "format = 2\n"
    out += "comment = [\n" + "".join("    %s,\n" % toml_string(c) for c in COMMENT) + "]\n"
    for kind, name, addr, sub, version, img in NODES:
        out += "\n[[node]]\n"
        out += "kind = %s\n" % toml_string(kind)
        out += "name = %s\n" % toml_string(name)
        out += "address = %s\n" % toml_string("%02X" % addr)
        out += "sub_address = %s\n" % toml_string("%02X" % sub)
        out += "version = %s\n" % toml_string(version)
        out += "image = %s\n" % toml_string("images/%s.bin" % name)
    for name, node, img in CTRLS:
        out += "\n[[controller]]\n"
        out += "name = %s\n" % toml_string(name)
        out += "node = %s\n" % toml_string(node)
        out += "image = %s\n" % toml_string("images/ctrl-%s.bin" % name)
    for name, nodes in CONFIGS:
        out += "\n[[configuration]]\n"
        out += "name = %s\n" % toml_string(name)
        out += "nodes = [%s]\n" % ", ".join(toml_string(n) for n in nodes)
    return out


# The console greets 300 ms after the second access code: kestro_up's second
# scan has ended by then and its third scan shows the greeting.
COMMON = """package = v21.dax
protocol = 2
console = "\\r\\nKESTRO GW-200 console\\r\\n"
console_delay_ms = 300
"""

SCENARIOS = {
    "clean.scn": """# A gateway whose three nodes run older firmware than v21.dax carries.
# Configuration "basic" matches; an update brings every node to the
# package's version, and a second run finds them all current.
{common}
node g01 "GWCa 2.00"
node a02 "RLY2b 1.03"
node b04 "TMPc 3.1.9"
""",
    "current.scn": """# A gateway that already runs the firmware of v21.dax: nothing to update.
{common}
node g01 "GWCa 2.10"
node a02 "RLY2b 1.04"
node b04 "TMPc 3.2.1"
""",
    "unknown.scn": """# A gateway with nodes the package does not know: a node without a name
# (marker %), a boot block that reports a version (marker #), and a node
# whose name v21.dax does not list. No configuration holds just GWCa and
# TMPc, so the report names the configuration "(unknown)" and lists the
# other nodes.
{common}
node g01 "GWCa 2.10"
node a02 "%"
node b04 "TMPc 3.1.9"
node b08 "#boot 3"
node a10 "QRSt 1.0"
""",
    "busy.scn": """# A gateway whose console is held by another user interface: it answers
# the first access code with "device is in use".
{common}
busy = code1
node g01 "GWCa 2.00"
""",
}


def main():
    with open(os.path.join(HERE, "v21.dax"), "wb") as f:
        f.write(package())
    with open(os.path.join(HERE, "v21.toml"), "w") as f:
        f.write(manifest())
    os.makedirs(os.path.join(HERE, "images"), exist_ok=True)
    for path, img in image_files().items():
        with open(os.path.join(HERE, path), "wb") as f:
            f.write(img)
    for name, text in SCENARIOS.items():
        with open(os.path.join(HERE, name), "w") as f:
            f.write(text.format(common=COMMON.rstrip("\n")))


if __name__ == "__main__":
    main()
