# bash completion for kestro_pkg                              -*- shell-script -*-
# Installed as completions/kestro_pkg, where bash-completion's loader finds it
# the first time kestro_pkg is completed.
# shellcheck disable=SC2207 # COMPREPLY=($(compgen ...)): words without blanks

_kestro_pkg()
{
    local cur prev words cword split
    _init_completion -s || return

    if ((cword == 1)); then
        COMPREPLY=($(compgen -W 'info check build extract help --help --version' -- "$cur"))
        return
    fi

    local command=${words[1]}
    case $prev in
        -o | --output)
            _filedir dax
            return
            ;;
        -d | --dir)
            _filedir -d
            return
            ;;
        --trusted-key | --signature)
            _filedir
            return
            ;;
        --config)
            _filedir toml
            return
            ;;
    esac
    $split && return

    local options
    case $command in
        info | check) options='--json --trusted-key --signature --config --help' ;;
        build) options='-o --output --allow-outside --help' ;;
        extract) options='-d --dir --force --help' ;;
        *) return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    if [[ $command == build ]]; then
        _filedir toml
    else
        _filedir dax
    fi
} &&
    complete -F _kestro_pkg kestro_pkg

# ex: filetype=sh
