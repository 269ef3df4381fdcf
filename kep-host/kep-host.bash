# bash completion of kep-host. The options are read from "kep-host COMMAND
# --help", so that they follow the program.

# Completes a GDAL format that can write files of a kind (raster: from
# "kep-host --formats"; vector: from "ogrinfo --formats"), as GDAL lists
# them ("  GTiff -raster- (rw+vs): GeoTIFF"). The list is read once a shell.
_kep_host_formats()
{
    local kind=$1 list=_kep_host_${1}_formats
    if [[ ! -v $list ]]; then
        local lister=("${words[0]}" --formats)
        [[ $kind == vector ]] && lister=(ogrinfo --formats)
        printf -v "$list" '%s' "$("${lister[@]}" 2>/dev/null |
            sed -nE 's/^  (.+) -([a-z, ]+)- \(([^)]*)\):.*/\1\t\2\t\3/p' |
            awk -F '\t' -v kind="$kind" '$2 ~ kind && $3 ~ /w/ { print $1 }')"
    fi
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "${!list}" -- "$cur"))
    # A name with a space ("ESRI Shapefile") is one word.
    COMPREPLY=("${COMPREPLY[@]// /\\ }")
}

_kep_host()
{
    local cur prev words cword
    _init_completion || return

    if ((cword == 1)); then
        COMPREPLY=($(compgen -W 'info run batch vectors help --help --version' -- "$cur"))
        return
    fi
    local command=${words[1]}
    case $command in
        help)
            COMPREPLY=($(compgen -W 'info run batch vectors' -- "$cur"))
            return
            ;;
        info | run | batch | vectors) ;;
        *) return ;;
    esac

    case $prev in
        --plugin)
            _filedir so
            return
            ;;
        --workdir | --out | --scratch)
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
        --labels-format | -of)
            _kep_host_formats raster
            return
            ;;
        --polygons-format | --stats-format)
            _kep_host_formats vector
            return
            ;;
        --tile)
            COMPREPLY=($(compgen -W 'auto' -- "$cur"))
            return
            ;;
        --sigma | --tau | --min-size | --bands | --nodata | --srcwin | --projwin | --jobs | -j | \
            --timeout | --include | --memory | \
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
