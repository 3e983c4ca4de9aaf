# fish completion for linkmondctl
set -l commands status watch time post adapters metrics

complete -c linkmondctl -f
complete -c linkmondctl -s h -l help -d 'Show help and exit'
complete -c linkmondctl -s V -l version -d 'Show the version and exit'
complete -c linkmondctl -l runtime-dir -r -a '(__fish_complete_directories)' -d 'Runtime directory'
complete -c linkmondctl -l config-dir -r -a '(__fish_complete_directories)' -d 'Configuration directory'

complete -c linkmondctl -n "not __fish_seen_subcommand_from $commands" -a status -d 'Show every field of the shared network record'
complete -c linkmondctl -n "not __fish_seen_subcommand_from $commands" -a watch -d 'Print every message of networkGroup and timeGroup'
complete -c linkmondctl -n "not __fish_seen_subcommand_from $commands" -a time -d 'Print the local time, or set it'
complete -c linkmondctl -n "not __fish_seen_subcommand_from $commands" -a post -d 'Post one message to a thread group'
complete -c linkmondctl -n "not __fish_seen_subcommand_from $commands" -a adapters -d 'Show the adapter table and which adapter is current'
complete -c linkmondctl -n "not __fish_seen_subcommand_from $commands" -a metrics -d 'Print what the running service counts'

complete -c linkmondctl -n "__fish_seen_subcommand_from status adapters watch" -l json -d 'JSON output (--json=pretty: indented)'
complete -c linkmondctl -n "__fish_seen_subcommand_from watch" -l status -d 'Show the record fields that changed'
complete -c linkmondctl -n "__fish_seen_subcommand_from watch" -l count -x -d 'Stop after this many messages'
complete -c linkmondctl -n "__fish_seen_subcommand_from time; and not __fish_seen_subcommand_from set" -a set -d 'Set the clock'
complete -c linkmondctl -n "__fish_seen_subcommand_from post" -a 'networkGroup timeGroup' -d 'Group'
