# bash completion of kep-host. The options are read from "kep-host COMMAND
# --help", so that they follow the program.
_kep_host()
{
    local cur prev words cword
    _init_completion || return

    if ((cword == 1)); then
        COMPREPLY=($(compgen -W 'info run batch help --help --version' -- "$cur"))
        return
    fi
    local command=${words[1]}
    case $command in
        help)
            COMPREPLY=($(compgen -W 'info run batch' -- "$cur"))
            return
            ;;
        info | run | batch) ;;
        *) return ;;
    esac

    case $prev in
        --plugin)
            _filedir so
            return
            ;;
        --workdir | --out)
            _filedir -d
            return
            ;;
        --layout)
            COMPREPLY=($(compgen -W 'pv bv' -- "$cur"))
            return
            ;;
        --threads)
            COMPREPLY=($(compgen -W 'auto' -- "$cur"))
            return
            ;;
        --summary)
            _filedir '@(csv|json)'
            return
            ;;
        --sigma | --tau | --min-size | --bands | --nodata | --srcwin | --projwin | --jobs | -j | \
            --timeout | --include | --labels-format | -of | --polygons-format | \
            --creation-option | -co)
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '$(_parse_help "${words[0]}" "$command --help")' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi
    # Images (and, for batch, folders of images).
    _filedir
} &&
    complete -F _kep_host kep-host
