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
            # An rfc2217:// address (RFC 2217 device server) works with either
            # link: offered beside the devices or hosts, its host completed
            # after the prefix. The colons must not split the word here.
            _get_comp_words_by_ref -n : cur
            if [[ $cur == rfc2217://* ]]; then
                _known_hosts_real -p rfc2217:// -- "${cur#rfc2217://}"
            elif [[ ! $telnet ]]; then
                # Serial devices; the simulator's pseudo-terminals too.
                local devices
                devices=$(compgen -G '/dev/tty*'; compgen -G '/dev/serial/by-id/*'
                    compgen -G '/dev/pts/[0-9]*')
                COMPREPLY=($(compgen -W "$devices rfc2217://" -- "$cur"))
            else
                _known_hosts_real -- "$cur"
                COMPREPLY+=($(compgen -W 'rfc2217://' -- "$cur"))
            fi
            [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == rfc2217:// ]] && compopt -o nospace
            __ltrim_colon_completions "$cur"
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
