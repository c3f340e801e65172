#!/usr/bin/env bash
# Runs each client of the compatibility table (the marked table after
# <!-- table:clients -->, in README.md or one of docs/*.md) against the
# daemon on a private session bus, and checks every cell: the step's outcome
# and the exact text it names.
#
# A cell reads "OUTCOME ...: `TEXT` ...". OUTCOME is "works" (the step exits
# 0) or "fails" (it exits non-zero); TEXT, the first code span after the
# first ": ", must appear in what the step prints (standard output and error
# together). Everything else in the cell is prose for the reader.
#
# Each client gets a fresh daemon and runs its four steps in order. Where its
# own store failed, one item is stored with busctl before the search, so that
# search and read meet a store that holds a matching item, as the table says.
# Usage: clients_test.sh SOURCE_DIR DAEMON
set -euo pipefail
# shellcheck source=tests/scripts/testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

daemon=$2
readonly header='Client (Debian package)|Open session|Store|Search|Read secret'
readonly columns=(open store search read)
readonly item=/org/freedesktop/secrets/collection/default/1
readonly session=/org/freedesktop/secrets/session/1

# What each row runs: the functions CLIENT_open, CLIENT_store, CLIENT_search
# and CLIENT_read, for the CLIENT that the row's first cell names here. The
# calls are the stock ones each library documents; the raw clients make the
# calls of the examples (README.md's, and docs/clients.md's from Python).
# Python runs on /usr/bin/python3, where Debian's modules are.
# shellcheck disable=SC2016  # the cells name the clients in backquotes
declare -A clients=(
  ['`busctl` (systemd)']=busctl
  ['`gdbus` (libglib2.0-bin)']=gdbus
  ['`dbus` (python3-dbus)']=dbus_python
  ['`jeepney` (python3-jeepney)']=jeepney
  ['`secret-tool` (libsecret-tools)']=secret_tool
  ['`secretstorage` (python3-secretstorage)']=secretstorage
  ['`secretstorage`, given the collection path']=secretstorage_path
  ['`keyring` (python3-keyring)']=keyring
)

busctl_service() {
  busctl --user call org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service "$@"
}
busctl_open() { busctl_service OpenSession sv PLAIN s ""; }
busctl_store() {
  busctl --user call org.freedesktop.secrets /org/freedesktop/secrets/collection/default \
    org.freedesktop.DBus.Properties CreateItem 'a{sv}(oayays)b' 2 \
    org.freedesktop.Secret.Item.Label s "Example login" \
    org.freedesktop.Secret.Item.Attributes 'a{ss}' 2 service example.org user alice \
    "$session" 0 7 104 117 110 116 101 114 50 text/plain false
}
busctl_search() { busctl_service SearchItems 'a{ss}' 1 service example.org; }
busctl_read() { busctl_service GetSecrets aoo 1 "$item" "$session"; }

gdbus_service() {
  gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method "org.freedesktop.Secret.Service.$1" "${@:2}"
}
gdbus_open() { gdbus_service OpenSession PLAIN "<''>"; }
gdbus_store() {
  gdbus call --session --dest org.freedesktop.secrets \
    --object-path /org/freedesktop/secrets/collection/default \
    --method org.freedesktop.DBus.Properties.CreateItem \
    "{'org.freedesktop.Secret.Item.Label': <'Example login'>,
      'org.freedesktop.Secret.Item.Attributes': <{'service': 'example.org', 'user': 'alice'}>}" \
    "(objectpath '$session', @ay [], [byte 0x68, 0x75, 0x6e, 0x74, 0x65, 0x72, 0x32], 'text/plain')" \
    false
}
gdbus_search() { gdbus_service SearchItems "{'service': 'example.org'}"; }
gdbus_read() { gdbus_service GetSecrets "['$item']" "$session"; }

# py PRELUDE CODE: the prelude's code, then CODE, with ITEM and SESSION set.
declare -A preludes
py() {
  /usr/bin/python3 -c "ITEM = '$item'
SESSION = '$session'
${preludes[$1]}
$2"
}

