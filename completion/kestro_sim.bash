# bash completion for kestro_sim                              -*- shell-script -*-
# Installed as completions/kestro_sim, where bash-completion's loader finds it
# the first time kestro_sim is completed.
# shellcheck disable=SC2207 # COMPREPLY=($(compgen ...)): words without blanks
# shellcheck disable=SC2034 # words, cword: set by _init_completion

_kestro_sim()
{
    local cur prev words cword
    _init_completion || return

    local where='console boot ctrl node'
    case $prev in
        --package)
            _filedir dax
            return
            ;;
        --dump-dir)
            _filedir -d
            return
            ;;
        --trace)
            _filedir
            return
            ;;
        --gateway)
            _filedir scn
            return
            ;;
        --protocol)
            COMPREPLY=($(compgen -W '0 1 2 silent' -- "$cur"))
            return
            ;;
        --fault-in)
            COMPREPLY=($(compgen -W 'any ctrl node' -- "$cur"))
            return
            ;;
        --flood | --trickle | --iac-flood)
            COMPREPLY=($(compgen -W "$where" -- "$cur"))
            return
            ;;
        --port | --listen | --gateways | --runs | --baud | --turnaround | --noise | \
            --garbage | --seed | --cancel-at | --drop-after | --silence-after | --set)
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--pty --port --listen --gateways --gateway --raw-input --runs
            --pace --baud --turnaround --dump-dir --trace -v --verbose --package
            --protocol --noise --garbage --seed --cancel-at --drop-after
            --silence-after --fault-in --silent-boot --no-end-mark --flood
            --trickle --iac-flood --endless-console --set --background -h --help
            --version' -- "$cur"))
        return
    fi
    _filedir scn
} &&
    complete -F _kestro_sim kestro_sim

# ex: filetype=sh
