#!/usr/bin/env bash
# The main job on a small demo pair: builds a source full of rows and an empty destination with
# scripts/demo-pair.sh, salvages the source into the destination with data-salvage-cli, and shows the exit
# status and the row counts and generator values of both sides. Exits non-zero when the salvage did not
# copy everything.
# Usage: scripts/demo.sh [ROWS]   (default 5000; the pair lives in build/demo)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
rows=${1:-5000}
cmake --build "$build" -j2 --target data-salvage-cli data-salvage-worker >/dev/null
demo=$build/demo
rm -rf "$demo" && mkdir -p "$demo"
source_db=$demo/source.fdb
destination_db=$demo/destination.fdb

echo "== Building a demo pair of $rows rows in $demo"
bash "$here/scripts/demo-pair.sh" "$source_db" "$destination_db" "$rows" 2>/dev/null

# sql DATABASE TEXT: runs TEXT in isql and prints its result rows without headings.
sql() { isql-fb -q -b -user SYSDBA "$1" <<<"SET HEADING OFF; $2" | sed '/^[[:space:]]*$/d'; }
tables=$(sql "$destination_db" "SELECT TRIM(RDB\$RELATION_NAME) FROM RDB\$RELATIONS WHERE RDB\$VIEW_BLR IS NULL AND RDB\$SYSTEM_FLAG = 0 ORDER BY 1;")
generators=$(sql "$destination_db" "SELECT TRIM(RDB\$GENERATOR_NAME) FROM RDB\$GENERATORS WHERE RDB\$SYSTEM_FLAG = 0 ORDER BY 1;")
# counts DATABASE: "NAME value" lines, the rows of every table, then the value of every generator.
counts() {
  local query="" t g
  for t in $tables; do query+="SELECT '$t', COUNT(*) FROM $t UNION ALL "; done
  for g in $generators; do query+="SELECT '$g', GEN_ID($g, 0) FROM RDB\$DATABASE UNION ALL "; done
  sql "$1" "${query% UNION ALL };" | awk '{ print $1, $2 }'
}
counts "$source_db" >"$demo/source-counts.txt"

echo
echo "== Salvaging: data-salvage-cli --errors $demo/errors.txt $source_db $destination_db"
set +e
"$build/bin/data-salvage-cli" --errors "$demo/errors.txt" "$source_db" "$destination_db"
status=$?
set -e
echo "== Exit status: $status"
counts "$destination_db" >"$demo/destination-counts.txt"

echo
echo "== Source and destination after the salvage (generators: the destination takes the source's value + 1)"
printf '%-12s %10s %12s\n' "" "source" "destination"
# Both lists name the same tables and generators in the same order.
paste -d ' ' "$demo/source-counts.txt" "$demo/destination-counts.txt" | while read -r name from _ to; do
  printf '%-12s %10s %12s\n' "$name" "$from" "$to"
done
echo "Error list saved to $demo/errors.txt ($(wc -l <"$demo/errors.txt") lines)"

[ "$status" -eq 0 ] || { echo "The salvage did not finish cleanly." >&2; exit 1; }
for t in $tables; do
  [ "$(grep "^$t " "$demo/source-counts.txt")" = "$(grep "^$t " "$demo/destination-counts.txt")" ] ||
    { echo "Table $t does not hold the source's rows." >&2; exit 1; }
done
echo "Every table holds the source's rows."
