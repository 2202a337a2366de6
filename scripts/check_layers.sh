#!/usr/bin/env bash
# Checks the layering of the updater's folders: a file may include headers of
# its own folder and of the layers it links, nothing above or beside them.
# Prints the include graph between the folders and every include that breaks
# the rule; exit status 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
    [util]="util"
    [package]="package util"
    [link]="link util"
    [xmodem]="xmodem link util"
    [gateway]="gateway xmodem link package util"
    [contract]="contract util"
    [app]="app gateway xmodem link package trust contract util"
    [pkgtool]="pkgtool package trust util"
    [trust]="trust util"
    [fleet]="fleet app gateway xmodem link package trust contract util"
)

status=0
for folder in util package link xmodem gateway contract app trust pkgtool fleet; do
    used=()
    for file in "$folder"/*.h "$folder"/*.cpp; do
        [ -e "$file" ] || continue
        while IFS= read -r target; do
            [ "$target" = "$folder" ] && continue
            case " ${allowed[$folder]} " in
                *" $target "*) used+=("$target") ;;
                *)
                    echo "layering: $file includes a header of $target/" >&2
                    status=1
                    ;;
            esac
        done < <(sed -n 's|^#include "\([a-z_]*\)/.*"|\1|p' "$file" | sort -u)
    done
    deps=$(printf '%s\n' "${used[@]:-}" | sort -u | grep -v '^$' | tr '\n' ' ' || true)
    echo "$folder -> ${deps:-(nothing)}"
done
exit "$status"
