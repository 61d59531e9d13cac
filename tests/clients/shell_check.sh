#!/bin/bash
# The codec extension in a program that loads it: the sqlite3 shell (".load"), or the small
# host that calls sqlite3_load_extension. For every journal mode and cipher, at 4096-byte
# pages, with a cache that spills early on every other one: the same statements on a keyed file and on a plain one
# must print the same; then the password and cipher change, the file is read back under
# the new key, and the old key is refused without a change to the file. Once per client:
# PRAGMA key returns one row under a named column, and a key given after a read without
# one still applies.
#
# Usage: shell_check.sh CLIENT EXTENSION
#   CLIENT: the sqlite3 shell, or the extension_host program (one step per argument)
#   EXTENSION: the extension's path, with or without ".so"
set -u
client=$1
extension=${2%.so}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

journal_modes=(DELETE TRUNCATE PERSIST MEMORY WAL OFF)
ciphers=(aes-128 aes-192 aes-256 aes-ctr-128 aes-ctr-192 aes-ctr-256 aes-ecb-128 aes-ecb-192
         aes-ecb-256)
failed=0
runs=0

# One session of the client: a step (a dot command or SQL) per line of standard input.
# Standard output and standard error go to $dir/out and $dir/err.
session() {
  if [[ $(basename "$client") == sqlite3* ]]; then
    "$client" -batch >"$dir/out" 2>"$dir/err"
  else
    local steps
    mapfile -t steps
    "$client" "${steps[@]}" >"$dir/out" 2>"$dir/err"
  fi
}

fail() {
  echo "FAILED: $*"
  echo "  stdout: $(head -c 600 "$dir/out")"
  echo "  stderr: $(head -c 600 "$dir/err")"
  failed=$((failed + 1))
}

# Writes well past the 128 KB a single write to the file may hold, in one transaction,
# then changes, rolls back, indexes and rebuilds it; prints a summary of the rows.
workload() {
  local mode=$1 cache=$2
  cat <<EOF
PRAGMA page_size=4096;
PRAGMA journal_mode=$mode;
PRAGMA cache_size=$cache;
PRAGMA synchronous=OFF;
CREATE TABLE t(i INTEGER PRIMARY KEY, b);
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<60) INSERT INTO t SELECT i, printf('%.*c', 5000 + i*97, char(65 + i % 26)) FROM n;
COMMIT;
UPDATE t SET b = b || printf('%.*c', 3000, 'z') WHERE i % 4 = 0;
DELETE FROM t WHERE i % 7 = 0;
EOF
  if [[ $mode != OFF ]]; then  # SQLite defines no rollback without a journal
    echo "SAVEPOINT s; DELETE FROM t; UPDATE t SET b = 'x'; ROLLBACK TO s; RELEASE s;"
    echo "BEGIN; INSERT INTO t SELECT i + 100, b FROM t; ROLLBACK;"
  fi
  cat <<EOF
CREATE INDEX t_len ON t(length(b));
VACUUM;
SELECT count(*), sum(length(b)), sum(unicode(substr(b, -1)) * i) FROM t;
PRAGMA integrity_check;
EOF
}
summary="SELECT count(*), sum(length(b)), sum(unicode(substr(b, -1)) * i) FROM t;"

for m in "${!journal_modes[@]}"; do
  mode=${journal_modes[$m]}
  for c in "${!ciphers[@]}"; do
    runs=$((runs + 1))
    cipher=${ciphers[$c]}
    cache=$(((m + c) % 2 == 0 ? 5 : 2000))
    new_cipher=${ciphers[$(((c + 4) % ${#ciphers[@]}))]}
    what="$mode, $cipher, cache $cache pages"
    keyed="$dir/keyed.db" plain="$dir/plain.db"
    rm -f "$keyed"* "$plain"*
    key="$cipher:first password"
    new_key="$new_cipher:second password"

    { echo ".open $plain"; workload "$mode" "$cache"; } | session
    want=$(cat "$dir/out")
    { echo ".load $extension"; echo ".open $keyed"; echo "PRAGMA key='$key';"
      workload "$mode" "$cache"; } | session
    out=$(cat "$dir/out")
    if [[ -s "$dir/err" || ${out#ok$'\n'} != "$want" ]]; then
      fail "$what: the keyed file does not print what the plain one prints ($want)"
      continue
    fi
    if [[ ${out#ok$'\n'} == "$out" ]]; then
      fail "$what: PRAGMA key printed no row \"ok\""
    fi
    if head -c 16 "$keyed" | grep -q "SQLite format 3"; then
      fail "$what: the keyed file is not encrypted"
      continue
    fi
    rows=$(tail -n 2 <<<"$want" | head -n 1)

    printf '%s\n' ".load $extension" ".open $keyed" "PRAGMA key='$key';" "PRAGMA synchronous=OFF;" \
      "PRAGMA rekey='$new_key';" | session
    if [[ $(cat "$dir/out") != $'ok\nok' || -s "$dir/err" ]]; then
      fail "$what: rekey to $new_cipher"
      continue
    fi
    printf '%s\n' ".load $extension" ".open $keyed" "PRAGMA key='$new_key';" "$summary" \
      "PRAGMA integrity_check;" | session
    if [[ $(cat "$dir/out") != "ok"$'\n'"$rows"$'\n'"ok" || -s "$dir/err" ]]; then
      fail "$what: reading back under $new_cipher (want $rows)"
      continue
    fi
    # Under a cipher with a tag the key pragma itself refuses the old key; without one
    # nothing can tell a wrong key at once, and the first read fails instead.
    before=$(sha256sum <"$keyed")
    printf '%s\n' ".load $extension" ".open $keyed" "PRAGMA key='$key';" "$summary" | session
    refused="Cipher: Invalid password" printed=""
    if [[ $cipher == aes-ctr-* || $cipher == aes-ecb-* ]]; then
      refused="malformed\|not a database" printed="ok"
    fi
    if [[ $(cat "$dir/out") != "$printed" ]] || ! grep -q "$refused" "$dir/err" ||
      [[ $(sha256sum <"$keyed") != "$before" ]]; then
      fail "$what: the old key after the change"
      continue
    fi
  done
done

# A file of its own for the key pragma's result and for a read before the key.
small="$dir/small.db"
printf '%s\n' ".load $extension" ".open $small" "PRAGMA key='small';" "CREATE TABLE t(a);" \
  "INSERT INTO t VALUES (1), (2), (3);" | session
printf '%s\n' ".load $extension" ".open $small" ".headers on" "PRAGMA key='small';" | session
if [[ $(cat "$dir/out") != $'ok\nok' || -s "$dir/err" ]]; then
  fail "PRAGMA key with headers: want one column named ok and one row ok"
fi
printf '%s\n' ".load $extension" ".open $small" "SELECT count(*) FROM t;" "PRAGMA key='small';" \
  "SELECT count(*) FROM t;" | session
if [[ $(cat "$dir/out") != $'ok\n3' ]]; then
  fail "a key given after a read without one"
fi

echo "$(basename "$client"): ${#journal_modes[@]} journal modes x ${#ciphers[@]} ciphers at" \
  "4096-byte pages: $runs files written, rekeyed and read back; $failed failed"
[[ $failed == 0 ]]
