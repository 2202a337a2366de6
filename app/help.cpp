// The texts of --help and --version.
#include <string>

#include "app/options.h"
#include "util/version.h"

namespace kestro {

std::string help_text() {
    // A raw string literal: quotes, backslashes, line breaks and leading spaces are taken as
    // written, so the printed columns are the columns here. The text opens with the usage line
    // right after the delimiter and ends with a line end. It ends at the first )" pair, so that
    // pair must never appear inside it. Its claims mirror the parser: modes chosen by first letter
    // (mode_of on param.front()), the refused empty -g (check_run), the refused XON/XOFF names
    // (apply's flow message), and nothing allowed after the package path (parse_command_line).
    return R"(usage: kestro_up [OPTIONS] PACKAGE

Updates the firmware of a gateway and the nodes behind it from one update
package (.dax), over the gateway's serial console or a TCP console.
Options come before the package path; nothing may follow it. "--" ends the
options: the argument after it is the package path, even if it begins with '-'.

Link:
  -r, -u, --serial        serial link (the default): /dev/ttyUSB0, 115200 baud,
                          8N1, RTS/CTS
  -x, -X, --telnet        TCP link to a console server, port 10001 by default
  -p, --device, --address NAME
                          the serial device, or the TCP address: HOST[:PORT],
                          a.b.c.d[:PORT] or [IPv6][:PORT]; rfc2217://ADDRESS
                          for a device server with Com Port Control (RFC 2217)
  -t, --timeout MS        read time-out of the TCP link until the first transfer
                          (at most the wait limit: a larger one is lowered)
      --wait-limit MS     longest wait for a quiet line (default 10000)
      --byte-limit BYTES  most bytes read while waiting for a quiet line
                          (default 16384)
      --baud N            serial speed, a standard rate from 1200 to 4000000
                          (default 115200); the serial link and rfc2217:// only
      --flow rtscts|none  hardware flow control (default rtscts); XON/XOFF is
                          refused, as XMODEM's data holds those bytes

Run:
  -g, --mode MODE         what to do once the gateway is found, by first letter:
                            u  update every outdated node (the default)
                            v  view the versions, change nothing
                            i  interactive menu on standard input
                            s  stop once the controller is found (stays in
                               its boot loader)
                            r  reset the gateway's controller only
                          an empty MODE is refused; without -g: update
  -l, --log               also write everything to log_YYMMDDhhmmss.txt here
  -q, --quiet             show only errors and the closing summary (the log
                          stays complete)
      --json FILE         write a machine-readable run report to FILE at the
                          end of the run, whatever the outcome
      --events FILE       write what the run does as it happens, one JSON
                          object per line, to FILE ('-': standard output,
                          where everything else then goes to standard error)

Package signatures:
      --trusted-key FILE  a minisign public key to trust (repeatable)
      --signature FILE    a signature file, read besides PACKAGE.minisig and
                          every PACKAGE.*.minisig (repeatable)
  With a trusted key, a package without valid signatures by enough trusted,
  unrevoked keys (signatures_required, default 1; none expired) is refused
  before anything is sent; so is every package when the policy file requires
  signatures and no key is configured, and one with a target below the
  policy's minimum_versions.
      --no-downgrade      hold back every node whose package version is lower
                          than the one found (not flashed, named in a warning)
      --config FILE       the site's policy file (default: KESTRO_CONFIG, else
                          /etc/kestro/kestro.toml when it exists); an option
                          wins over the file, trusted keys add up

Other:
  -h, --help              this help
      --version           the version and the build stamp
  -v                      the build stamp (exit status 1)

Settings (environment):
  KESTRO_ACCESS_CODE_1, KESTRO_ACCESS_CODE_2
                          the gateway's console access codes, four digits each
                          (default: the factory codes)
  KESTRO_TRUSTED_KEYS     trusted key files, separated by ':'
  KESTRO_CONFIG           the policy file when --config is not given (it must
                          exist)

Exit status:
  0        done (every update verified, or nothing to do)
  1        a command line or setting error (a policy file, or a trusted key
           file that cannot be read or is no key), a package or link-opening
           error, a node not updated, or a log (-l) or standard output that
           could not be written in full
  2        console busy or locked, no controller image accepted
  3-6      a line error or an invalid package record (see the manual)
  7        the link was lost or never went quiet: worth a retry
  8        the package signature or its file was refused, or signatures are
           required and no key is configured; nothing was sent
  128+N    stopped by signal N after the clean-up (130: Ctrl-C)

Examples:
  kestro_up -g v v21.dax                         view, serial /dev/ttyUSB0
  kestro_up -p /dev/ttyUSB1 -l v21.dax           update, with a log
  kestro_up -x -p gw17.example.net:10001 --json run.json v21.dax
)";
}

// Returns the --version answer as two lines, each with its line end. build_stamp is fixed from
// __DATE__ and __TIME__ when app/options.cpp is compiled, so it follows that file's build, not
// this one's.
std::string version_lines() {
    // Starting from a std::string makes each + append to it. The result reads "kestro_up " plus
    // the version text, then "build " plus the stamp in the form "Mmm dd yyyy hh:mm:ss", which the
    // static_assert beside build_stamp holds to 20 characters.
    return std::string("kestro_up ") + version_text + "\nbuild " + build_stamp + "\n";
}

}  // namespace kestro
