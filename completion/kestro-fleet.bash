# bash completion for kestro-fleet(1)
_kestro_fleet() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
    -j | --jobs | --retries | --retry-delay | --canary | --max-failures | --per-host)
        return 0
        ;;
    -o | --out)
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        compopt -o filenames 2>/dev/null
        return 0
        ;;
    --kestro-up | --trusted-key | --config | --events)
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        compopt -o filenames 2>/dev/null
        return 0
        ;;
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '--jobs --out --retries --retry-delay --resume
            --dry-run --kestro-up --trusted-key --config --no-downgrade --canary --max-failures
            --per-host --events --help --version' -- "$cur")
        return 0
    fi
    # The inventory: CSV files and folders on the way to them.
    mapfile -t COMPREPLY < <(compgen -f -X '!*.csv' -- "$cur"; compgen -d -- "$cur")
    compopt -o filenames 2>/dev/null
}
complete -F _kestro_fleet kestro-fleet
