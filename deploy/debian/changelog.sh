#!/usr/bin/env bash
# Writes the Debian changelog of the package to standard output, made from
# CHANGELOG.md: one entry per version heading ("## VERSION (DATE)"), its
# paragraphs and list items as the entry's items, wrapped to 78 columns.
# A heading without a date (not yet released) is dated SOURCE_DATE_EPOCH when
# that is set, else now.
#
#   changelog.sh CHANGELOG.md PACKAGE "MAINTAINER <EMAIL>"
set -euo pipefail

if [ $# != 3 ]; then
    echo "usage: changelog.sh CHANGELOG.md PACKAGE 'MAINTAINER <EMAIL>'" >&2
    exit 64
fi
unreleased=$(date -u -R -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}")

awk -v package="$2" -v maintainer="$3" -v unreleased="$unreleased" '
    function wrap(text, words, n, i, line, out) {
        n = split(text, words, /[ \t]+/)
        line = "  *"
        for (i = 1; i <= n; i++) {
            if (words[i] == "") continue
            if (line != "  *" && line != "   " && length(line) + 1 + length(words[i]) > 78) {
                out = out line "\n"
                line = "   "
            }
            line = line " " words[i]
        }
        return out line "\n"
    }
    function end_item() {
        if (item != "") body = body wrap(item)
        item = ""
    }
    function end_entry() {
        end_item()
        if (version == "") return
        if (body == "") body = wrap("Release " version ".")
        printf "%s%s (%s) unstable; urgency=medium\n\n%s\n -- %s  %s\n", \
            entries++ ? "\n" : "", package, version, body, maintainer, date
        body = ""
    }
    /^## / {
        end_entry()
        version = $2
        date = unreleased
        if (match($0, /\([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]/)) {
            command = "date -u -R -d " substr($0, RSTART + 1, 10)
            command | getline date
            close(command)
        }
        next
    }
    version == "" { next }
    /^[ \t]*$/ { end_item(); next }
    /^- / { end_item(); item = substr($0, 3); next }
    { item = item " " $0 }
    END {
        end_entry()
        if (!entries) {
            print "changelog.sh: no \"## VERSION\" heading in " FILENAME > "/dev/stderr"
            exit 1
        }
    }
' "$1"
