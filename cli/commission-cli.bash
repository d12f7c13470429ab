# bash completion for commission-cli

# Files (of an extension), where bash-completion's _filedir is not at hand.
_commission_cli_files()
{
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
}

_commission_cli()
{
    local cur prev words cword
    # bash-completion's helpers where it is installed; plain bash otherwise.
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
    fi
    local files=_filedir
    declare -F _filedir >/dev/null || files=_commission_cli_files

    local options="--json --wait --simulated --verbose --help --version"
    local commands="list show write profile sync logo language register plan station snapshot history"
    local info_fields="cell= pin= puk= apn= user= password= server= port= assetServer= assetPort= manualTransactionDownload= flipScreen="
    local profile_fields="name= apn= user= password= server= port= assetServer= assetPort="

    case $prev in
        --password-file)
            $files
            return
            ;;
        --serial | --wait)
            return
            ;;
    esac

    # The command typed so far, options left out.
    local i command="" sub=""
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            -*) ;;
            *)
                if [[ -z $command ]]; then
                    command=${words[i]}
                elif [[ -z $sub ]]; then
                    sub=${words[i]}
                fi
                ;;
        esac
    done

    if [[ $cur == -* ]]; then
        case $command in
            show) options+=" --show-secrets" ;;
            history) options+=" --serial --csv" ;;
            snapshot) options+=" --other-key" ;;
            register | plan | station) options+=" --password-file" ;;
        esac
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi

    case $command in
        "")
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
            ;;
        profile)
            case $sub in
                "") COMPREPLY=($(compgen -W "set delete activate" -- "$cur")) ;;
                set) [[ $prev == set ]] || { compopt -o nospace 2>/dev/null; COMPREPLY=($(compgen -W "$profile_fields" -- "$cur")); } ;;
            esac
            ;;
        plan)
            if [[ -z $sub ]]; then
                COMPREPLY=($(compgen -W "check apply" -- "$cur"))
            else
                $files json
            fi
            ;;
        snapshot)
            if [[ -z $sub ]]; then
                COMPREPLY=($(compgen -W "save restore" -- "$cur"))
            elif [[ $sub == restore ]]; then
                $files json
            fi
            ;;
        station) $files json ;;
        logo) $files bmp ;;
        language) COMPREPLY=($(compgen -W "default" -- "$cur")) ;;
        write)
            compopt -o nospace 2>/dev/null
            COMPREPLY=($(compgen -W "$info_fields" -- "$cur"))
            ;;
    esac
} && complete -F _commission_cli commission-cli
