#!/usr/bin/env bash
# What a user gets from an installation: the build tree is installed under
# /usr into a scratch root (DESTDIR), and the programs, man pages and bash
# completions are used from there, as they would be after `apt install`.
#
#   dist_test.sh CHECK BUILD_DIR VERSION CMAKE CPACK "PROGRAM..."
#
# PROGRAM...: every program the project installs (kestro_distribute in
# CMakeLists.txt), each with a man page and a completion named after it.
#
# CHECK is one of:
#   programs    --help and --version of the installed programs; a view run of
#               the installed kestro_up against the installed kestro_sim over
#               TCP with the installed example package, its report checked by
#               the installed report checker
#   man         each man page renders without a warning and documents every
#               option its program's --help lists
#   completion  bash-completion's loader finds each completion by the
#               program's name, and it offers the options, run modes, files
#               and devices
#   deb         the Debian package: its fields, Depends from the linked
#               libraries (each once), the same files as the installation, the
#               copyright file and changelogs, programs that run, no error
#               from lintian (when it is installed)
#   docs        the documents' links work in the source tree and installed,
#               the README's install line names the .deb the build makes,
#               kestro-fleet's man page names the files of its results folder
#   quickstart  the README's quick start, its lines taken from README.md and
#               run in order with the installed programs and examples
set -uo pipefail

check=$1 build=$2 version=$3 cmake=$4 cpack=$5
read -ra programs <<<"${6:-}"
for p in kestro_up kestro_sim kestro_pkg; do
    [[ " ${programs[*]} " == *" $p "* ]] || {
        echo "FAIL: $p is not among the installed programs: ${programs[*]}" >&2
        exit 1
    }
done

work=$(mktemp -d)
sim_pid=""
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

root=$work/root
if ! DESTDIR=$root "$cmake" --install "$build" --prefix /usr >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    echo "FAIL: cmake --install" >&2
    exit 1
fi
bin=$root/usr/bin
share=$root/usr/share
examples=$share/doc/kestro/examples
# The programs run in the tests' own environment, without the host's settings.
# shellcheck source=tests/support/program_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/support/program_env.sh"

# The options that PROGRAM [COMMAND] --help lists ("-x", "--name"), one a line.
# (Processes are costly here: words are picked out by the shell itself.)
help_options() {
    local text word
    local -a words
    local -A seen=()
    text=$("$bin/$1" "${@:2}" --help 2>&1)
    IFS=$' \t\n,[]|()' read -r -d '' -a words <<<"$text"
    for word in "${words[@]}"; do
        [[ $word =~ ^--?[A-Za-z][A-Za-z0-9-]*$ && ! ${seen[$word]-} ]] || continue
        seen[$word]=1
        echo "$word"
    done
}

# The options of every --help text of a program: kestro_pkg has one a command.
all_help_options() {
    help_options "$1"
    [ "$1" != kestro_pkg ] || for command in info check build extract; do
        help_options "$1" "$command"
    done
}

# Runs a command with its output in $work/out; fails with that output when
# the exit status is not the one expected.
expect_status() {
    local want=$1
    shift
    "$@" >"$work/out" 2>&1
    local got=$?
    if [ "$got" != "$want" ]; then
        fail "'$*' exited with $got, not $want:"
        sed 's/^/    /' "$work/out" >&2
        return 1
    fi
}

