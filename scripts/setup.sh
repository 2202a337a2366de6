#!/usr/bin/env bash
# Installs what building and testing kestro_up needs on a Debian machine,
# skipping whatever is already there. Safe to run again.
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

have_cmd cmake || need+=(cmake)
have_cmd ninja || need+=(ninja-build)
have_cmd g++ || need+=(g++)
have_cmd python3 || need+=(python3)
have_pkg libgtest-dev || need+=(libgtest-dev)
have_pkg libtomlplusplus-dev || need+=(libtomlplusplus-dev)
have_pkg nlohmann-json3-dev || need+=(nlohmann-json3-dev)
have_pkg libssl-dev || need+=(libssl-dev)
have_cmd sx || need+=(lrzsz)
have_cmd ser2net || [ -x /usr/sbin/ser2net ] || need+=(ser2net)
have_cmd socat || need+=(socat)
# The tests step the wall clock under a running kestro_up with libfaketime.
have_cmd faketime || need+=(faketime)
have_cmd pkg-config || need+=(pkg-config)
have_pkg libsodium-dev || need+=(libsodium-dev)
have_cmd minisign || need+=(minisign)
have_pkg python3-jsonschema || need+=(python3-jsonschema)
# kestro-fleet reads its inventory with libcsv; the Ansible role is tested with ansible-core.
have_pkg libcsv-dev || need+=(libcsv-dev)
have_cmd ansible-playbook || need+=(ansible-core)
have_cmd shellcheck || need+=(shellcheck)
# The fleet page's test renders it in headless Chromium (tests only, not a dependency).
have_cmd chromium || need+=(chromium)
# bench/fleet_bench.sh measures each process with GNU time.
[ -x /usr/bin/time ] || need+=(time)
# Man pages, bash completion and the Debian package (cpack -G DEB) and their tests.
have_cmd scdoc || need+=(scdoc)
have_cmd dpkg-shlibdeps || need+=(dpkg-dev)
have_cmd lintian || need+=(lintian)
have_cmd file || need+=(file)
have_cmd man || need+=(man-db)
have_cmd groff || need+=(groff-base)
[ -f /usr/share/bash-completion/bash_completion ] || need+=(bash-completion)
if [ "${KESTRO_NEED_CLANG:-0}" = 1 ]; then
    have_cmd clang++ || need+=(clang)
    ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
        need+=(libclang-rt-14-dev)
fi

if [ ${#need[@]} -gt 0 ]; then
    echo "setup: installing ${need[*]}"
    sudo_cmd=()
    [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
        "${need[@]}" >/dev/null
fi
