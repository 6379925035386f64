# Sourced by the comparison scripts in bench/<subsystem>/: sets root (the repository) and work
# (a temporary folder removed on exit), and defines seconds, least, best_wall_and_cpu,
# wall_and_peak, paired_ratios and print_pairs.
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

wall_and_peak() { # command...: "wall-seconds peak-KiB" of one run, its output discarded; fails as
    # the command does. The wall time is read from the monotonic clock (to 0.1 ms: /usr/bin/time's
    # 10 ms is a quarter of a 40 ms run), the peak from wait4 as /usr/bin/time reads it.
    if [[ ! -x $work/.wall_and_peak ]]; then
        cc -O2 -o "$work/.wall_and_peak" "$root/bench/wall_and_peak.c" || return
    fi
    "$work/.wall_and_peak" "$@"
}

paired_ratios() { # pairs, ours, theirs: calls the two shell functions in turn that many times,
    # alternating which goes first; each does one run and prints "wall-seconds peak-KiB" (as
    # wall_and_peak does). Prints one line:
    #   "median-ratio lowest-ratio highest-ratio median-ours-s median-theirs-s peak-ours-KiB peak-theirs-KiB"
    # Each ratio is ours/theirs of one pair, so a load that changes during the run touches both
    # sides of a pair alike.
    local pairs=$1 ours=$2 theirs=$3 i a ak b bk
    for ((i = 0; i < pairs; ++i)); do
        # Each side runs to its end (checks included) before the other starts.
        if ((i % 2 == 0)); then
            $ours >"$work/.ours" && $theirs >"$work/.theirs"
        else
            $theirs >"$work/.theirs" && $ours >"$work/.ours"
        fi
        read -r a ak <"$work/.ours"
        read -r b bk <"$work/.theirs"
        echo "$a $b $ak $bk"
    done | awk '
        function sorted_median(v, n,   i, j, t) {
            for (i = 2; i <= n; ++i) for (j = i; j > 1 && v[j - 1] > v[j]; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
            return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
        }
        { ++n; o[n] = $1; t[n] = $2; r[n] = ($2 > 0 ? $1 / $2 : 0); if ($3 > ok) ok = $3; if ($4 > tk) tk = $4 }
        END {
            m = sorted_median(r, n)
            printf "%.3f %.3f %.3f %.3f %.3f %d %d\n", m, r[1], r[n], sorted_median(o, n), sorted_median(t, n), ok, tk
        }'
}

print_pairs() { # label, pairs, the line of paired_ratios: prints it for a reader
    local label=$1 pairs=$2
    read -r m lo hi os ts ok tk <<<"$3"
    printf '%s: ratio ours/theirs median %.2f (spread %.2f-%.2f over %d pairs); median %.3f s against %.3f s; peak %.1f MiB against %.1f MiB\n' \
        "$label" "$m" "$lo" "$hi" "$pairs" "$os" "$ts" "$(awk -v k="$ok" 'BEGIN{print k/1024}')" "$(awk -v k="$tk" 'BEGIN{print k/1024}')"
}
