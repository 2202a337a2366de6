# bash completion for kestro_up                               -*- shell-script -*-
# Installed as completions/kestro_up, where bash-completion's loader finds it
# the first time kestro_up is completed.
# shellcheck disable=SC2207 # COMPREPLY=($(compgen ...)): words without blanks

_kestro_up()
{
    local cur prev words cword
    _init_completion || return

    # The link chosen so far, and whether the package path was given: options
    # come before the package, and nothing may follow it. Of a single-letter
    # option only the first character counts (-port acts as -p). "--" ends
    # the options: the word after it is the package path.
    local telnet="" package="" ended="" i word
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        case $word in
            --)
                ended=1
                ((i + 1 < cword)) && package=${words[i + 1]}
                break
                ;;
            --telnet) telnet=1 ;;
            --serial) telnet="" ;;
            --device | --address | --timeout | --mode | --json | --events | --wait-limit | \
                --byte-limit | --trusted-key | --signature | --baud | --flow | --config)
                ((i++)) ;;
            --*) ;;
            -[xX]*) telnet=1 ;;
            -[ru]*) telnet="" ;;
            -[ptg]*) ((i++)) ;;
            -*) ;;
            *) package=$word ;;
        esac
    done
    [[ $package ]] && return
    if [[ $ended ]]; then
        _filedir dax
        return
    fi

    case $prev in
        --device | --address | -p*)
            if [[ ! $telnet ]]; then
                # Serial devices; the simulator's pseudo-terminals too.
                local devices
                devices=$(compgen -G '/dev/tty*'; compgen -G '/dev/serial/by-id/*'
                    compgen -G '/dev/pts/[0-9]*')
                COMPREPLY=($(compgen -W "$devices" -- "$cur"))
            else
                _known_hosts_real -- "$cur"
            fi
            return
            ;;
        --mode | -g*)
            COMPREPLY=($(compgen -W 'r s v i u' -- "$cur"))
            return
            ;;
        --timeout | --wait-limit | --byte-limit | -t*)
            return
            ;;
        --baud)
            COMPREPLY=($(compgen -W '1200 2400 4800 9600 19200 38400 57600 115200 230400
                460800 921600' -- "$cur"))
            return
            ;;
        --flow)
            COMPREPLY=($(compgen -W 'rtscts none' -- "$cur"))
            return
            ;;
        --json | --events | --trusted-key | --signature | --config)
            _filedir
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-r -u -x -X -p -t -g -l -q -h -v --serial --telnet
            --device --address --timeout --mode --log --quiet --json --events --wait-limit
            --byte-limit --baud --flow --trusted-key --signature --no-downgrade --config --help
            --version' -- "$cur"))
        return
    fi
    _filedir dax
} &&
    complete -F _kestro_up kestro_up

# ex: filetype=sh