check_programs() {
    local p
    for p in "${programs[@]}"; do
        [ -x "$bin/$p" ] || fail "$bin/$p is not installed"
        if expect_status 0 "$bin/$p" --help; then
            grep -q "usage: $p" "$work/out" || fail "$p --help shows no usage line"
        fi
    done
    # One version, from one place, in every program (kestro-fleet included).
    for p in "${programs[@]}"; do
        if expect_status 0 "$bin/$p" --version; then
            grep -qx "$p $version" "$work/out" ||
                fail "$p --version does not say '$p $version': $(head -n 1 "$work/out")"
        fi
    done

    # A view run over TCP: the simulator names its address on its first line.
    mkfifo "$work/sim.out"
    (cd "$work" && exec "$bin/kestro_sim" --port 0 --trace "$work/trace" \
        "$examples/clean.scn" >"$work/sim.out" 2>"$work/sim.err") &
    sim_pid=$!
    local address=""
    read -r -t 30 address <"$work/sim.out"
    if [ -z "$address" ]; then
        fail "kestro_sim named no address:"
        cat "$work/sim.err" >&2
        return
    fi
    local before=$failures
    (cd "$work" && "$bin/kestro_up" -x -p "$address" -g v --json view.json "$examples/v21.dax") \
        >"$work/up.out" 2>"$work/up.err"
    local status=$?
    wait "$sim_pid"
    local sim_status=$?
    sim_pid=""
    [ "$status" = 0 ] || fail "the view run exited with $status"
    [ "$sim_status" = 0 ] || fail "kestro_sim exited with $sim_status"
    local want
    for want in "--- Initial version query" "GWCa 2.00 (to GWCa 2.10)" \
        "RLY2b 1.03 (to RLY2b 1.04)" "TMPc 3.1.9 (to TMPc 3.2.1)" "--- Exit via reset"; do
        grep -qF -- "$want" "$work/up.err" || fail "the view run did not show '$want'"
    done
    grep -q '^cmd r' "$work/trace" || fail "the gateway was not reset after the view"
    ! grep -q '^cmd Y' "$work/trace" || fail "the view run updated a node"
    [ "$failures" = "$before" ] || { echo "kestro_up said:"; cat "$work/up.err"; } >&2
    # The report checker the README names, where it is installed, finds the
    # installed schema.
    expect_status 0 "$share/doc/kestro/scripts/validate_report.py" "$work/view.json" || true
}

check_man() {
    local p page text opt
    for p in "${programs[@]}"; do
        page=$share/man/man1/$p.1.gz
        if [ ! -f "$page" ]; then
            fail "$page is not installed"
            continue
        fi
        local warnings
        warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "man $p warns: $warnings"
        # Wide, so that no option is broken over two lines.
        text=$(MANWIDTH=250 man -l "$page" 2>/dev/null)
        grep -q "^NAME" <<<"$text" || fail "man $p has no NAME section"
        grep -qE "^ +$p - " <<<"$text" || fail "man $p does not name $p"
        # An example is one command a line: two commands run into one line
        # when the page lost a line break.
        local joined
        joined=$(sed -n '/^EXAMPLES/,/^[A-Z]/p' <<<"$text" |
            grep -E '(kestro_up|kestro_sim|kestro_pkg|kestro-fleet) .* (kestro_up|kestro_sim|kestro_pkg|kestro-fleet) ')
        [ -z "$joined" ] || fail "man $p runs two commands into one line: $joined"
        for opt in $(all_help_options "$p"); do
            [[ $text =~ (^|[^A-Za-z0-9-])$opt([^A-Za-z0-9-]|$) ]] ||
                fail "man $p does not document $opt (from $p --help)"
        done
    done
}

# Completes a command line (a trailing space starts a new, empty word) as
# bash would, with the function the loader registered; the words offered are
# left in `offered`. No subshell: processes are costly here.
declare -A completer=()
offered=()
complete_line() {
    local line=$1
    local -a COMP_WORDS
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    local COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
    COMPREPLY=()
    "${completer[${COMP_WORDS[0]}]}" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" \
        "${COMP_WORDS[COMP_CWORD - 1]}"
    offered=("${COMPREPLY[@]}")
}

