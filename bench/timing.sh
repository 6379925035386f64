# Sourced by the comparison scripts in bench/<subsystem>/: sets root (the repository) and work
# (a temporary folder removed on exit), and defines seconds.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seconds() { # output, command...: wall seconds of one run, its standard output sent to output
    local out=$1 start end
    shift
    start=$(date +%s.%N)
    "$@" >"$out"
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