preludes[dbus]='
import dbus
bus = dbus.SessionBus()
service = bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")
collection = bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets/collection/default")
SERVICE = "org.freedesktop.Secret.Service"
'
dbus_python_open() {
  py dbus 'print(service.OpenSession("PLAIN", "", signature="sv", dbus_interface=SERVICE)[1])'
}
dbus_python_store() {
  py dbus 'print(collection.CreateItem(
    {"org.freedesktop.Secret.Item.Label": "Example login",
     "org.freedesktop.Secret.Item.Attributes": {"service": "example.org", "user": "alice"}},
    (SESSION, b"", b"hunter2", "text/plain"), False,
    signature="a{sv}(oayays)b", dbus_interface="org.freedesktop.DBus.Properties")[0])'
}
dbus_python_search() {
  py dbus 'print(*service.SearchItems({"service": "example.org"}, dbus_interface=SERVICE)[0])'
}
dbus_python_read() {
  py dbus 'print(service.GetSecrets([ITEM], SESSION, dbus_interface=SERVICE))'
}

preludes[jeepney]='
from jeepney import DBusAddress, new_method_call
from jeepney.io.blocking import open_dbus_connection
from jeepney.wrappers import unwrap_msg
bus = open_dbus_connection(bus="SESSION")
service = DBusAddress("/org/freedesktop/secrets", bus_name="org.freedesktop.secrets",
                      interface="org.freedesktop.Secret.Service")
collection = DBusAddress("/org/freedesktop/secrets/collection/default",
                         bus_name="org.freedesktop.secrets",
                         interface="org.freedesktop.DBus.Properties")
def call(address, method, signature, *args):
    return unwrap_msg(bus.send_and_get_reply(new_method_call(address, method, signature, args)))
'
jeepney_open() { py jeepney 'print(call(service, "OpenSession", "sv", "PLAIN", ("s", ""))[1])'; }
jeepney_store() {
  py jeepney 'print(call(collection, "CreateItem", "a{sv}(oayays)b",
    {"org.freedesktop.Secret.Item.Label": ("s", "Example login"),
     "org.freedesktop.Secret.Item.Attributes": ("a{ss}", {"service": "example.org", "user": "alice"})},
    (SESSION, b"", b"hunter2", "text/plain"), False)[0])'
}
jeepney_search() { py jeepney 'print(*call(service, "SearchItems", "a{ss}", {"service": "example.org"})[0])'; }
jeepney_read() { py jeepney 'print(call(service, "GetSecrets", "aoo", [ITEM], SESSION))'; }

# secret-tool has no command that only opens a session; store and lookup
# open one first.
secret_tool_open() { secret_tool_store; }
secret_tool_store() {
  printf hunter2 | secret-tool store --label="Example login" service example.org user alice
}
secret_tool_search() { secret-tool search service example.org; }
secret_tool_read() { secret-tool lookup service example.org; }

preludes[secretstorage]='
import secretstorage
from secretstorage.util import open_session
conn = secretstorage.dbus_init()
'
secretstorage_open() { py secretstorage 'print(open_session(conn).object_path)'; }
secretstorage_store() {
  py secretstorage 'print(secretstorage.get_default_collection(conn).create_item(
    "Example login", {"service": "example.org", "user": "alice"}, b"hunter2").item_path)'
}
secretstorage_search() {
  py secretstorage 'print(*[i.item_path for i in secretstorage.search_items(conn, {"service": "example.org"})])'
}
secretstorage_read() { py secretstorage 'print(len(secretstorage.Item(conn, ITEM).get_secret()))'; }

# The same library, pointed at the collection's own path instead of the
# alias.
preludes[secretstorage_path]=${preludes[secretstorage]}'
collection = secretstorage.Collection(conn, "/org/freedesktop/secrets/collection/default")
'
secretstorage_path_open() { secretstorage_open; }
secretstorage_path_store() {
  py secretstorage_path 'print(collection.create_item(
    "Example login", {"service": "example.org", "user": "alice"}, b"hunter2").item_path)'
}
secretstorage_path_search() {
  py secretstorage_path 'print(*[i.item_path for i in collection.search_items({"service": "example.org"})])'
}
secretstorage_path_read() { secretstorage_read; }

preludes[keyring]='import keyring'
# keyring opens no session of its own: its first step is picking a backend.
keyring_open() { py keyring 'print(keyring.get_keyring())'; }
keyring_store() { py keyring 'keyring.set_password("example.org", "alice", "hunter2")'; }
keyring_search() { py keyring 'print(keyring.get_credential("example.org", None))'; }
keyring_read() { py keyring 'print(keyring.get_password("example.org", "alice") is not None)'; }

