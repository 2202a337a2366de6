# shellcheck shell=bash
# Sourced by the shell tests: the programs they start from then on run in the
# tests' own environment, as tests/support/process.h makes it for the C++
# tests: no KESTRO_* variable of the caller's (the gateway's factory codes, as
# the simulator has them; no trusted key), and KESTRO_CONFIG naming the tests'
# own policy file, which sets nothing, in place of the host's.
for name in $(compgen -e); do
    [[ $name != KESTRO_* ]] || unset "$name"
done
unset name
KESTRO_CONFIG=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/data/test-policy.toml
export KESTRO_CONFIG
