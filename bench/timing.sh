# Sourced by the comparison scripts in bench/<subsystem>/: sets root (the repository) and work
# (a temporary folder removed on exit), and defines seconds, least and best_wall_and_cpu.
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

least() { # a, b: the smaller of two times; an empty b (no round yet) gives a
    awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'
}

best_wall_and_cpu() { # runs, command...: "wall cpu" in seconds, the best of that many runs each
    local runs=$1 # (cpu: user + system, which a loaded machine disturbs less than wall time)
    shift
    for ((run = 0; run < runs; ++run)); do
        /usr/bin/time -f "%e %U %S" -o "$work/.time" "$@" >/dev/null
        cat "$work/.time"
    done | awk 'NR == 1 || $1 < w { w = $1 } NR == 1 || $2 + $3 < c { c = $2 + $3 } END { print w, c }'
}