# Fails unless the completion of LINE is exactly the words WANT (any order).
expect_exactly() {
    local line=$1 word
    local -a want
    read -ra want <<<"$2"
    complete_line "$line"
    local -A got=()
    for word in "${offered[@]}"; do got[$word]=1; done
    local ok=$(( ${#got[@]} == ${#want[@]} && ${#offered[@]} == ${#want[@]} ))
    for word in "${want[@]}"; do [ "${got[$word]-}" ] || ok=0; done
    [ "$ok" = 1 ] || fail "'$line' completes to '${offered[*]}', not '${want[*]}'"
}

# Fails unless the completion of LINE offers each of the words WANT.
expect_offers() {
    local line=$1 word
    shift
    complete_line "$line"
    local -A got=()
    for word in "${offered[@]}"; do got[$word]=1; done
    for word in "$@"; do
        [ "${got[$word]-}" ] || fail "'$line' does not offer '$word'"
    done
}

check_completion() {
    local helpers=/usr/share/bash-completion/bash_completion
    if [ ! -f "$helpers" ]; then
        fail "bash-completion is not installed (scripts/setup.sh installs it)"
        return
    fi
    # shellcheck source=/dev/null
    source "$helpers"
    # The loader looks in XDG_DATA_DIRS/bash-completion/completions for a
    # file named after the command: the installed names must be the programs'.
    local p
    for p in "${programs[@]}"; do
        XDG_DATA_DIRS=$share __load_completion "$p" || fail "no completion found for $p"
        local spec
        spec=$(complete -p "$p" 2>/dev/null) || fail "loading the completion of $p defined none"
        spec=${spec#*-F }
        completer[$p]=${spec%% *}
    done
    [ "$failures" = 0 ] || return

    mkdir -p "$work/files/keys"
    touch "$work/files/v21.dax" "$work/files/v22.dax" "$work/files/run.json" \
        "$work/files/site.toml"
    cd "$work/files" || return

    # Options, as --help lists them; and the run modes.
    # shellcheck disable=SC2046
    expect_offers "kestro_up -" $(help_options kestro_up)
    expect_offers "kestro_up --" --serial --telnet --device --address --timeout --mode --log \
        --quiet --json --wait-limit --byte-limit --trusted-key --signature --help --version
    expect_offers "kestro_up -" -r -u -x -X -p -t -g -l -q -h -v
    expect_exactly "kestro_up -g " "r s v i u"
    expect_exactly "kestro_up -x -p 127.0.0.1 --mode " "r s v i u"
    expect_exactly "kestro_up --mode v" "v"
    # The package: .dax files and folders; nothing after it.
    expect_exactly "kestro_up -g v " "keys v21.dax v22.dax"
    expect_exactly "kestro_up -p /dev/ttyUSB0 v21.dax " ""
    expect_exactly "kestro_up v21.dax -" ""
    # After "--" the next word is the package, whatever it looks like.
    expect_exactly "kestro_up -g v -- " "keys v21.dax v22.dax"
    expect_exactly "kestro_up -- v21.dax " ""
    # Files for the report, the keys and the signature; no file for a number.
    expect_offers "kestro_up --json " run.json keys
    expect_offers "kestro_up --trusted-key " site.toml keys
    expect_offers "kestro_up --signature " v21.dax
    expect_exactly "kestro_up --wait-limit " ""
    expect_exactly "kestro_up -t " ""
    # Serial devices for -p (also as -port); none on the telnet link.
    local line word
    expect_offers "kestro_up -port /dev/tt" /dev/tty
    for word in "${offered[@]}"; do
        [[ $word == /dev/tt* ]] || fail "'kestro_up -port /dev/tt' offers '$word'"
    done
    # The RFC 2217 prefix on either link.
    expect_offers "kestro_up -p " rfc2217:// /dev/tty
    expect_exactly "kestro_up -x -p rfc" "rfc2217://"
    for line in "kestro_up -x -p " "kestro_up --telnet --address " "kestro_up -X --device /"; do
        complete_line "$line"
        for word in "${offered[@]}"; do
            [[ $word != /dev/* ]] || fail "'$line' offers the serial device '$word'"
        done
    done

    # kestro_pkg: the commands, each command's options, its files.
    expect_exactly "kestro_pkg " "info check build extract help --help --version"
    expect_exactly "kestro_pkg build -" "-o --output --allow-outside --help"
    expect_exactly "kestro_pkg extract -" "-d --dir --force --help"
    expect_exactly "kestro_pkg info v21.dax --" "--json --trusted-key --signature --config --help"
    expect_exactly "kestro_pkg check --j" "--json"
    expect_exactly "kestro_pkg build " "keys site.toml"
    expect_exactly "kestro_pkg build site.toml -o " "keys v21.dax v22.dax"
    expect_exactly "kestro_pkg extract v21.dax -d " "keys"
    expect_exactly "kestro_pkg info " "keys v21.dax v22.dax"
    local command
    for command in info check build extract; do
        # shellcheck disable=SC2046
        expect_offers "kestro_pkg $command -" $(help_options kestro_pkg "$command")
    done

    # kestro_sim: every option of its --help, and the two of the fleet.
    # shellcheck disable=SC2046
    expect_offers "kestro_sim -" $(help_options kestro_sim) --listen --gateways
    expect_exactly "kestro_sim --protocol " "0 1 2 silent"
    expect_exactly "kestro_sim --flood c" "console ctrl"
    expect_exactly "kestro_sim --runs " ""
    expect_exactly "kestro_sim --package " "keys v21.dax v22.dax"
}

check_deb() {
    mkdir -p "$work/pkg"
    if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" \
        >"$work/cpack.log" 2>&1; then
        cat "$work/cpack.log" >&2
        fail "cpack -G DEB"
        return
    fi
    local debs=("$work"/pkg/*.deb)
    local deb=${debs[0]}
    if [ "${#debs[@]}" != 1 ] || [ ! -f "$deb" ]; then
        fail "cpack made no single .deb: ${debs[*]}"
        return
    fi
    local arch
    arch=$(dpkg --print-architecture)
    [ "$(basename "$deb")" = "kestro-up_${version}_$arch.deb" ] ||
        fail "the package file is $(basename "$deb")"

    local field value
    for field in Package:kestro-up "Version:$version" Section:utils \
        "Suggests:minisign, python3-jsonschema" "Architecture:$arch"; do
        value=$(dpkg-deb -f "$deb" "${field%%:*}")
        [ "$value" = "${field#*:}" ] || fail "${field%%:*} is '$value', not '${field#*:}'"
    done
    [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no Maintainer"
    [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no Description"
    local depends
    depends=$(dpkg-deb -f "$deb" Depends)
    for value in libsodium libssl libc6 libcsv; do
        grep -q "\\b$value" <<<"$depends" || fail "Depends names no $value: $depends"
    done
    # One entry for each library: a name given by hand beside those
    # dpkg-shlibdeps finds would make two.
    local twice
    twice=$(tr ',|' '\n\n' <<<"$depends" | awk '{ print $1 }' | sort | uniq -d)
    [ -z "$twice" ] || fail "Depends names ${twice//$'\n'/ } more than once: $depends"

    # The package carries exactly the installed files, with the programs,
    # the man pages and the completions among them.
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort >"$work/deb.list"
    (cd "$root" && find . ! -type d | sed 's|^\./|/|' | sort) >"$work/install.list"
    diff -u "$work/install.list" "$work/deb.list" >&2 ||
        fail "the package's files differ from the installation's (- installed, + packaged)"
    local p
    for p in "${programs[@]}"; do
        for value in "/usr/bin/$p" "/usr/share/man/man1/$p.1.gz" \
            "/usr/share/bash-completion/completions/$p"; do
            grep -qx "$value" "$work/deb.list" || fail "the package has no $value"
        done
    done

    # The host's policy file is a conffile, with every setting commented
    # out: as installed it changes nothing, and the programs read it.
    grep -qx /etc/kestro/kestro.toml "$work/deb.list" || fail "the package has no /etc/kestro/kestro.toml"
    dpkg-deb -I "$deb" conffiles 2>/dev/null | grep -qx /etc/kestro/kestro.toml ||
        fail "/etc/kestro/kestro.toml is not a conffile"
    if grep -qv -e '^[[:space:]]*#' -e '^[[:space:]]*$' "$root/etc/kestro/kestro.toml"; then
        fail "/etc/kestro/kestro.toml sets something: $(grep -v -e '^[[:space:]]*#' -e '^[[:space:]]*$' "$root/etc/kestro/kestro.toml")"
    fi
    sed -e 's/^# \([a-z_]* = \|\[serial\]\)/\1/' -e "s|\"/etc/kestro/|\"$root/etc/kestro/|" \
        "$root/etc/kestro/kestro.toml" >"$work/uncommented.toml"
    grep -q '^require_signature = true' "$work/uncommented.toml" ||
        fail "the example's settings do not read back uncommented"
    if expect_status 0 "$bin/kestro_pkg" info "$examples/v21.dax" --config "$root/etc/kestro/kestro.toml"; then
        grep -q "signature *not checked" "$work/out" || fail "kestro_pkg info with the example policy: $(cat "$work/out")"
    fi
    # Uncommented, every example setting is a valid one, and the keys folder
    # is there: the run goes as far as the release key (not installed).
    [ -d "$root/etc/kestro/trusted-keys.d" ] || fail "no /etc/kestro/trusted-keys.d installed"
    expect_status 2 "$bin/kestro_pkg" info "$examples/v21.dax" --config "$work/uncommented.toml" || true
    grep -q "trusted key: cannot read public key file '$root/etc/kestro/release.pub'" "$work/out" ||
        fail "kestro_pkg info with the uncommented example policy: $(cat "$work/out")"

    # The licence where Debian looks for it, and the changelog beside it in
    # both forms, whose top entry is the version packaged.
    local doc=/usr/share/doc/kestro-up
    for value in $doc/copyright $doc/CHANGELOG.md $doc/changelog.gz; do
        grep -qx "$value" "$work/deb.list" || fail "the package has no $value"
    done

    # The packaged programs are stripped, and still run.
    dpkg-deb -x "$deb" "$work/unpacked"
    local copyright=$work/unpacked/usr/share/doc/kestro-up/copyright
    head -n 1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "the copyright file is not in Debian's format"
    grep -qx 'License: Apache-2.0' "$copyright" || fail "the copyright file names no Apache-2.0"
    local top
    top=$(grep -m 1 '^## ' "$work/unpacked$doc/CHANGELOG.md")
    [[ $top == "## $version "* || $top == "## $version" ]] ||
        fail "the changelog's top entry is '$top', not $version"
    # Debian's changelog reads as one (dpkg-parsechangelog, from dpkg-dev),
    # one entry for each of CHANGELOG.md's.
    if gzip -dc "$work/unpacked$doc/changelog.gz" >"$work/changelog" 2>"$work/parsed" &&
        dpkg-parsechangelog -l "$work/changelog" >"$work/parsed" 2>&1; then
        for field in Source:kestro-up "Version:$version" Distribution:unstable; do
            value=$(sed -n "s/^${field%%:*}: //p" "$work/parsed")
            [ "$value" = "${field#*:}" ] ||
                fail "changelog.gz: ${field%%:*} is '$value', not '${field#*:}'"
        done
        [ "$(grep -c '^kestro-up (' "$work/changelog")" = "$(grep -c '^## ' "$work/unpacked$doc/CHANGELOG.md")" ] ||
            fail "changelog.gz has not one entry for each of CHANGELOG.md's"
    else
        fail "changelog.gz is no Debian changelog: $(cat "$work/parsed" 2>/dev/null)"
    fi

    # Lintian finds no error (its warnings and notes are left to read) in the
    # package as it is shipped: a sanitized build's programs are no such.
    if command -v lintian >/dev/null && ! grep -qx 'KESTRO_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
        lintian "$deb" >"$work/lintian" 2>&1
        ! grep '^E:' "$work/lintian" >&2 || fail "lintian reports errors"
    fi

    # The packaged programs are stripped, and still run.
    for p in "${programs[@]}"; do
        expect_status 0 "$work/unpacked/usr/bin/$p" --help || true
    done
}

# The relative links (the targets of "](...)") of the Markdown file $1, one a
# line, without their "#anchor".
doc_links() {
    grep -oE '\]\([^)]+\)' "$1" | sed -E 's/^\]\(//; s/\)$//; s/#.*//; s/ .*//' |
        grep -vE '^$|^[a-z]+:' | sort -u
}

check_docs() {
    local source file target
    source=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    # Each document's links lead to a file where the document is read: in
    # the source tree and installed.
    while IFS= read -r file; do
        while IFS= read -r target; do
            [ -e "$(dirname "$file")/$target" ] || fail "${file#"$root"} links $target, which is not installed"
        done < <(doc_links "$file")
    done < <(find "$root" -name '*.md')
    while IFS= read -r file; do
        while IFS= read -r target; do
            [ -e "$(dirname "$file")/$target" ] || fail "${file#"$source"/} links $target, which is not there"
        done < <(doc_links "$file")
    done < <(find "$source" \( -path "$source/build*" -o -name .git \) -prune -o -name '*.md' -print)

    # The README's install line works from the top of the source tree: it
    # names the .deb where the build from source puts it.
    local line deb dir
    line=$(grep -E '^ +sudo apt install ' "$source/README.md")
    deb=${line##* ./}
    dir=$(sed -nE 's/^ +ninja -C ([^ ]+) package( .*)?$/\1/p' "$source/README.md")
    [[ -n $dir && $deb == "$dir/kestro-up_${version}_"*.deb ]] ||
        fail "the README installs '$line', not the .deb 'ninja -C ${dir:-?} package' makes"

    # kestro-fleet's man page names the files it leaves in its results folder.
    local text
    text=$(MANWIDTH=250 man -l "$share/man/man1/kestro-fleet.1.gz" 2>/dev/null | sed -n '/^FILES/,/^[A-Z]/p')
    for file in DIR/fleet.json DIR/fleet.html report.json events.jsonl stdout.txt; do
        grep -q "$file" <<<"$text" || fail "man kestro-fleet names no $file in FILES"
    done
}

# The lines of the first ```sh block after the heading $2 in the README $1.
readme_block() {
    awk -v heading="$2" '
        $0 == heading { inside = 1; next }
        inside && /^```sh$/ { block = 1; next }
        block && /^```$/ { exit }
        block { print }
    ' "$1"
}

check_quickstart() {
    local readme
    readme=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/README.md
    # The README starts with the two commands that do everything: the main
    # job and all tests.
    local -a first
    mapfile -t first < <(awk '/^```sh$/ { on = 1; next } on && /^```$/ { exit } on' "$readme")
    [ "${#first[@]}" = 2 ] || fail "the README's first block has ${#first[@]} lines, not 2"
    local line script
    for line in "${first[@]}"; do
        script=$(awk '$1 == "bash" { print $2 }' <<<"$line")
        [ -f "$(dirname "$readme")/$script" ] || fail "the README's first block runs no script: $line"
    done

    local -a lines
    mapfile -t lines < <(readme_block "$readme" "## Quick start against the virtual gateway")
    [ "${#lines[@]}" -ge 2 ] || {
        fail "no quick start block in $readme"
        return
    }
    # The lines as a user pastes them, with the installed files where the
    # package puts them and a free port for the one named there.
    local port
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    local n=0 status out=""
    for line in "${lines[@]}"; do
        n=$((n + 1))
        line=${line//\/usr\/share\/doc\/kestro/$share/doc/kestro}
        line=${line//10001/$port}
        (cd "$work" && PATH=$bin:$PATH bash -c "$line") >"$work/quick.$n" 2>&1
        status=$?
        out=$(cat "$work/quick.$n")
        [ "$status" = 0 ] || fail "quick start line $n exited with $status: $line"$'\n'"$out"
    done
    grep -qF -- "--- Exit via reset" "$work/quick.2" || fail "the view run did not end: $(cat "$work/quick.2")"
    grep -qF -- "--- Summary: done (exit status 0): 3 updated" "$work/quick.$n" ||
        fail "the update did not update the three nodes: $out"
    # A simulator left with runs to serve (a line that failed) is given them.
    local i
    for i in 1 2; do
        { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null || break
        exec 3>&-
    done
}

case $check in
    programs | man | completion | deb | docs | quickstart) "check_$check" ;;
    *)
        echo "usage: dist_test.sh programs|man|completion|deb|docs|quickstart BUILD_DIR VERSION CMAKE CPACK" \
            "\"PROGRAM...\"" >&2
        exit 64
        ;;
esac
if [ "$failures" != 0 ]; then
    echo "$check: $failures failure(s)" >&2
    exit 1
fi
echo "$check: all checks passed"