make_workdir

# The document that holds the table: exactly one may.
mapfile -t documents < <(documents "$1")
mapfile -t holders < <(grep -lxF -- '<!-- table:clients -->' "${documents[@]}")
((${#holders[@]} == 1)) ||
  fail "${#holders[@]} documents mark a table <!-- table:clients --> (${holders[*]}), not one"

# The table: header, then a row per client.
table=$(awk '
  $0 == "<!-- table:clients -->" { armed = 1; next }
  armed && /^\|/ { print; seen = 1; next }
  armed && seen { exit }
  armed && NF > 0 { exit }
' "${holders[0]}")
[[ -n $table ]] || fail "${holders[0]#"$1"/} has no table after <!-- table:clients -->"

# cells LINE: the cells of a table row, trimmed, one a line.
cells() {
  sed 's/^| *//; s/ *|$//; s/ *| */\n/g' <<<"$1"
}

mapfile -t lines <<<"$table"
[[ $(cells "${lines[0]}" | paste -sd'|') == "$header" ]] ||
  fail "the table's header is not '$header': ${lines[0]}"
[[ ${lines[1]} =~ ^\|( *---+ *\|)+$ ]] || fail "no separator row under the header: ${lines[1]}"

# run_step DIR FUNCTION: runs FUNCTION in a clean environment pointed at the
# private bus only, its output in DIR/out; returns its status. The clients'
# own settings (keyring's backend choice, say) come from the scratch home,
# not the user's.
run_step() {
  local dir=$1 step=$2
  (
    cd "$dir"
    export HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config XDG_DATA_HOME=$dir/home/.local/share
    export DBUS_SESSION_BUS_ADDRESS=$address
    unset PYTHON_KEYRING_BACKEND DISPLAY WAYLAND_DISPLAY
    "$step"
  ) </dev/null >"$dir/out" 2>&1
}

seen_rows=()
for line in "${lines[@]:2}"; do
  mapfile -t row_cells < <(cells "$line")
  ((${#row_cells[@]} == 5)) || fail "not five cells: $line"
  client=${row_cells[0]}
  seen_rows+=("$client")
  [[ -n ${clients[$client]+set} ]] || fail "no steps for the table's row '$client'"
  dir=$workdir/client-${#seen_rows[@]}
  mkdir -p "$dir"
  start_bus_and_daemon "$dir" "$daemon"
  for i in "${!columns[@]}"; do
    column=${columns[i]}
    cell=${row_cells[i + 1]}
    outcome=${cell%% *}
    outcome=${outcome%%[,:(]*}
    rest=${cell#*: }
    [[ $rest != "$cell" && $rest == \`* ]] ||
      fail "$client, $column: the cell has no ': \`TEXT\`': $cell"
    expected=${rest#\`}
    expected=${expected%%\`*}
    if [[ $column == search ]] && ! grep -qF "$item" "$dir/store-out"; then
      # Its own store failed: give the search an item to find.
      run_step "$dir" busctl_store || fail "$client: storing with busctl failed: $(cat "$dir/out")"
    fi
    status=0
    run_step "$dir" "${clients[$client]}_$column" || status=$?
    cp "$dir/out" "$dir/$column-out"
    case $outcome in
      works) ((status == 0)) || fail "$client, $column: exited $status, the table says it works:"$'\n'"$(cat "$dir/out")" ;;
      fails) ((status != 0)) || fail "$client, $column: succeeded, the table says it fails:"$'\n'"$(cat "$dir/out")" ;;
      *) fail "$client, $column: the cell starts with neither 'works' nor 'fails': $cell" ;;
    esac
    grep -qF -- "$expected" "$dir/out" ||
      fail "$client, $column: the output lacks '$expected':"$'\n'"$(cat "$dir/out")"
    echo "ok: $client, $column: $outcome"
  done
  stop_bus_and_daemon
done

# Every client the test knows is in the table, once.
for client in "${!clients[@]}"; do
  count=0
  for seen in "${seen_rows[@]}"; do
    [[ $seen == "$client" ]] && count=$((count + 1))
  done
  ((count == 1)) || fail "the table has $count rows for '$client'"
done
