#!/usr/bin/env bash
# Makes the credentials fixtures with the openssl command line tool only, so
# that the store is checked against an independent implementation.
#   legacy/  : a 16-byte key and files in the one-line legacy layout (AES-128-CBC)
#   current/ : a 32-byte key and a file in the current layout (AES-256-CBC)
set -euo pipefail
cd "$(dirname "$0")"
rm -rf legacy current
mkdir -p legacy current

hex() { od -An -tx1 -v | tr -d ' \n'; }

# encrypt KEYHEX PASSWORD -> "senha iv" as Base64 texts
encrypt() {
  local cipher="$1" keyhex="$2" password="$3" ivfile
  ivfile=$(mktemp)
  openssl rand 16 >"$ivfile"
  local ivhex; ivhex=$(hex <"$ivfile")
  local senha; senha=$(printf '%s' "$password" | openssl enc "$cipher" -K "$keyhex" -iv "$ivhex" | openssl base64 -A)
  printf '%s %s\n' "$senha" "$(openssl base64 -A <"$ivfile")"
  rm -f "$ivfile"
}

openssl rand 16 | openssl base64 -A >legacy/encrypt.key
key16=$(openssl base64 -d -A <legacy/encrypt.key | hex)
legacy_file() {  # broker email password
  read -r senha iv < <(encrypt -aes-128-cbc "$key16" "$3")
  printf '{"email": "%s", "senha": "%s", "iv": "%s"}' "$2" "$senha" "$iv" >"legacy/credentials_$1.json"
}
legacy_file exnova 'trader@example.com' 'segredo-exnova'
# A password that has become too short for the current rule: it cannot migrate.
legacy_file avalon 'short@example.com' 'abc'
# Non-ASCII e-mail escaped as the legacy store wrote it; the password is UTF-8.
read -r senha iv < <(encrypt -aes-128-cbc "$key16" 'senha com espaço')
printf '{"email": "jos\\u00e9@example.com", "senha": "%s", "iv": "%s"}' "$senha" "$iv" >legacy/credentials_iqoption.json

openssl rand 32 | openssl base64 -A >current/encrypt.key
key32=$(openssl base64 -d -A <current/encrypt.key | hex)
read -r senha iv < <(encrypt -aes-256-cbc "$key32" 'Pässwörd€123')
printf '{\n  "email": "ana@example.com",\n  "senha": "%s",\n  "iv": "%s",\n  "created_at": 1700000000.25,\n  "version": "2.0"\n}' \
  "$senha" "$iv" >current/credentials_bullex.json
