#!/usr/bin/env bash
# Writes one installer file list of ELEMENTS repack elements (default 100000, about 20 MB) and
# times parse_file_list (parse, validate and size) against xmlwf and xmllint --stream --noout on
# the same file; prints the ratios ours / theirs. Each side keeps its best of ROUNDS runs
# (default 3), by wall and by CPU time.
#   bench/engine/parse-vs-xml-tools.sh [path to parse_file_list] [elements]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
tool=${1:-$root/build/release/bench/engine/parse_file_list}
elements=${2:-100000}
[[ -x $tool ]] || { echo "build parse_file_list first (bash scripts/test.sh builds it): $tool" >&2; exit 1; }
for peer in xmlwf xmllint; do
    command -v $peer >/dev/null || { echo "$peer is missing: bash scripts/deps.sh installs it" >&2; exit 1; }
done

list=$work/InstallerFileList.xml
python3 - "$list" "$elements" <<'PY'
import sys
path, count = sys.argv[1], int(sys.argv[2])
with open(path, "w") as out:
    out.write('<?xml version="1.0" encoding="utf-8"?>\n<install>\n')
    for i in range(count):
        out.write('  <repack type="copypatch" input0_channel1="Patch\\Data\\Textures\\Environment\\HighDetail\\Region%03d\\Texture%06d.ptc" '
                  'to="Data\\Textures\\Environment\\HighDetail\\Region%03d\\Texture%06d.tex" size="%u?" />\n' % (i % 997, i, i % 997, i, 4096 + i))
    out.write('</install>\n')
PY
"$tool" "$list" | grep -q "^$((elements + 3)) operations" || { echo "parse_file_list did not read the list" >&2; exit 1; }
xmlwf "$list" | grep -q . && { echo "xmlwf finds the list ill-formed" >&2; exit 1; }

rounds=${ROUNDS:-3}
read -r ours_wall ours_cpu < <(best_wall_and_cpu "$rounds" "$tool" "$list")
read -r wf_wall wf_cpu < <(best_wall_and_cpu "$rounds" xmlwf "$list")
read -r lint_wall lint_cpu < <(best_wall_and_cpu "$rounds" xmllint --stream --noout "$list")

printf '%-34s %8s %8s\n' "" "wall s" "cpu s"
printf '%-34s %8.3f %8.3f\n' "parse_file_list" "$ours_wall" "$ours_cpu" "xmlwf" "$wf_wall" "$wf_cpu" \
    "xmllint --stream --noout" "$lint_wall" "$lint_cpu"
awk -v o="$ours_cpu" -v w="$wf_cpu" -v l="$lint_cpu" -v n="$elements" -v s="$(stat -c %s "$list")" \
    'BEGIN { printf "cpu ratio on %d elements (%.1f MB): ours : xmlwf = %.2f, ours : xmllint = %.2f\n",
             n, s / 1e6, o / w, o / l }'
